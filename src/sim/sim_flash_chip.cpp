/*
 * Emulates a flash chip byte by byte. write drives the unlock-and-command state machine for
 * program, autoselect, unlock bypass, block erase and chip erase. read returns the array,
 * autoselect codes or erase status, and each byte program charges its time to the shared
 * sim_clock. An erase only records its start and end; finish_erase_if_due, called at the top of
 * each access, applies it once the clock has passed the end. read_run and program_run take a fast
 * path when the chip is idle and fall back to single bus cycles otherwise.
 */
#include "sim/sim_flash_chip.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Programming can only clear bits (stored &= data), so only an erase returns bytes to this value.
constexpr unsigned char ERASED = 0xFF;

// Status byte during an erase: bit 7 reads 0 (the complement of the erased
// value), bit 3 the erase timer; bits 6 and 2 toggle on every read.
constexpr unsigned char STATUS_ERASING = 0x08;
constexpr unsigned char STATUS_TOGGLE = 0x44;

// A block erase aimed at a protected block ends almost at once, erasing nothing.
constexpr std::uint64_t PROTECTED_ERASE_NS = 100000;

// Avoids a 32-bit shift, which C++ leaves undefined; 11 bits gives 0x7FF.
std::uint32_t low_bits_mask(unsigned int bits) {
    return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
}

} // namespace

sim_flash_chip::sim_flash_chip(const sim_flash_chip_config& config,
                               std::shared_ptr<sim_clock> clock)
    : cfg(config), clk(std::move(clock)) {
    if (!clk)
        throw std::invalid_argument("flash chip needs a clock");
    // Blocks must start at 0, follow one another without gaps or zero sizes, and end exactly at
    // num_bytes; storage starts with one empty pointer per block, so every block reads erased.
    if (cfg.num_bytes == 0 || cfg.blocks.empty())
        throw std::invalid_argument("flash chip needs a size and blocks");
    std::uint64_t next = 0;
    for (const sim_flash_block& b : cfg.blocks) {
        if (b.base_address != next || b.num_bytes == 0)
            throw std::invalid_argument("flash blocks must follow each other without gaps");
        next += b.num_bytes;
    }
    if (next != cfg.num_bytes)
        throw std::invalid_argument("flash blocks must cover the chip");
    protection.assign(cfg.blocks.size(), false);
    for (unsigned int b : cfg.protected_blocks) {
        if (b >= cfg.blocks.size())
            throw std::invalid_argument("protected block " + std::to_string(b) +
                                        " is not on the chip");
        protection[b] = true;
    }
    storage.resize(cfg.blocks.size());
}

sim_flash_chip::~sim_flash_chip() = default;

void sim_flash_chip::set_clock(std::shared_ptr<sim_clock> clock) {
    if (!clock)
        throw std::invalid_argument("flash chip needs a clock");
    // An erase in progress keeps its remaining time on the new clock.
    if (erasing && erase_end_ns != UINT64_MAX) {
        const std::uint64_t now = clk->now_ns();
        const std::uint64_t left = erase_end_ns > now ? erase_end_ns - now : 0;
        erase_end_ns = clock->now_ns() + left;
    }
    clk = std::move(clock);
}

std::uint32_t sim_flash_chip::wrap(std::uint32_t address) const {
    // Addresses past the chip alias onto it: with 0x200000 bytes, 0x200010 is offset 0x10.
    return address % cfg.num_bytes;
}

unsigned int sim_flash_chip::block_index(std::uint32_t address) const {
    address = wrap(address);
    // The first block whose base lies above the address follows the one that holds it; the
    // constructor put block 0 at base 0, so the index cannot drop below 0.
    auto it = std::upper_bound(
        cfg.blocks.begin(), cfg.blocks.end(), address,
        [](std::uint32_t a, const sim_flash_block& b) { return a < b.base_address; });
    return static_cast<unsigned int>(it - cfg.blocks.begin()) - 1;
}

bool sim_flash_chip::is_protected(unsigned int block) const {
    return block < protection.size() && protection[block];
}

void sim_flash_chip::set_protected(unsigned int block, bool is_protected) {
    if (block >= protection.size())
        throw std::invalid_argument("block " + std::to_string(block) + " is not on the chip");
    protection[block] = is_protected;
}

bool sim_flash_chip::is_command_address(std::uint32_t address,
                                        std::uint32_t command_address) const {
    // Only the low command_address_bits take part: with 11 bits, 0x1555 and 0x5555 both match
    // 0x555.
    const std::uint32_t mask = low_bits_mask(cfg.command_address_bits);
    return (address & mask) == (command_address & mask);
}

unsigned char* sim_flash_chip::block_storage(unsigned int block) {
    std::unique_ptr<std::vector<unsigned char>>& s = storage[block];
    if (!s)
        s = std::make_unique<std::vector<unsigned char>>(cfg.blocks[block].num_bytes, ERASED);
    return s->data();
}

const unsigned char* sim_flash_chip::block_storage_if_any(unsigned int block) const {
    return storage[block] ? storage[block]->data() : nullptr;
}

void sim_flash_chip::finish_erase_if_due() {
    // The erase is applied lazily, at the first access after its end time; a chip erase (negative
    // target) clears every block except protected ones.
    if (!erasing || clk->now_ns() < erase_end_ns)
        return;
    if (erase_target < 0) {
        for (unsigned int b = 0; b < cfg.blocks.size(); ++b)
            erase_block_contents(b);
    } else {
        erase_block_contents(static_cast<unsigned int>(erase_target));
    }
    erasing = false;
    mode = MODE_READ;
    step = STEP_IDLE;
}

void sim_flash_chip::erase_block_contents(unsigned int block) {
    if (!protection[block])
        storage[block].reset();
}

void sim_flash_chip::start_erase(int block, std::uint64_t duration_ns) {
    erasing = true;
    erase_target = block;
    erase_start_ns = clk->now_ns();
    erase_duration_ns = duration_ns;
    // erase_never_ends pins the end at UINT64_MAX, so no amount of clock time finishes it.
    erase_end_ns = erase_never_ends ? UINT64_MAX : erase_start_ns + duration_ns;
    step = STEP_IDLE;
}

void sim_flash_chip::cut_erase_short() {
    const std::uint64_t now = clk->now_ns();
    const std::uint64_t elapsed = now > erase_start_ns ? now - erase_start_ns : 0;
    // Erased bytes are taken as proportional to elapsed time: a 0x10000-byte block with a
    // 1,000,000 ns erase cut at 250,000 ns gets its first 0x4000 bytes set to 0xFF. A never-ending
    // erase counts at most half its duration.
    std::uint64_t done = elapsed;
    if (erase_end_ns == UINT64_MAX)
        done = std::min(elapsed, erase_duration_ns / 2);
    erasing = false;
    if (erase_duration_ns == 0 || done >= erase_duration_ns)
        return; // a protected block's erase, or one that had ended: nothing to cut
    const unsigned int first = erase_target < 0 ? 0 : static_cast<unsigned int>(erase_target);
    const unsigned int end =
        erase_target < 0 ? num_blocks() : static_cast<unsigned int>(erase_target) + 1;
    for (unsigned int b = first; b < end; ++b) {
        // Protected blocks are untouched by an erase, and blocks without storage already read
        // erased.
        if (protection[b] || !storage[b])
            continue;
        const std::uint32_t bytes = static_cast<std::uint32_t>(
            std::uint64_t{cfg.blocks[b].num_bytes} * done / erase_duration_ns);
        std::memset(storage[b]->data(), ERASED, bytes);
    }
}

void sim_flash_chip::power_off() {
    // An erase already due completes in full; one still running is cut short. Storage survives;
    // only the command state is reset.
    finish_erase_if_due();
    if (erasing)
        cut_erase_short();
    powered = false;
    mode = MODE_READ;
    step = STEP_IDLE;
    toggle = false;
}

void sim_flash_chip::power_on() {
    powered = true;
    mode = MODE_READ;
    step = STEP_IDLE;
    toggle = false;
}

void sim_flash_chip::set_stuck_bits(std::uint32_t address, unsigned char mask) {
    // Stuck bits are ORed into each programmed byte, so programming cannot clear them; a zero mask
    // removes the entry.
    address = wrap(address);
    if (mask)
        stuck_bits[address] = mask;
    else
        stuck_bits.erase(address);
}

bool sim_flash_chip::is_erasing() {
    finish_erase_if_due();
    return erasing;
}

void sim_flash_chip::program(std::uint32_t address, unsigned char data) {
    address = wrap(address);
    const unsigned int block = block_index(address);
    // Time is charged even for a protected block, whose contents stay as they were.
    clk->advance_ns(cfg.byte_program_ns);
    if (protection[block])
        return;
    const std::uint32_t offset = address - cfg.blocks[block].base_address;
    if (!stuck_bits.empty()) {
        const auto stuck = stuck_bits.find(address);
        if (stuck != stuck_bits.end())
            data |= stuck->second;
    }
    // Skipping 0xFF also avoids allocating storage for a blank block.
    if (data == ERASED)
        return; // clears no bit
    unsigned char* s = block_storage(block);
    // AND models flash: 0xF0 programmed with 0x3C becomes 0x30.
    s[offset] &= data;
}

void sim_flash_chip::invalid_command() {
    // A wrong cycle ends the sequence and returns the chip to reading the array;
    // in unlock bypass only the bypass commands count and anything else is ignored.
    step = STEP_IDLE;
    if (mode != MODE_BYPASS)
        mode = MODE_READ;
}

unsigned char sim_flash_chip::autoselect_code(std::uint32_t address) const {
    // Only the low autoselect_address_bits choose the code; the block-protection code uses the
    // full address to pick the block, and 1 means protected. Any other offset reads 0.
    const std::uint32_t low = address & low_bits_mask(cfg.autoselect_address_bits);
    if (low == cfg.manufacturer_id_address)
        return cfg.manufacturer_id;
    if (low == cfg.device_id_address)
        return cfg.device_id;
    if (low == cfg.factory_protection_address)
        return cfg.factory_protection;
    if (low == cfg.block_protection_address)
        return protection[block_index(address)] ? 0x01 : 0x00;
    return 0x00;
}

unsigned char sim_flash_chip::read(std::uint32_t address) {
    ++reads;
    finish_erase_if_due();
    // With toggle starting false, successive status reads give 0x4C, 0x08, 0x4C and so on, bit 7
    // staying 0 until the erase ends.
    if (erasing) {
        toggle = !toggle;
        return static_cast<unsigned char>(STATUS_ERASING | (toggle ? STATUS_TOGGLE : 0));
    }
    if (mode == MODE_AUTOSELECT)
        return autoselect_code(address);
    // Array reads pass through disturb, which applies any pending misread and the unsettled
    // region.
    unsigned char value = peek(address);
    disturb(address, &value, 1);
    return value;
}

void sim_flash_chip::write(std::uint32_t address, unsigned char data) {
    ++writes;
    finish_erase_if_due();
    if (erasing)
        return; // no erase suspend: commands are ignored until the erase ends
    address = wrap(address);
    const std::uint32_t u1 = cfg.unlock_address_1;
    const std::uint32_t u2 = cfg.unlock_address_2;
    // step is the position in a command sequence: 0xAA at unlock address 1, 0x55 at unlock address
    // 2, then the command byte at unlock address 1; an erase repeats the two unlock cycles after
    // 0x80.
    switch (step) {
    case STEP_IDLE:
        // In unlock bypass a command needs no unlock cycles: 0xA0 programs the next byte, 0x90
        // then 0x00 leaves bypass, and other data, 0xF0 included, is ignored.
        if (mode == MODE_BYPASS) {
            if (data == 0xA0)
                step = STEP_BYPASS_PROGRAM;
            else if (data == 0x90)
                step = STEP_BYPASS_RESET;
            return;
        }
        if (data == 0xF0)
            mode = MODE_READ;
        else if (data == 0xAA && is_command_address(address, u1))
            step = STEP_UNLOCK_1;
        else
            invalid_command();
        return;
    case STEP_UNLOCK_1:
        if (data == 0x55 && is_command_address(address, u2))
            step = STEP_UNLOCK_2;
        else
            invalid_command();
        return;
    case STEP_UNLOCK_2:
        // step is reset first so that only the commands that set it carry on to another cycle.
        step = STEP_IDLE;
        if (!is_command_address(address, u1)) {
            invalid_command();
            return;
        }
        switch (data) {
        case 0xF0:
            mode = MODE_READ;
            return;
        case 0x90:
            mode = MODE_AUTOSELECT;
            return;
        case 0xA0:
            step = STEP_PROGRAM;
            return;
        case 0x20:
            if (cfg.supports_unlock_bypass)
                mode = MODE_BYPASS;
            else
                invalid_command();
            return;
        case 0x80:
            step = STEP_ERASE_SETUP;
            return;
        default:
            invalid_command();
            return;
        }
    case STEP_PROGRAM:
        program(address, data);
        step = STEP_IDLE;
        // A single program returns the chip to read mode; a bypass program stays in bypass.
        mode = MODE_READ;
        return;
    case STEP_ERASE_SETUP:
        if (data == 0xAA && is_command_address(address, u1))
            step = STEP_ERASE_UNLOCK_1;
        else
            invalid_command();
        return;
    case STEP_ERASE_UNLOCK_1:
        if (data == 0x55 && is_command_address(address, u2))
            step = STEP_ERASE_UNLOCK_2;
        else
            invalid_command();
        return;
    case STEP_ERASE_UNLOCK_2:
        mode = MODE_READ;
        // Chip erase needs unlock address 1, while block erase takes the block from the address of
        // the 0x30 cycle; a protected block gets a 100,000 ns erase that erases nothing.
        if (data == 0x10 && is_command_address(address, u1)) {
            start_erase(-1, cfg.chip_erase_ns);
        } else if (data == 0x30) {
            const unsigned int block = block_index(address);
            start_erase(static_cast<int>(block),
                        protection[block] ? PROTECTED_ERASE_NS : cfg.block_erase_ns);
        } else {
            invalid_command();
        }
        return;
    case STEP_BYPASS_PROGRAM:
        program(address, data);
        step = STEP_IDLE;
        return;
    case STEP_BYPASS_RESET:
        step = STEP_IDLE;
        // Any data other than 0x00 after 0x90 leaves the chip in bypass.
        if (data == 0x00)
            mode = MODE_READ;
        return;
    }
}

void sim_flash_chip::read_run(std::uint32_t address, unsigned char* out, std::uint32_t n) {
    finish_erase_if_due();
    // Status and autoselect reads go byte by byte through read so the toggle advances per byte;
    // plain array reads are counted in bulk and copied block by block.
    if (erasing || mode == MODE_AUTOSELECT) {
        for (std::uint32_t i = 0; i < n; ++i)
            out[i] = read(address + i);
        return;
    }
    reads += n;
    peek_run(address, out, n);
    disturb(address, out, n);
}

void sim_flash_chip::misread_once(std::uint32_t address) {
    // The next read of this address, through read or read_run, returns its complement, once.
    misreads.insert(wrap(address));
}

void sim_flash_chip::set_unsettled(std::uint32_t first, std::uint32_t n) {
    unsettled_first = wrap(first);
    // Replaces any previous region; an n of 0 removes it.
    unsettled_reads.assign(n, 0);
}

void sim_flash_chip::disturb(std::uint32_t address, unsigned char* out, std::uint32_t n) {
    if (misreads.empty() && unsettled_reads.empty())
        return;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t a = wrap(address + i);
        const auto misread = misreads.find(a);
        if (misread != misreads.end()) {
            out[i] = static_cast<unsigned char>(~out[i]);
            misreads.erase(misread);
        }
        // Unsigned wrap-around makes addresses below unsettled_first huge, so one comparison
        // checks both ends.
        const std::uint32_t in_region = a - unsettled_first;
        if (in_region < unsettled_reads.size()) {
            // 1 to 255, another each time: never the array's byte, never the last read.
            unsigned char& k = unsettled_reads[in_region];
            // k runs 0 to 254, so the XOR mask runs 1 to 255: a stored 0x12 reads 0x13, then 0x10,
            // then 0x11.
            out[i] = static_cast<unsigned char>(out[i] ^ (1 + k));
            k = static_cast<unsigned char>((k + 1) % 255);
        }
    }
}

void sim_flash_chip::program_run(std::uint32_t address, const unsigned char* data, std::uint32_t n,
                                 bool bypass) {
    const std::uint32_t u1 = cfg.unlock_address_1;
    const std::uint32_t u2 = cfg.unlock_address_2;
    finish_erase_if_due();
    // The fast path needs an idle chip in read mode and, for bypass, a chip that supports it;
    // otherwise the cycles go through write so erase, modes and an unsupported bypass behave as on
    // the bus.
    const bool plain = !erasing && mode == MODE_READ && step == STEP_IDLE &&
                       (!bypass || cfg.supports_unlock_bypass);
    if (!plain) {
        // Anything out of the ordinary goes through the bus cycles themselves.
        if (bypass) {
            write(u1, 0xAA);
            write(u2, 0x55);
            write(u1, 0x20);
            for (std::uint32_t i = 0; i < n; ++i) {
                write(0, 0xA0);
                write(address + i, data[i]);
            }
            write(0, 0x90);
            write(0, 0x00);
        } else {
            for (std::uint32_t i = 0; i < n; ++i) {
                write(u1, 0xAA);
                write(u2, 0x55);
                write(u1, 0xA0);
                write(address + i, data[i]);
            }
        }
        return;
    }
    // Counts the cycles the full sequences would use: bypass takes 3 to enter, 2 per byte and 2 to
    // leave (5 + 2n), a plain program 4 per byte. Both paths charge the same program time.
    writes += bypass ? 5 + 2ULL * n : 4ULL * n;
    for (std::uint32_t i = 0; i < n; ++i)
        program(address + i, data[i]);
}

unsigned char sim_flash_chip::peek(std::uint32_t address) const {
    // Reads the array without side effects: no count, no disturbance, no erase completion, and the
    // mode is ignored.
    address = wrap(address);
    const unsigned int block = block_index(address);
    const unsigned char* s = block_storage_if_any(block);
    return s ? s[address - cfg.blocks[block].base_address] : ERASED;
}

void sim_flash_chip::peek_run(std::uint32_t address, unsigned char* out, std::uint32_t n) const {
    while (n > 0) {
        address = wrap(address);
        const unsigned int block = block_index(address);
        const std::uint32_t offset = address - cfg.blocks[block].base_address;
        // Ranges are split at block ends and wrap past the chip's end; a range starting 0x10 bytes
        // before a block's end takes 0x10 bytes there and the rest from the next block.
        const std::uint32_t chunk = std::min(n, cfg.blocks[block].num_bytes - offset);
        const unsigned char* s = block_storage_if_any(block);
        if (s)
            std::memcpy(out, s + offset, chunk);
        else
            std::memset(out, ERASED, chunk);
        out += chunk;
        address += chunk;
        n -= chunk;
    }
}

void sim_flash_chip::poke(std::uint32_t address, unsigned char data) {
    // Writes directly, bypassing commands, protection, stuck bits and the clock.
    load(address, &data, 1);
}

void sim_flash_chip::load(std::uint32_t address, const unsigned char* data, std::uint32_t n) {
    while (n > 0) {
        address = wrap(address);
        const unsigned int block = block_index(address);
        const std::uint32_t offset = address - cfg.blocks[block].base_address;
        const std::uint32_t chunk = std::min(n, cfg.blocks[block].num_bytes - offset);
        std::memcpy(block_storage(block) + offset, data, chunk);
        data += chunk;
        address += chunk;
        n -= chunk;
    }
}

void sim_flash_chip::fill(std::uint32_t address, std::uint32_t n, unsigned char value) {
    while (n > 0) {
        address = wrap(address);
        const unsigned int block = block_index(address);
        const std::uint32_t offset = address - cfg.blocks[block].base_address;
        const std::uint32_t chunk = std::min(n, cfg.blocks[block].num_bytes - offset);
        // A whole block filled with 0xFF frees its storage; a partial 0xFF fill of a block without
        // storage changes nothing, since it already reads erased.
        if (value == ERASED && offset == 0 && chunk == cfg.blocks[block].num_bytes)
            storage[block].reset(); // a blank block needs no storage
        else if (value != ERASED || storage[block])
            std::memset(block_storage(block) + offset, value, chunk);
        address += chunk;
        n -= chunk;
    }
}

std::uint64_t sim_flash_chip::allocated_bytes() const {
    std::uint64_t total = 0;
    for (const auto& s : storage)
        if (s)
            total += s->size();
    return total;
}

const unsigned char* sim_flash_chip::block_contents(unsigned int block) const {
    if (block >= storage.size())
        throw std::invalid_argument("block " + std::to_string(block) + " is not on the chip");
    // Null means the block has no storage and reads all 0xFF.
    return block_storage_if_any(block);
}

void sim_flash_chip::set_block_contents(unsigned int block, const unsigned char* data) {
    if (block >= storage.size())
        throw std::invalid_argument("block " + std::to_string(block) + " is not on the chip");
    // Null data blanks the block; otherwise data must hold the block's full size.
    if (!data) {
        storage[block].reset();
        return;
    }
    std::memcpy(block_storage(block), data, cfg.blocks[block].num_bytes);
}

std::vector<sim_flash_block> sim_ngp_block_layout(unsigned int num_blocks) {
    if (num_blocks < 4)
        throw std::invalid_argument("a Neo Geo Pocket flash chip has at least 4 blocks");
    std::vector<sim_flash_block> blocks;
    // All but the last four blocks are 64 KiB, and the last 64 KiB is split into 32, 8, 8 and 16
    // KiB. With 35 blocks that is 31 full blocks up to 0x1F0000 and a chip of 0x200000 bytes.
    for (unsigned int i = 0; i + 4 < num_blocks; ++i)
        blocks.push_back({i * 0x10000u, 0x10000u});
    const std::uint32_t top = (num_blocks - 4) * 0x10000u;
    blocks.push_back({top, 0x8000u});
    blocks.push_back({top + 0x8000u, 0x2000u});
    blocks.push_back({top + 0xA000u, 0x2000u});
    blocks.push_back({top + 0xC000u, 0x4000u});
    return blocks;
}

std::vector<sim_flash_block> sim_uniform_block_layout(std::uint32_t num_bytes,
                                                      std::uint32_t block_bytes) {
    if (block_bytes == 0 || num_bytes % block_bytes != 0)
        throw std::invalid_argument("the chip size must be a multiple of the block size");
    std::vector<sim_flash_block> blocks;
    // 0x80000 bytes in blocks of 0x10000 gives 8 blocks.
    for (std::uint32_t base = 0; base < num_bytes; base += block_bytes)
        blocks.push_back({base, block_bytes});
    return blocks;
}
