#include "cartridges/ngp_cartridge.h"

#include "cartridges/cartridge_comparison.h"
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/cartridge_transfer.h"
#include "cartridges/little_endian.h"
#include "cartridges/ngp_chip.h"
#include "cartridges/ngp_save_file.h"
#include "tasks/task_controller.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

using block_descriptor = cartridge_descriptor::chip_descriptor::block_descriptor;
using chip_descriptor = cartridge_descriptor::chip_descriptor;

// What autoselect reads where no chip answers.
constexpr unsigned int ABSENT_ID = 0x90;
const char* const CARTRIDGE_REMOVED =
    "The cartridge was removed or lost contact during the operation";
constexpr unsigned int MAX_CHIPS = 2;
constexpr unsigned int HEADER_SIZE = 64;
constexpr unsigned int NAME_ADDRESS = 0x24;
constexpr unsigned int NAME_SIZE = 12;
// The largest erase block; transfers move at most this much at a time.
constexpr unsigned int TRANSFER_BUFFER_SIZE = 0x10000;

struct known_chip {
    unsigned int device_id;
    unsigned int num_bytes;
    unsigned int num_blocks;
};

constexpr known_chip KNOWN_CHIPS[] = {
    {0xAB, 0x80000, 11},
    {0x2C, 0x100000, 19},
    {0x2F, 0x200000, 35},
};

// Blocks 0 to n-5 are 64 KiB; the top 64 KiB is split into 32, 8, 8 and 16 KiB.
void block_layout(unsigned int num_blocks, unsigned int block, unsigned int* base,
                  unsigned int* size) {
    const unsigned int top = (num_blocks - 4) * 0x10000;
    if (block + 4 < num_blocks) {
        *base = block * 0x10000;
        *size = 0x10000;
        return;
    }
    static const unsigned int offsets[] = {0x0000, 0x8000, 0xA000, 0xC000};
    static const unsigned int sizes[] = {0x8000, 0x2000, 0x2000, 0x4000};
    const unsigned int i = block - (num_blocks - 4);
    *base = top + offsets[i];
    *size = sizes[i];
}

const char* const UNREADABLE_FILE = "Unable to read the file";
const char* const ERASE_TIMED_OUT = "The flash chip did not finish erasing; it has been reset";

// One piece of a walk: at most one buffer's worth inside one block. A save
// record's pieces share its group (the record's index); block_start marks the
// first piece of a block or record.
struct step {
    unsigned int chip;
    unsigned int address;
    unsigned int num_bytes;
    bool block_start;
    size_t group;
};

// and cut off after limit bytes.
std::vector<step> walk(const cartridge_descriptor& layout, unsigned int first, unsigned int end,
                       uint64_t limit) {
    std::vector<step> steps;
    uint64_t planned = 0;
    for (unsigned int c = first; c < end && planned < limit; ++c) {
        const chip_descriptor* chip = layout.chips[c];
        if (!chip)
            continue;
        for (unsigned int b = 0; b < chip->num_blocks && planned < limit; ++b) {
            const block_descriptor* block = chip->blocks[b];
            if (!block)
                continue;
            for (unsigned int at = 0; at < block->num_bytes && planned < limit;) {
                const unsigned int n = static_cast<unsigned int>(std::min<uint64_t>(
                    {block->num_bytes - at, TRANSFER_BUFFER_SIZE, limit - planned}));
                steps.push_back({c, block->base_address + at, n, at == 0, 0});
                at += n;
                planned += n;
            }
        }
    }
    return steps;
}

// The save records cut into pieces of at most one buffer.
std::vector<step> record_steps(const std::vector<ngp_save_record>& records) {
    std::vector<step> steps;
    for (size_t i = 0; i < records.size(); ++i)
        for (unsigned int at = 0; at < records[i].num_bytes;) {
            const unsigned int n = std::min(records[i].num_bytes - at, TRANSFER_BUFFER_SIZE);
            steps.push_back({records[i].chip, records[i].offset + at, n, at == 0, i});
            at += n;
        }
    return steps;
}

using step_hook = std::function<void(const step&)>;
using step_read = std::function<unsigned int(const step&, ngp_chip&, unsigned char*)>;
using step_sink = std::function<bool(const step&, const unsigned char*, unsigned int)>;

// Reads the steps in order: before runs ahead of each read, read reads the
// step into the buffer and take receives its bytes. Stops when the task is
// cancelled, when a step comes back short (cancelled inside it) or when take
// returns false. chip follows the chip being read, for the recovery. Where
// each step is read once (read_ahead), the programmer is told of the step
// after the one it reads, so that it can start that one behind it. Returns
// the bytes read.
uint64_t read_steps(ngp_chip* const* chips, const std::vector<step>& steps, ngp_chip*& chip,
                    task_controller* controller, const step_hook& before, const step_read& read,
                    const step_sink& take, bool read_ahead) {
    std::vector<unsigned char> buffer(TRANSFER_BUFFER_SIZE);
    uint64_t done = 0;
    for (size_t i = 0; i < steps.size(); ++i) {
        const step& s = steps[i];
        if (transfer_cancelled(controller))
            break;
        chip = chips[s.chip];
        before(s);
        if (read_ahead && i + 1 < steps.size())
            chips[steps[i + 1].chip]->expect_read(steps[i + 1].address, steps[i + 1].num_bytes);
        const unsigned int got = read(s, *chip, buffer.data());
        const bool go_on = take(s, buffer.data(), got);
        done += got;
        if (!go_on || got < s.num_bytes)
            break;
    }
    return done;
}

void flush_output(std::ostream& out) {
    out.flush();
    if (!out.good())
        transfer_failed();
}

// Where each chip of the range starts in the range's address space.
std::vector<uint64_t> ngp_chip_offsets(const cartridge_descriptor& layout, unsigned int first) {
    std::vector<uint64_t> offsets(layout.num_chips, 0);
    uint64_t at = 0;
    for (unsigned int c = first; c < layout.num_chips; ++c) {
        offsets[c] = at;
        if (layout.chips[c])
            at += layout.chips[c]->num_bytes;
    }
    return offsets;
}

} // namespace

// The reading walks over the chips of one cartridge, each in the frame of a
// transfer; the callers make the final report. Every read goes through a
// block reader of the cartridge's read policy.
struct ngp_cartridge::chip_reader {
    tandro_device* device;
    ngp_chip* const* chips;
    unsigned int first_chip;
    unsigned int poll_limit;
    task_controller* controller;
    // Confirms, after the walk, that the cartridge read is still the one it was.
    std::function<void()> confirm;
    read_policy policy;
    // Where each chip starts in the range: a step's cartridge address is its
    // chip's offset plus its address.
    std::vector<uint64_t> offsets;

    uint64_t address_of(const step& s) const { return offsets[s.chip] + s.address; }

    block_reader::read_function chip_read(const step& s, ngp_chip& chip) const {
        return [&s, &chip](unsigned char* buffer, task_controller* c) {
            return chip.read_bytes(s.address, buffer, s.num_bytes, c);
        };
    }

    uint64_t run(const std::vector<step>& steps, uint64_t total, const step_hook& before,
                 const step_read& read, const step_sink& take,
                 const std::function<void()>& after) const {
        ngp_chip* chip = chips[first_chip];
        return run_transfer(
            device, controller, total,
            [&] {
                const uint64_t moved = read_steps(chips, steps, chip, controller, before, read,
                                                  take, !policy.read_twice);
                if (confirm)
                    confirm();
                after();
                return moved;
            },
            [&] {
                if (chip)
                    settle_chip(*chip, controller, poll_limit);
            });
    }

    // Copies the steps into out; before writes what goes ahead of a step.
    // Reading twice, the work is both reads of every step.
    void backup(std::ostream& out, const std::vector<step>& steps, uint64_t total,
                const step_hook& before) const {
        block_reader reader(policy, controller);
        const uint64_t work = reader.backup_work(total);
        run(
            steps, work, before,
            [&](const step& s, ngp_chip& chip, unsigned char* buffer) {
                return reader.read(address_of(s), buffer, s.num_bytes, chip_read(s, chip));
            },
            [&](const step&, const unsigned char* data, unsigned int got) {
                write_all(out, data, got);
                return true;
            },
            [&] {
                if (!transfer_cancelled(controller))
                    reader.check();
                flush_output(out);
            });
        report_transfer_end(controller, reader.work(), work);
    }

    // Compares the steps with in (position moves in to where a step's bytes
    // stand, file_offset_of gives that offset), up to the first difference or,
    // to_the_end, over all of them. *done: the bytes compared.
    data_comparison compare(std::istream& in, const std::vector<step>& steps, uint64_t total,
                            const step_hook& position,
                            const std::function<uint64_t(const step&)>& file_offset_of,
                            bool to_the_end, uint64_t* done) const {
        std::vector<unsigned char> expected(TRANSFER_BUFFER_SIZE);
        block_reader reader(policy, controller);
        data_comparison result;
        *done = run(
            steps, total,
            [&](const step& s) {
                position(s);
                read_exactly(in, expected.data(), s.num_bytes);
            },
            [&](const step& s, ngp_chip& chip, unsigned char* buffer) {
                return reader.read_compared(address_of(s), buffer, expected.data(), s.num_bytes,
                                            chip_read(s, chip));
            },
            [&](const step& s, const unsigned char* data, unsigned int got) {
                result.count(data, expected.data(), got, file_offset_of(s), address_of(s));
                return to_the_end || result.equal;
            },
            [&] {
                if (!transfer_cancelled(controller))
                    reader.check();
            });
        result.complete = to_the_end && *done == total;
        return result;
    }
};

namespace {

// Moves a save file to the data of a record as its first step is reached.
step_hook record_seeker(std::istream& in, const std::vector<uint64_t>& starts) {
    return [&in, &starts](const step& s) {
        if (s.block_start)
            in.seekg(static_cast<std::streamoff>(starts[s.group]));
    };
}

// After a failed exchange: a command sequence cut short leaves a chip part
// way through it, or in autoselect, where it would swallow the next sequence
// sent to it (a new chip driver takes the chip to be in read mode). Closing
// drops what is left of the failed exchange; the chips are then reset in a
// session of their own. Nothing here hides the original failure.
void reset_after_failure(tandro_device* device, ngp_chip* const* chips, unsigned int count,
                         unsigned int poll_limit) {
    try {
        device->open();
        for (unsigned int i = 0; i < count; ++i)
            if (chips[i])
                settle_chip(*chips[i], nullptr, poll_limit);
    } catch (...) {
    }
    close_device_quietly(device);
}

} // namespace

void ngp_game_metadata::read_from_data_array(const unsigned char* data) {
    std::memcpy(notice, data, 28);
    notice[28] = '\0';
    startup_address = get_le32(data + 0x1C);
    game_id = static_cast<uint16_t>(data[0x20] | data[0x21] << 8);
    game_version = data[0x22];
    compatible_system = data[0x23];
    std::memcpy(game_name, data + 0x24, 12);
    game_name[12] = '\0';
}

void ngp_game_metadata::write_to_data_array(unsigned char* data) const {
    std::memcpy(data, notice, 28);
    put_le32(data + 0x1C, static_cast<uint32_t>(startup_address));
    data[0x20] = static_cast<unsigned char>(game_id);
    data[0x21] = static_cast<unsigned char>(game_id >> 8);
    data[0x22] = game_version;
    data[0x23] = compatible_system;
    std::memcpy(data + 0x24, game_name, 12);
}

ngp_cartridge::ngp_cartridge(tandro_device* d)
    : initialised(false), device(d), layout(nullptr), chip_count(0), chips{nullptr, nullptr},
      poll_limit(DEFAULT_ERASE_POLL_LIMIT) {}

ngp_cartridge::~ngp_cartridge() {
    delete layout;
    for (ngp_chip* chip : chips)
        delete chip;
}

bool ngp_cartridge::test_for_cartridge(tandro_device* device) {
    bool present = false;
    ngp_chip chip(device, 0);
    try {
        with_device_open(device, [&] {
            chip.reset();
            present = chip.get_device_id() != ABSENT_ID;
            if (present)
                present = chip.get_manufacturer_id() != ABSENT_ID;
            // Leave the chip reading its array: a cartridge object made later
            // takes a fresh chip to be in read mode.
            chip.reset();
        });
    } catch (...) {
        ngp_chip* const probed[] = {&chip};
        reset_after_failure(device, probed, 1, DEFAULT_ERASE_POLL_LIMIT);
        throw;
    }
    return present;
}

system_type ngp_cartridge::system() const {
    return SYSTEM_NEO_GEO_POCKET;
}

const cartridge_descriptor* ngp_cartridge::descriptor() const {
    return layout;
}

void ngp_cartridge::check_initialised() const {
    if (!initialised || !layout)
        throw std::runtime_error("Cartridge not initialized");
}

cartridge_type ngp_cartridge::type() const {
    check_initialised();
    return layout->type;
}

unsigned int ngp_cartridge::num_slots() const {
    check_initialised();
    return layout->num_chips;
}

unsigned int ngp_cartridge::slot_size(int slot) const {
    check_initialised();
    if (slot == -1)
        return layout->num_bytes;
    if (slot < 0 || static_cast<unsigned int>(slot) >= layout->num_chips)
        throw std::runtime_error("INVALID SLOT");
    const chip_descriptor* chip = layout->chips[slot];
    return chip ? chip->num_bytes : 0;
}

const ngp_cartridge::game_metadata* ngp_cartridge::get_game_metadata(int slot) const {
    check_initialised();
    if (slot < 0 || static_cast<size_t>(slot) >= metadata.size())
        throw std::runtime_error("INVALID SLOT");
    return &metadata[static_cast<size_t>(slot)];
}

const ngp_game_metadata* ngp_cartridge::game_header(int slot) const {
    return get_game_metadata(slot);
}

void ngp_cartridge::set_erase_poll_limit(unsigned int polls) {
    poll_limit = std::max(1u, polls);
}

unsigned int ngp_cartridge::erase_poll_limit() const {
    return poll_limit;
}

std::string ngp_cartridge::fetch_game_name(int slot) {
    check_initialised();
    if (slot < 0 || static_cast<unsigned int>(slot) >= layout->num_chips)
        throw std::invalid_argument("Invalid slot number");
    unsigned char name[NAME_SIZE] = {};
    with_device_open(device,
                     [&] { chips[slot]->read_bytes(NAME_ADDRESS, name, NAME_SIZE, nullptr); });
    const char* text = reinterpret_cast<const char*>(name);
    return std::string(text, strnlen(text, NAME_SIZE));
}

void ngp_cartridge::init() {
    if (initialised)
        return;
    initialised = true;
    device->init();
    try {
        with_device_open(device, [&] {
            build_descriptor();
            if (chip_count == 0)
                throw std::runtime_error("No cartridge found");
            metadata.resize(layout->num_chips);
            for (unsigned int s = 0; s < layout->num_chips; ++s) {
                unsigned char header[HEADER_SIZE] = {};
                chips[s]->read_bytes(0, header, HEADER_SIZE, nullptr);
                metadata[s].read_from_data_array(header);
            }
        });
    } catch (...) {
        // Every chip asked so far, including one whose probe failed.
        reset_after_failure(device, chips, MAX_CHIPS, poll_limit);
        throw;
    }
}

void ngp_cartridge::build_descriptor() {
    delete layout;
    layout = nullptr;
    for (ngp_chip*& chip : chips) {
        delete chip;
        chip = nullptr;
    }
    chip_count = 0;

    for (unsigned int i = 0; i < MAX_CHIPS; ++i) {
        // Held while it is asked, so that a failed probe can still be reset.
        chips[i] = new ngp_chip(device, i);
        if (chips[i]->get_manufacturer_id() == ABSENT_ID &&
            chips[i]->get_device_id() == ABSENT_ID) {
            delete chips[i];
            chips[i] = nullptr;
            break;
        }
        chip_count = i + 1;
        chips[i]->test_bypass_support();
    }
    // Without chip 0 there is nothing to ask for the type; init() refuses such a cartridge.
    if (chip_count == 0)
        return;

    auto* built = new cartridge_descriptor(chip_count);
    layout = built;
    built->system = SYSTEM_NEO_GEO_POCKET;
    built->type = chips[0]->get_factory_prot() == 0x85 ? CARTRIDGE_PELLIX : CARTRIDGE_OFFICIAL;
    built->num_bytes = 0;
    for (unsigned int j = 0; j < chip_count; ++j) {
        const unsigned int manufacturer = chips[j]->get_manufacturer_id();
        const unsigned int device_id = chips[j]->get_device_id();
        if (manufacturer == ABSENT_ID && device_id == ABSENT_ID)
            continue;
        known_chip kind{device_id, 0, 0};
        for (const known_chip& k : KNOWN_CHIPS)
            if (k.device_id == device_id)
                kind = k;
        auto* chip = new chip_descriptor(kind.num_blocks);
        built->chips[j] = chip;
        chip->chip_num = j;
        chip->manufacturer_id = manufacturer;
        chip->device_id = device_id;
        chip->num_bytes = kind.num_bytes;
        for (unsigned int b = 0; b < kind.num_blocks; ++b) {
            auto* block = new block_descriptor();
            chip->blocks[b] = block;
            block->block_num = b;
            block_layout(kind.num_blocks, b, &block->base_address, &block->num_bytes);
            block->is_protected = chips[j]->get_block_protection(block->base_address);
        }
        built->num_bytes += chip->num_bytes;
    }
}

ngp_cartridge::chip_range ngp_cartridge::range_of(int slot) const {
    if (slot == -1)
        return {0, layout->num_chips};
    if (slot < 0 || static_cast<unsigned int>(slot) >= layout->num_chips)
        throw std::runtime_error("INVALID SLOT");
    return {static_cast<unsigned int>(slot), static_cast<unsigned int>(slot) + 1};
}

// The checks ahead of an operation that reads a file into or against a slot.
ngp_cartridge::chip_range ngp_cartridge::input_range(const std::istream& in, int slot) const {
    refuse_standard_input(in);
    check_initialised();
    return range_of(slot);
}

uint64_t ngp_cartridge::range_bytes(chip_range range) const {
    uint64_t total = 0;
    for (unsigned int c = range.first; c < range.end; ++c)
        if (layout->chips[c])
            total += layout->chips[c]->num_bytes;
    return total;
}

void ngp_cartridge::wait_for_erase(ngp_chip& chip, task_controller* controller) {
    wait_for_chip_erase(chip, controller, poll_limit, ERASE_TIMED_OUT);
}

// A walk that writes the chips, in the frame of a transfer; walk keeps chip on
// the chip it works on. After a failure a running erase there may end and the
// chip goes back to read mode.
void ngp_cartridge::write_transfer(chip_range range, task_controller* controller, uint64_t total,
                                   const std::function<uint64_t(ngp_chip*&)>& walk) {
    ngp_chip* chip = chips[range.first];
    run_reported_transfer(
        device, controller, total,
        [&] {
            const uint64_t done = walk(chip);
            confirm_chips(range);
            return done;
        },
        [&] {
            if (chip)
                settle_chip(*chip, controller, poll_limit);
        });
}

// A link programmer's cartridge can be pulled out at any moment, and nothing
// tells the host: reads of a missing chip return whatever the idle bus holds
// and writes to it are lost. So an operation ends by making sure that the
// chips it used still answer with the ids they had when the cartridge was
// identified, before it reports success.
void ngp_cartridge::confirm_chips(chip_range range) {
    for (unsigned int c = range.first; c < range.end; ++c) {
        const chip_descriptor* expected = layout->chips[c];
        if (!expected || !chips[c])
            continue;
        const unsigned int manufacturer = chips[c]->get_manufacturer_id();
        const unsigned int device_id = chips[c]->get_device_id();
        chips[c]->reset();
        if (manufacturer != expected->manufacturer_id || device_id != expected->device_id)
            throw std::runtime_error(CARTRIDGE_REMOVED);
    }
}

ngp_cartridge::chip_reader ngp_cartridge::reader_of(chip_range range, task_controller* controller) {
    return chip_reader{device,      chips,
                       range.first, poll_limit,
                       controller,  [this, range] { confirm_chips(range); },
                       policy,      ngp_chip_offsets(*layout, range.first)};
}

void ngp_cartridge::backup_cartridge_game_data(std::ostream& out, int slot,
                                               task_controller* controller) {
    check_initialised();
    const chip_range range = range_of(slot);
    const uint64_t total = range_bytes(range);
    const std::vector<step> steps = walk(*layout, range.first, range.end, total);

    reader_of(range, controller).backup(out, steps, total, [](const step&) {});
}

void ngp_cartridge::restore_cartridge_game_data(std::istream& in, int slot,
                                                task_controller* controller) {
    const chip_range range = input_range(in, slot);
    const uint64_t size = stream_length(in, UNREADABLE_FILE);
    if (range_bytes(range) < size)
        throw std::runtime_error("File too large for cartridge");
    const std::vector<step> steps = walk(*layout, range.first, range.end, size);

    std::vector<unsigned char> buffer(TRANSFER_BUFFER_SIZE);
    write_transfer(range, controller, size, [&](ngp_chip*& chip) {
        uint64_t programmed_total = 0;
        for (const step& s : steps) {
            if (transfer_cancelled(controller))
                break;
            chip = chips[s.chip];
            read_exactly(in, buffer.data(), s.num_bytes);
            if (s.block_start) {
                chip->erase_block(s.address);
                wait_for_erase(*chip, controller);
            }
            const unsigned int programmed =
                program_step(*chip, s.address, buffer.data(), s.num_bytes, controller);
            programmed_total += programmed;
            if (programmed < s.num_bytes)
                break;
        }
        return programmed_total;
    });
}

data_comparison ngp_cartridge::compare_game(std::istream& in, int slot, task_controller* controller,
                                            comparison_mode mode) {
    const chip_range range = input_range(in, slot);
    const uint64_t size = stream_length(in, UNREADABLE_FILE);
    if (range_bytes(range) < size) {
        if (mode == COMPARE_WRITTEN)
            throw std::runtime_error("File too large for cartridge");
        return larger_file_comparison();
    }
    const std::vector<step> steps = walk(*layout, range.first, range.end, size);
    const chip_reader reader = reader_of(range, controller);
    uint64_t done = 0;
    // The file holds the range from its start.
    const data_comparison result = reader.compare(
        in, steps, size, [](const step&) {}, [&](const step& s) { return reader.address_of(s); },
        mode == COMPARE_TO_THE_END, &done);
    report_comparison_end(controller, mode, result, done, size);
    return result;
}

bool ngp_cartridge::compare_cartridge_game_data(std::istream& in, int slot,
                                                task_controller* controller) {
    return compare_game(in, slot, controller, COMPARE_TO_FIRST_DIFFERENCE).equal;
}

data_comparison ngp_cartridge::compare_game_data_in_full(std::istream& in, int slot,
                                                         task_controller* controller) {
    return compare_game(in, slot, controller, COMPARE_TO_THE_END);
}

bool ngp_cartridge::verify_written_game_data(std::istream& in, int slot,
                                             task_controller* controller,
                                             uint64_t* first_difference) {
    const data_comparison result = compare_game(in, slot, controller, COMPARE_WRITTEN);
    if (!result.equal && first_difference)
        *first_difference = result.first_address;
    return result.equal;
}

void ngp_cartridge::backup_cartridge_save_data(std::ostream& out, int slot,
                                               task_controller* controller) {
    check_initialised();
    const chip_range range = range_of(slot);
    std::vector<ngp_save_record> blocks;
    uint32_t payload = 0;
    for (unsigned int c = range.first; c < range.end; ++c) {
        const chip_descriptor* cd = layout->chips[c];
        for (unsigned int b = 0; cd && b < cd->num_blocks; ++b) {
            const block_descriptor* block = cd->blocks[b];
            if (block && !block->is_protected) {
                blocks.push_back({c, block->base_address, block->num_bytes});
                payload += block->num_bytes;
            }
        }
    }
    write_ngp_save_header(out, blocks.size(), payload);

    reader_of(range, controller).backup(out, record_steps(blocks), payload, [&](const step& s) {
        if (s.block_start)
            write_ngp_save_record_header(out, blocks[s.group], range.first);
    });
}

void ngp_cartridge::restore_cartridge_save_data(std::istream& in, int slot,
                                                task_controller* controller) {
    const chip_range range = input_range(in, slot);
    uint32_t payload = 0;
    const std::vector<ngp_save_record> records =
        check_ngp_save_file(in, *layout, range.first, false, &payload);

    std::vector<std::vector<bool>> erased(layout->num_chips);
    for (unsigned int c = 0; c < layout->num_chips; ++c)
        erased[c].assign(layout->chips[c] ? layout->chips[c]->num_blocks : 0, false);
    std::vector<unsigned char> buffer(TRANSFER_BUFFER_SIZE);
    write_transfer(range, controller, payload, [&](ngp_chip*& chip) {
        uint64_t programmed_total = 0;
        uint64_t position = NGP_SAVE_HEADER_SIZE;
        bool stopped = false;
        for (const ngp_save_record& r : records) {
            if (stopped || transfer_cancelled(controller))
                break;
            chip = chips[r.chip];
            const chip_descriptor* cd = layout->chips[r.chip];
            position += NGP_SAVE_RECORD_HEADER_SIZE;
            in.seekg(static_cast<std::streamoff>(position));
            position += r.num_bytes;
            // A record may run over several blocks: each is erased once,
            // just before its first bytes are programmed.
            const uint32_t record_end = r.offset + r.num_bytes;
            bool first_piece = true;
            for (unsigned int b = 0; b < cd->num_blocks && !stopped; ++b) {
                const block_descriptor* block = cd->blocks[b];
                if (!block)
                    continue;
                const uint32_t from = std::max(r.offset, block->base_address);
                const uint32_t to = std::min(record_end, block->base_address + block->num_bytes);
                for (uint32_t at = from; at < to && !stopped;) {
                    // Stop before the next block is erased, not halfway through one.
                    if (!first_piece && transfer_cancelled(controller)) {
                        stopped = true;
                        break;
                    }
                    first_piece = false;
                    const unsigned int n = std::min(to - at, TRANSFER_BUFFER_SIZE);
                    read_exactly(in, buffer.data(), n);
                    if (!erased[r.chip][b]) {
                        chip->erase_block(block->base_address);
                        wait_for_erase(*chip, controller);
                        erased[r.chip][b] = true;
                    }
                    const unsigned int programmed =
                        program_step(*chip, at, buffer.data(), n, controller);
                    programmed_total += programmed;
                    at += programmed;
                    stopped = programmed < n;
                }
            }
        }
        return programmed_total;
    });
}

bool ngp_cartridge::verify_written_save_data(std::istream& in, int slot,
                                             task_controller* controller,
                                             uint64_t* first_difference) {
    const data_comparison result = compare_save(in, slot, controller, COMPARE_WRITTEN);
    if (!result.equal && first_difference)
        *first_difference = result.first_address;
    return result.equal;
}

// A restore writes any record that fits the chips; a backup, and so a
// comparison, has one record per whole block.
data_comparison ngp_cartridge::compare_save(std::istream& in, int slot, task_controller* controller,
                                            comparison_mode mode) {
    const chip_range range = input_range(in, slot);
    uint32_t payload = 0;
    const std::vector<ngp_save_record> records =
        check_ngp_save_file(in, *layout, range.first, mode != COMPARE_WRITTEN, &payload);
    const std::vector<uint64_t> starts = ngp_save_record_data_offsets(records);
    const chip_reader reader = reader_of(range, controller);
    uint64_t done = 0;
    const data_comparison result = reader.compare(
        in, record_steps(records), payload, record_seeker(in, starts),
        [&](const step& s) { return starts[s.group] + (s.address - records[s.group].offset); },
        mode == COMPARE_TO_THE_END, &done);
    report_comparison_end(controller, mode, result, done, payload);
    return result;
}

bool ngp_cartridge::compare_cartridge_save_data(std::istream& in, int slot,
                                                task_controller* controller) {
    return compare_save(in, slot, controller, COMPARE_TO_FIRST_DIFFERENCE).equal;
}

data_comparison ngp_cartridge::compare_save_data_in_full(std::istream& in, int slot,
                                                         task_controller* controller) {
    return compare_save(in, slot, controller, COMPARE_TO_THE_END);
}

void ngp_cartridge::set_read_policy(const read_policy& reading) {
    policy = reading;
}

const read_policy& ngp_cartridge::get_read_policy() const {
    return policy;
}
