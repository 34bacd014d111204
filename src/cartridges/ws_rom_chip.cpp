#include "cartridges/ws_rom_chip.h"

#include "devices/tandro_device.h"

namespace {

constexpr unsigned int block_mask = ~0x1FFFFu; // 128 KiB erase blocks

const flash_chip_commands ws_rom_commands = {
    0xAAA, 0x555, 0, 2, false, "Chip still erasing",
};

} // namespace

ws_rom_chip::ws_rom_chip(tandro_device* d) : flash_chip(d, 0, ws_rom_commands), slot(0) {}

ws_rom_chip::~ws_rom_chip() {}

unsigned int ws_rom_chip::read(unsigned int address) {
    return read_bus(address);
}

void ws_rom_chip::write(unsigned int address, unsigned char data) {
    write_bus(address, data);
}

bool ws_rom_chip::get_block_protection(unsigned int) {
    return false;
}

void ws_rom_chip::program_word(unsigned int address, unsigned char data) {
    program_one(address, data);
}

bool ws_rom_chip::test_bypass_support() {
    check_not_erasing();
    bypass_supported = true;
    return bypass_supported;
}

void ws_rom_chip::erase_block(unsigned int address) {
    // A programmer that erases by itself gets the block's base address.
    const unsigned int base = address & block_mask;
    start_block_erase(base, base, base);
}

bool ws_rom_chip::test_erasing() {
    if (mode != CHIP_MODE_ERASE)
        return false;
    // While the embedded erase runs, every read returns a status byte whose
    // toggle bit changes; two equal reads mean it has ended.
    const unsigned int first = read(erase_address) & 0xFF;
    const unsigned int second = read(erase_address) & 0xFF;
    if (first == second)
        mode = CHIP_MODE_READ;
    return mode == CHIP_MODE_ERASE;
}

bool ws_rom_chip::select_slot(unsigned int s) {
    check_not_erasing();
    reset_unless_reading();
    if (!device->supports_switch_slot())
        return false;
    const bool accepted = device->switch_slot(s);
    if (accepted)
        slot = s;
    return accepted;
}
