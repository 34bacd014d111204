/*
 * Drives a WonderSwan flash cartridge through a tandro_device. init finds the flash chip and
 * describes it as one chip of 1024 blocks of 128 KiB; it then reads the slot sizes from the device
 * and each slot's 10-byte footer. Game backups, restores and comparisons move a walk cursor (slot,
 * cartridge base, offset in the mapped slot, chip, block) with step_size and advance, and map the
 * next slot only when the transfer goes on into it. Save transfers read the SRAM from address 0
 * through read_save_memory. Every read passes through a block_reader under the policy given to
 * set_read_policy, and the transfers, num_slots and slot_size throw until init has run.
 */
#include "cartridges/ws_cartridge.h"

#include "cartridges/cartridge_comparison.h"
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/cartridge_transfer.h"
#include "cartridges/ws_rom_chip.h"
#include "cartridges/ws_sram_chip.h"
#include "devices/tandro_device.h"
#include "tasks/task_controller.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>

namespace {

constexpr unsigned int flash_size = 0x8000000; // 128 MiB
constexpr unsigned int block_size = 0x20000;   // 128 KiB
// 0x8000000 / 0x20000 gives 1024 blocks, all described as belonging to chip 0.
constexpr unsigned int num_flash_blocks = flash_size / block_size;
// Equal to block_size. Steps are still cut at block ends, because a file placed at the top of a
// slot need not start on a block boundary.
constexpr unsigned int transfer_step = 0x20000;
// The game footer, the last 10 bytes of a slot, laid out as ws_game_metadata reads it.
constexpr unsigned int footer_size = 10;

const char* const switch_error = "Error occured while attempting to switch slot";
const char* const too_large = "File too large for destination";

std::string invalid_slot_text(int slot) {
    return "invalid slot number: " + std::to_string(slot);
}

const char* const unreadable_input = "Unable to read the input file";

// The next step of a walk over the save memory.
unsigned int save_step(uint64_t done, uint64_t total) {
    // With 0x50000 bytes in all and 0x40000 done, the last step is 0x10000.
    return static_cast<unsigned int>(std::min<uint64_t>(total - done, transfer_step));
}

// Reads n bytes of a memory at an address into a buffer; returns the bytes read.
using run_read = std::function<unsigned int(unsigned int, unsigned char*, unsigned int)>;

// One read of a run of a chip's bytes, as a block reader takes it.
template <typename Chip>
block_reader::read_function chip_run(Chip& chip, unsigned int address, unsigned int n) {
    // The chip is captured by reference and the address and length by value, so the function must
    // not be called after the chip is gone.
    return [&chip, address, n](unsigned char* buffer, task_controller* c) {
        return chip.read_bytes(address, buffer, n, c);
    };
}

// Reads the first total bytes of the save memory step by step: before runs
// ahead of each read, read reads the step and take receives its bytes. Stops
// when the task is cancelled, when a step comes back short or when take
// (given the step's address) returns false. Returns the bytes read.
uint64_t read_save_memory(
    uint64_t total, task_controller* controller, const std::function<void(unsigned int)>& before,
    const run_read& read,
    const std::function<bool(unsigned int, const unsigned char*, unsigned int)>& take) {
    std::vector<unsigned char> buffer(transfer_step);
    uint64_t done = 0;
    bool go_on = true;
    while (go_on && done < total) {
        // The cancel check comes before before(), so a comparison does not read file bytes for a
        // step it will never read from the chip.
        if (transfer_cancelled(controller))
            break;
        const unsigned int step = save_step(done, total);
        before(step);
        const unsigned int got = read(static_cast<unsigned int>(done), buffer.data(), step);
        // A short step still goes to take, so its bytes are written or compared, and then the walk
        // stops because got differs from step.
        go_on = take(static_cast<unsigned int>(done), buffer.data(), got) && got == step;
        done += got;
    }
    return done;
}

// Runs the checks and the slot selection ahead of a walk with the device open.
// Nothing is touched yet, so a failure only closes the device and reports it.
// Returns false, with the device closed, when prepare turns the transfer down.
bool prepare_walk(tandro_device* device, task_controller* controller,
                  const std::function<bool()>& prepare) {
    // The device is closed on every way out: after a refusal, after success, or quietly before the
    // exception is rethrown once the controller has been told of the failure.
    device->open();
    bool go_on = false;
    try {
        go_on = prepare();
        if (!go_on)
            device->close();
    } catch (...) {
        close_device_quietly(device);
        report_transfer_failed(controller);
        throw;
    }
    if (go_on)
        device->close();
    return go_on;
}

} // namespace

// Bytes 0 to 7 map one to one. The checksum is stored high byte first, so 0x12 at byte 8 and 0x34
// at byte 9 give 0x1234.
void ws_game_metadata::read_from_data_array(const unsigned char* data) {
    developer_id = data[0];
    minimum_system = data[1];
    game_id = data[2];
    game_version = data[3];
    rom_size = data[4];
    save_type = data[5];
    flags = data[6];
    rtc_flag = data[7];
    checksum = static_cast<unsigned short>(data[8] << 8 | data[9]);
}

// The inverse of read_from_data_array: a footer that is read and written back comes out unchanged.
void ws_game_metadata::write_to_data_array(unsigned char* data) const {
    data[0] = developer_id;
    data[1] = minimum_system;
    data[2] = game_id;
    data[3] = game_version;
    data[4] = rom_size;
    data[5] = save_type;
    data[6] = flags;
    data[7] = rtc_flag;
    data[8] = static_cast<unsigned char>(checksum >> 8);
    data[9] = static_cast<unsigned char>(checksum & 0xFF);
}

// rom is created in the initialiser list. If creating sram throws, the destructor will not run, so
// rom is deleted here before the exception is rethrown.
ws_cartridge::ws_cartridge(tandro_device* d)
    : initialised(false), device(d), layout(nullptr), rom(new ws_rom_chip(d)), sram(nullptr) {
    try {
        sram = new ws_sram_chip(d);
    } catch (...) {
        delete rom;
        throw;
    }
}

// The cartridge owns layout, rom and sram; layout and sram may still be null here.
ws_cartridge::~ws_cartridge() {
    delete layout;
    delete rom;
    delete sram;
}

system_type ws_cartridge::system() const {
    return SYSTEM_WONDERSWAN;
}

const cartridge_descriptor* ws_cartridge::descriptor() const {
    return layout;
}

void ws_cartridge::check_initialised() const {
    if (!initialised)
        throw std::runtime_error("Cartridge not initialized");
}

cartridge_type ws_cartridge::type() const {
    check_initialised();
    return CARTRIDGE_PELLIX;
}

unsigned int ws_cartridge::num_slots() const {
    check_initialised();
    return static_cast<unsigned int>(slot_sizes.size());
}

// Slots are the ones the device reported at init. A slot outside them throws instead of giving 0.
unsigned int ws_cartridge::slot_size(int slot) const {
    check_initialised();
    if (slot < 0 || static_cast<size_t>(slot) >= slot_sizes.size())
        throw std::runtime_error("INVALID SLOT");
    return slot_sizes[static_cast<size_t>(slot)];
}

// Unlike slot_size, this does not check init and gives null for a slot it does not know.
const ws_cartridge::game_metadata* ws_cartridge::get_game_metadata(int slot) const {
    if (slot < 0 || static_cast<size_t>(slot) >= metadata.size())
        return nullptr;
    return &metadata[static_cast<size_t>(slot)];
}

const ws_game_metadata* ws_cartridge::game_footer(int slot) const {
    return get_game_metadata(slot);
}

// Maps the footer's rom_size code to a byte count; for example, code 6 gives 0x400000. Any code
// not listed gives 0, which callers treat as an unknown size.
unsigned int ws_cartridge::calculate_game_size(int rom_size) {
    switch (rom_size) {
    case 2:
        return 0x80000;
    case 3:
        return 0x100000;
    case 4:
        return 0x200000;
    case 6:
        return 0x400000;
    case 8:
        return 0x800000;
    case 9:
        return 0x1000000;
    default:
        return 0;
    }
}

unsigned int ws_cartridge::get_game_size(int slot) const {
    const game_metadata* footer = get_game_metadata(slot);
    return footer ? calculate_game_size(footer->rom_size) : 0;
}

// A refused switch throws, so a transfer never goes on while the bus shows another slot.
void ws_cartridge::map_slot(unsigned int slot) {
    if (!rom->select_slot(slot))
        throw std::runtime_error(switch_error);
}

// initialised is set before the device work, so a repeated call returns at once. Inside one
// opening of the device the flash is reset and slot 0 mapped; then the descriptor, the slot sizes
// and the footers are built in that order, because the footers need the slot sizes.
void ws_cartridge::init() {
    if (initialised)
        return;
    initialised = true;
    device->init();
    with_device_open(device, [&] {
        rom->reset();
        rom->select_slot(0);
        build_cartridge_destriptor();
        build_slots_layout();
        build_game_metadata(-1);
    });
}

void ws_cartridge::build_cartridge_destriptor() {
    delete layout;
    layout = nullptr;
    const unsigned int manufacturer = rom->get_manufacturer_id();
    const unsigned int device_code = rom->get_device_id();
    // With no flash answering, the autoselect command itself is read back.
    if (manufacturer == 0x90 && device_code == 0x90)
        return;
    // When a chip answers, layout holds one chip, and that chip's 0x8000000 bytes become the
    // cartridge's total. Otherwise layout stays null and check_game_data_layout refuses game
    // transfers.
    layout = new cartridge_descriptor(1);
    layout->system = SYSTEM_WONDERSWAN;
    layout->type = CARTRIDGE_PELLIX;
    layout->num_bytes = 0;
    build_chip_descriptor(0);
    layout->chips[0]->manufacturer_id = manufacturer;
    layout->chips[0]->device_id = device_code;
    layout->num_bytes += layout->chips[0]->num_bytes;
}

void ws_cartridge::build_chip_descriptor(unsigned int chip) {
    auto* record = new cartridge_descriptor::chip_descriptor(num_flash_blocks);
    layout->chips[chip] = record;
    record->chip_num = chip;
    record->num_bytes = flash_size;
    for (unsigned int block = 0; block < num_flash_blocks; ++block)
        build_block_descriptor(chip, block);
}

void ws_cartridge::build_block_descriptor(unsigned int chip, unsigned int block) {
    auto* record = new cartridge_descriptor::chip_descriptor::block_descriptor();
    layout->chips[chip]->blocks[block] = record;
    record->block_num = block;
    record->base_address = block * block_size;
    record->num_bytes = block_size;
    // Each block's protection is asked of the chip itself while init still has the device open.
    record->is_protected = rom->get_block_protection(block);
}

void ws_cartridge::build_slots_layout() {
    // Slot queries go through the device, so the flash is put back in read mode first.
    if (rom->current_mode() != CHIP_MODE_READ)
        rom->reset();
    // A device that cannot report slots leaves no slots. One that cannot report sizes leaves sizes
    // of 0, and build_game_metadata then skips those footers.
    const unsigned int n = device->supports_read_num_slots() ? device->read_num_slots() : 0;
    slot_sizes.assign(n, 0);
    metadata.assign(n, game_metadata());
    for (unsigned int i = 0; i < n; ++i)
        slot_sizes[i] = device->supports_read_slot_size() ? device->read_slot_size(i) : 0;
}

// Slot -1 builds every slot's footer in turn. An unknown slot, or one smaller than a footer, keeps
// the blank metadata set up by build_slots_layout.
void ws_cartridge::build_game_metadata(int slot) {
    if (slot == -1) {
        for (size_t i = 0; i < metadata.size(); ++i)
            build_game_metadata(static_cast<int>(i));
        return;
    }
    if (slot < 0 || static_cast<size_t>(slot) >= metadata.size())
        return;
    const unsigned int size = slot_sizes[static_cast<size_t>(slot)];
    if (size < footer_size)
        return;
    // With the switch refused the bus still shows another slot, whose footer
    // must not be taken for this one's: the footer then stays blank.
    if (!rom->select_slot(static_cast<unsigned int>(slot)))
        return;
    unsigned char footer[footer_size] = {};
    // The selected slot appears from bus address 0, so the footer is read at the slot's size minus
    // 10; a 0x400000-byte slot reads from 0x3FFFF6.
    rom->read_bytes(size - footer_size, footer, footer_size, nullptr);
    metadata[static_cast<size_t>(slot)].read_from_data_array(footer);
}

std::string ws_cartridge::fetch_game_name(int slot) {
    check_initialised();
    unsigned int developer = 0;
    unsigned int game = 0;
    with_device_open(device, [&] {
        // The slot count and size are asked of the device again here, not taken from what init
        // stored.
        if (slot < 0 || static_cast<unsigned int>(slot) >= device->read_num_slots())
            throw std::invalid_argument(invalid_slot_text(slot));
        map_slot(static_cast<unsigned int>(slot));
        // The developer and game ids are bytes 0 and 2 of the footer, the last
        // 10 bytes of the slot. (Fixed addresses just below 16 MiB would hit the
        // byte before the footer and the minimum-system byte, and only in
        // 16 MiB slots.)
        const unsigned int size = device->read_slot_size(static_cast<unsigned int>(slot));
        if (size < footer_size)
            throw std::runtime_error(switch_error);
        developer = rom->read(size - footer_size) & 0xFF;
        game = rom->read(size - footer_size + 2) & 0xFF;
    });
    char text[40];
    // Each id is printed as two lower-case hexadecimal digits.
    std::snprintf(text, sizeof text, "Developer: %02x  Game: %02x", developer, game);
    return text;
}

// ---- the walk over slots and blocks -----------------------------------------

uint64_t ws_cartridge::slot_base(int slot) const {
    // The cartridge address of a slot's first byte is the sum of the sizes before it: slots of
    // 0x400000 and 0x200000 put slot 2 at 0x600000. slot_base(num_slots) is the total of all
    // slots.
    uint64_t base = 0;
    for (int i = 0; i < slot; ++i)
        base += slot_sizes[static_cast<size_t>(i)];
    return base;
}

// Searches chip 0's blocks in order for the one holding a cartridge address; an address outside
// every block gives block 0. With 128 KiB blocks, 0x680000 lies in block 52.
unsigned int ws_cartridge::block_at(uint64_t position) const {
    const auto* chip = layout->chips[0];
    for (unsigned int i = 0; chip && i < chip->num_blocks; ++i) {
        const auto* b = chip->blocks[i];
        if (b && position >= b->base_address && position - b->base_address < b->num_bytes)
            return i;
    }
    return 0;
}

const cartridge_descriptor::chip_descriptor::block_descriptor*
ws_cartridge::block_of(const walk& w) const {
    // Null when the walk has left the chips, or when its block does not hold the walk's cartridge
    // position. A restore fails on that, so it never erases a block it has not checked.
    if (w.chip >= layout->num_chips || !layout->chips[w.chip])
        return nullptr;
    const auto* chip = layout->chips[w.chip];
    if (w.block >= chip->num_blocks)
        return nullptr;
    const auto* b = chip->blocks[w.block];
    const uint64_t position = w.base + w.offset;
    if (!b || position < b->base_address || position - b->base_address >= b->num_bytes)
        return nullptr;
    return b;
}

unsigned int ws_cartridge::step_size(const walk& w, uint64_t remaining) const {
    // A step ends at the first of: the bytes left, transfer_step, the end of the mapped slot and
    // the end of the current block. Take slot 1 of 0x400000 bytes at base 0x400000 and a
    // 0x180000-byte file: the walk starts at offset 0x280000, cartridge position 0x680000, the
    // start of block 52, so the first step is 0x20000.
    uint64_t step = std::min<uint64_t>(remaining, transfer_step);
    step = std::min(step, w.size - w.offset);
    if (const auto* b = block_of(w))
        step = std::min<uint64_t>(step, b->base_address + b->num_bytes - (w.base + w.offset));
    return static_cast<unsigned int>(step);
}

void ws_cartridge::advance(walk& w, unsigned int n, bool more_follows) {
    // n comes from step_size, so it never crosses a block or slot end. Leaving a block moves the
    // walk to the next one; past the chip's last block it moves to the next chip and block 0,
    // which the walks take as the end of the flash.
    const auto* b = block_of(w);
    w.offset += n;
    if (b && w.base + w.offset >= uint64_t(b->base_address) + b->num_bytes) {
        if (++w.block >= layout->chips[w.chip]->num_blocks) {
            ++w.chip;
            w.block = 0;
        }
    }
    if (w.offset < w.size)
        return;
    // At a slot's end the base moves on by the slot's size and the offset starts again near 0. On
    // the last slot, w.slot stays as it is.
    w.base += w.size;
    w.offset -= w.size;
    if (static_cast<size_t>(w.slot) + 1 < slot_sizes.size()) {
        ++w.slot;
        // The next slot is mapped only when the transfer goes on into it.
        if (more_follows)
            map_slot(static_cast<unsigned int>(w.slot));
    }
    w.size = slot_sizes[static_cast<size_t>(w.slot)];
}

void ws_cartridge::wait_for_erase(task_controller* controller) {
    wait_for_chip_erase(*rom, controller, max_erase_polls, "Flash erase did not finish in time");
}

// A walk over the flash in the frame of a transfer. After a failure a running
// erase may end and the flash goes back to read mode.
void ws_cartridge::game_transfer(task_controller* controller, uint64_t total,
                                 const std::function<uint64_t()>& walk) {
    run_reported_transfer(device, controller, total, walk,
                          [&] { settle_chip(*rom, nullptr, max_erase_polls); });
}

void ws_cartridge::check_game_data_layout() const {
    check_initialised();
    if (!layout || layout->num_chips == 0 || !layout->chips[0])
        throw std::runtime_error("No flash memory found on the cartridge");
}

// ---- game data ----------------------------------------------------------------

void ws_cartridge::backup_cartridge_game_data(std::ostream& out, int slot,
                                              task_controller* controller) {
    check_game_data_layout();
    walk w;
    uint64_t total = 0;
    prepare_walk(device, controller, [&] {
        if (slot != -1) {
            if (slot < 0 || static_cast<size_t>(slot) >= slot_sizes.size())
                throw std::invalid_argument(invalid_slot_text(slot));
            map_slot(static_cast<unsigned int>(slot));
            w.slot = slot;
            w.size = slot_size(slot);
            // The footer's size code decides how much of the slot is backed up. A code-6 footer in
            // a 0x800000-byte slot backs up the top 0x400000 bytes, starting at offset 0x400000.
            total = get_game_size(slot);
            // A footer without a size code, or one claiming more than the slot
            // holds, backs up the whole slot and never reads below its start.
            if (total == 0 || total > w.size)
                total = w.size;
            w.offset = w.size - total;
            w.base = slot_base(slot);
        } else {
            // The whole cartridge is walked from slot 0, through every slot in turn, as far as
            // layout->num_bytes.
            map_slot(0);
            w.size = slot_size(0);
            total = layout->num_bytes;
        }
        return true;
    });
    // The first block follows from the cartridge position, because a slot backup may start in the
    // middle of a block.
    w.block = block_at(w.base + w.offset);

    std::vector<unsigned char> buffer(transfer_step);
    block_reader reader(policy, controller);
    // With read_twice the announced work is twice total, matching the two counted reads of each
    // block.
    game_transfer(controller, reader.backup_work(total), [&] {
        uint64_t moved = 0;
        while (moved < total) {
            if (w.chip >= layout->num_chips || transfer_cancelled(controller))
                break;
            const unsigned int step = step_size(w, total - moved);
            const auto offset = static_cast<unsigned int>(w.offset);
            const unsigned int got =
                reader.read(address_of(w, slot), buffer.data(), step, chip_run(*rom, offset, step));
            // Cancelled inside the step: keep what was read and stop.
            write_all(out, buffer.data(), got);
            moved += got;
            if (got < step)
                break;
            // more_follows is false after the last byte, so no slot is mapped that nothing would
            // be read from.
            advance(w, step, moved < total);
        }
        // After a cancellation unsettled blocks are not reported; otherwise check throws once for
        // all of them.
        if (!transfer_cancelled(controller))
            reader.check();
        return reader.work();
    });
}

// Sets up and checks the walk for a restore and for its verification, so both place the file the
// same way. In a slot the file sits at the top, so its last bytes land on the slot's footer. For
// the whole cartridge the file starts at address 0 and must be exactly the size of the flash. All
// checks run before anything is erased.
ws_cartridge::walk ws_cartridge::restore_walk(std::istream& in, int slot,
                                              task_controller* controller, uint64_t* total) {
    check_game_data_layout();
    walk w;
    prepare_walk(device, controller, [&] {
        *total = stream_length(in, unreadable_input);
        if (slot != -1) {
            if (slot < 0 || static_cast<size_t>(slot) >= slot_sizes.size())
                throw std::invalid_argument(invalid_slot_text(slot));
            w.slot = slot;
            w.size = slot_size(slot);
            // Always mapped afresh: a slot switched by anything but this driver
            // must never receive another slot's game.
            map_slot(static_cast<unsigned int>(slot));
            if (*total > w.size)
                throw std::runtime_error(too_large);
            w.offset = w.size - *total;
            w.base = slot_base(slot);
            // A slot reaching past the flash would lead the walk beyond the last block, so it is
            // refused here, before any erase.
            if (w.base + w.size > layout->num_bytes)
                throw std::runtime_error("Slot lies outside the cartridge's flash memory");
        } else {
            w.size = slot_size(0);
            map_slot(0);
            if (*total != layout->num_bytes)
                throw std::runtime_error(too_large);
            // Past the last slot the walk would write the last slot over again.
            if (slot_base(static_cast<int>(slot_sizes.size())) != layout->num_bytes)
                throw std::runtime_error("The slots do not cover the whole flash");
        }
        return true;
    });
    w.block = block_at(w.base + w.offset);
    return w;
}

void ws_cartridge::restore_cartridge_game_data(std::istream& in, int slot,
                                               task_controller* controller) {
    uint64_t total = 0;
    walk w = restore_walk(in, slot, controller, &total);

    std::vector<unsigned char> buffer(transfer_step);
    game_transfer(controller, total, [&] {
        uint64_t moved = 0;
        bool erased_any = false;
        unsigned int erased_chip = 0;
        unsigned int erased_block = 0;
        while (moved < total) {
            if (transfer_cancelled(controller))
                break;
            const unsigned int step = step_size(w, total - moved);
            read_exactly(in, buffer.data(), step);
            const auto* b = block_of(w);
            if (!b)
                transfer_failed();
            // Each block is erased once, when the walk first enters it and before its first bytes
            // are programmed. Later steps in the same block only program.
            if (!erased_any || erased_chip != w.chip || erased_block != w.block) {
                rom->erase_block(b->base_address);
                wait_for_erase(controller);
                erased_any = true;
                erased_chip = w.chip;
                erased_block = w.block;
            }
            // Erased flash already reads 0xFF: the blank ends of a step need
            // no programming, which spares the bus most of a padded image.
            unsigned int first = 0;
            unsigned int end = step;
            while (first < end && buffer[first] == 0xFF)
                ++first;
            while (end > first && buffer[end - 1] == 0xFF)
                --end;
            // Skipped 0xFF bytes are still reported as progress, so a padded image reaches the
            // announced total. A step holding data only in its first 0x1000 bytes programs those
            // and reports the other 0x1F000 as done.
            if (controller && first > 0)
                controller->on_task_update(TASK_RUNNING, static_cast<int>(first));
            if (end > first) {
                const unsigned int n = end - first;
                const unsigned int programmed =
                    program_step(*rom, static_cast<unsigned int>(w.offset + first),
                                 buffer.data() + first, n, controller);
                // A short program ends the transfer and reports the bytes that reached the flash,
                // skipped leading bytes included. With first at 0x100 and 0x200 bytes programmed,
                // that is moved + 0x300.
                if (programmed < n)
                    return moved + first + programmed;
            }
            if (controller && end < step)
                controller->on_task_update(TASK_RUNNING, static_cast<int>(step - end));
            moved += step;
            advance(w, step, moved < total);
        }
        return moved;
    });
}

// Compares a file with a slot or with the whole cartridge, stopping at the first difference or
// going on to the end, depending on mode. A file larger than the slot or the flash gets
// larger_file_comparison without any read of the chip.
data_comparison ws_cartridge::compare_game(std::istream& in, int slot, task_controller* controller,
                                           comparison_mode mode) {
    const bool to_the_end = mode == COMPARE_TO_THE_END;
    check_game_data_layout();
    walk w;
    uint64_t total = 0;
    const bool fits = prepare_walk(device, controller, [&] {
        if (slot != -1) {
            w.slot = slot;
            w.size = slot_size(slot);
            map_slot(static_cast<unsigned int>(slot));
            total = stream_length(in, unreadable_input);
            if (total > w.size)
                return false;
            w.base = slot_base(slot);
        } else {
            w.size = slot_size(0);
            map_slot(0);
            total = stream_length(in, unreadable_input);
            if (total > layout->num_bytes)
                return false;
        }
        return true;
    });
    if (!fits)
        return larger_file_comparison();
    data_comparison result;

    std::vector<unsigned char> file_bytes(transfer_step);
    std::vector<unsigned char> chip_bytes(transfer_step);
    block_reader reader(policy, controller);
    uint64_t done = 0;
    const auto go_on = [&] { return to_the_end || result.equal; };
    // Compares n bytes of the file at file_offset with the chip at bus address
    // e (cartridge address: address); false when cancelled inside the read.
    auto compare_step = [&](uint64_t file_offset, uint64_t e, uint64_t address, unsigned int n) {
        // Slot comparisons walk downwards, so the file is repositioned for every step; the
        // whole-cartridge walk reads the file in order.
        if (slot != -1)
            in.seekg(static_cast<std::streamoff>(file_offset), std::ios::beg);
        read_exactly(in, file_bytes.data(), n);
        const unsigned int got =
            reader.read_compared(address, chip_bytes.data(), file_bytes.data(), n,
                                 chip_run(*rom, static_cast<unsigned int>(e), n));
        result.count(chip_bytes.data(), file_bytes.data(), got, file_offset, address);
        done += got;
        return got == n;
    };
    game_transfer(controller, total, [&] {
        if (slot != -1) {
            // The file sits at the top of the slot: walk down from the
            // slot's top block, comparing file byte i with slot byte S - F + i.
            const uint64_t start = w.size - total;
            // Take a 0x30000-byte file in a 0x400000-byte slot at base 0x400000: start is
            // 0x3D0000. The first step covers 0x3E0000 up to 0x400000 (file offset 0x10000), and
            // the second covers 0x3D0000 up to 0x3E0000 (file offset 0).
            uint64_t top = w.size;
            while (go_on() && top > start) {
                if (transfer_cancelled(controller))
                    break;
                const auto* chip = layout->chips[0];
                const auto* b = chip->blocks[block_at(w.base + top - 1)];
                uint64_t bottom = top > transfer_step ? top - transfer_step : 0;
                bottom = std::max(bottom, start);
                // bottom never drops below the start of the block holding top - 1, so a step never
                // spans two blocks.
                if (b && b->base_address > w.base)
                    bottom = std::max<uint64_t>(bottom, b->base_address - w.base);
                const auto n = static_cast<unsigned int>(top - bottom);
                // Because the selected slot appears from bus address 0, bottom serves as both the
                // bus address and the slot-relative address that is reported.
                if (!compare_step(bottom - start, bottom, bottom, n))
                    break;
                top = bottom;
            }
        } else {
            w.block = block_at(0);
            while (go_on() && done < total) {
                if (w.chip >= layout->num_chips || transfer_cancelled(controller))
                    break;
                const unsigned int step = step_size(w, total - done);
                if (!compare_step(done, w.offset, address_of(w, slot), step))
                    break;
                advance(w, step, done < total);
            }
        }
        if (!transfer_cancelled(controller))
            reader.check();
        return done;
    });
    // complete is set only when a to-the-end comparison read every byte, never when a comparison
    // stopped at the first difference.
    result.complete = to_the_end && done == total;
    return result;
}

bool ws_cartridge::compare_cartridge_game_data(std::istream& in, int slot,
                                               task_controller* controller) {
    return compare_game(in, slot, controller, COMPARE_TO_FIRST_DIFFERENCE).equal;
}

data_comparison ws_cartridge::compare_game_data_in_full(std::istream& in, int slot,
                                                        task_controller* controller) {
    return compare_game(in, slot, controller, COMPARE_TO_THE_END);
}

// Reads back what restore_cartridge_game_data wrote, with the same placement from restore_walk,
// and stops at the first difference. *first_difference gets that difference's address:
// cartridge-wide for slot -1, relative to the slot otherwise.
bool ws_cartridge::verify_written_game_data(std::istream& in, int slot, task_controller* controller,
                                            uint64_t* first_difference) {
    uint64_t total = 0;
    walk w = restore_walk(in, slot, controller, &total);

    std::vector<unsigned char> file_bytes(transfer_step);
    std::vector<unsigned char> chip_bytes(transfer_step);
    block_reader reader(policy, controller);
    data_comparison result;
    game_transfer(controller, total, [&] {
        uint64_t moved = 0;
        while (result.equal && moved < total) {
            if (w.chip >= layout->num_chips || transfer_cancelled(controller))
                break;
            const unsigned int step = step_size(w, total - moved);
            read_exactly(in, file_bytes.data(), step);
            const uint64_t address = address_of(w, slot);
            const unsigned int got =
                reader.read_compared(address, chip_bytes.data(), file_bytes.data(), step,
                                     chip_run(*rom, static_cast<unsigned int>(w.offset), step));
            result.count(chip_bytes.data(), file_bytes.data(), got, moved, address);
            moved += got;
            if (got < step)
                break;
            // The next slot is mapped only when the walk goes on after this step.
            advance(w, step, result.equal && moved < total);
        }
        if (!transfer_cancelled(controller))
            reader.check();
        return moved;
    });
    if (!result.equal && first_difference)
        *first_difference = result.first_address;
    return result.equal;
}

// ---- save data ------------------------------------------------------------------

void ws_cartridge::backup_cartridge_save_data(std::ostream& out, int, task_controller* controller) {
    // The slot argument is ignored: save_size bytes of SRAM are read from address 0, and the
    // counted work is doubled when reading twice.
    check_initialised();
    block_reader reader(policy, controller);
    run_reported_transfer(
        device, controller, reader.backup_work(save_size),
        [&] {
            read_save_memory(
                save_size, controller, [](unsigned int) {},
                [&](unsigned int address, unsigned char* buffer, unsigned int n) {
                    return reader.read(address, buffer, n, chip_run(*sram, address, n));
                },
                [&](unsigned int, const unsigned char* data, unsigned int got) {
                    write_all(out, data, got);
                    return true;
                });
            if (!transfer_cancelled(controller))
                reader.check();
            return reader.work();
        },
        [] {});
}

void ws_cartridge::restore_cartridge_save_data(std::istream& in, int, task_controller* controller) {
    check_initialised();
    const uint64_t total = stream_length(in, unreadable_input);
    // Nothing may be written past the save memory.
    if (total > save_size)
        throw std::runtime_error(too_large);
    std::vector<unsigned char> buffer(transfer_step);
    run_reported_transfer(
        device, controller, total,
        [&] {
            uint64_t written = 0;
            while (written < total) {
                if (transfer_cancelled(controller))
                    break;
                const unsigned int step = save_step(written, total);
                read_exactly(in, buffer.data(), step);
                // Only the file's bytes are written, from SRAM address 0 upwards. written grows by
                // what program_step reports as programmed.
                written += program_step(*sram, static_cast<unsigned int>(written), buffer.data(),
                                        step, controller);
            }
            return written;
        },
        [] {});
}

bool ws_cartridge::verify_written_save_data(std::istream& in, int, task_controller* controller,
                                            uint64_t* first_difference) {
    // COMPARE_WRITTEN makes a file larger than the save memory an error instead of a mismatch.
    const data_comparison result = compare_save(in, controller, COMPARE_WRITTEN);
    if (!result.equal && first_difference)
        *first_difference = result.first_address;
    return result.equal;
}

// Compares the save memory from address 0 with the file, whose offsets are
// the save memory's addresses.
data_comparison ws_cartridge::compare_save(std::istream& in, task_controller* controller,
                                           comparison_mode mode) {
    check_initialised();
    const uint64_t total = stream_length(in, unreadable_input);
    // Nothing lies past the save memory: a restore refuses such a file, and
    // a backup is never larger.
    if (total > save_size) {
        if (mode == COMPARE_WRITTEN)
            throw std::runtime_error(too_large);
        return larger_file_comparison();
    }
    std::vector<unsigned char> file_bytes(transfer_step);
    block_reader reader(policy, controller);
    data_comparison result;
    const uint64_t done = run_transfer(
        device, controller, total,
        [&] {
            const uint64_t compared = read_save_memory(
                total, controller,
                [&](unsigned int step) { read_exactly(in, file_bytes.data(), step); },
                [&](unsigned int address, unsigned char* buffer, unsigned int n) {
                    return reader.read_compared(address, buffer, file_bytes.data(), n,
                                                chip_run(*sram, address, n));
                },
                [&](unsigned int address, const unsigned char* data, unsigned int got) {
                    result.count(data, file_bytes.data(), got, address, address);
                    // Returning false ends the walk after the first differing step, unless the
                    // comparison goes on to the end.
                    return mode == COMPARE_TO_THE_END || result.equal;
                });
            if (!transfer_cancelled(controller))
                reader.check();
            return compared;
        },
        [] {});
    result.complete = mode == COMPARE_TO_THE_END && done == total;
    report_comparison_end(controller, mode, result, done, total);
    return result;
}

bool ws_cartridge::compare_cartridge_save_data(std::istream& in, int, task_controller* controller) {
    return compare_save(in, controller, COMPARE_TO_FIRST_DIFFERENCE).equal;
}

data_comparison ws_cartridge::compare_save_data_in_full(std::istream& in, int,
                                                        task_controller* controller) {
    return compare_save(in, controller, COMPARE_TO_THE_END);
}

void ws_cartridge::set_read_policy(const read_policy& reading) {
    policy = reading;
}

const read_policy& ws_cartridge::get_read_policy() const {
    return policy;
}

// For the whole cartridge an address is cartridge-wide (slot base plus offset). For a slot it
// counts from the slot's start, as the slot appears on the bus.
uint64_t ws_cartridge::address_of(const walk& w, int slot) {
    return (slot == -1 ? w.base : 0) + w.offset;
}
