#include "cartridges/ws_rom_chip.h"

#include "cartridges/chip_transfer.h"
#include "devices/tandro_device.h"

#include <stdexcept>

namespace {

constexpr unsigned int command_address_1 = 0xAAA;
constexpr unsigned int command_address_2 = 0x555;
constexpr unsigned int block_mask = ~0x1FFFFu; // 128 KiB erase blocks

} // namespace

ws_rom_chip::ws_rom_chip(tandro_device* d)
    : mode(CHIP_MODE_READ), erase_address(0), bypass_supported(false), device(d), chip_index(0),
      slot(0) {}

ws_rom_chip::~ws_rom_chip() {}

unsigned int ws_rom_chip::read(unsigned int address) {
    return device->read_word(chip_index, address);
}

void ws_rom_chip::write(unsigned int address, unsigned char data) {
    device->write_word(chip_index, address, data);
}

void ws_rom_chip::check_not_erasing() const {
    if (mode == CHIP_MODE_ERASE)
        throw std::runtime_error("Chip still erasing");
}

void ws_rom_chip::unlock() {
    write(command_address_1, 0xAA);
    write(command_address_2, 0x55);
}

void ws_rom_chip::reset_sequence() {
    unlock();
    write(command_address_1, 0xF0);
    mode = CHIP_MODE_READ;
}

void ws_rom_chip::reset_unless_reading() {
    if (mode != CHIP_MODE_READ)
        reset();
}

void ws_rom_chip::reset() {
    check_not_erasing();
    reset_sequence();
}

void ws_rom_chip::enter_autoselect() {
    unlock();
    write(command_address_1, 0x90);
    mode = CHIP_MODE_AUTOSELECT;
}

unsigned int ws_rom_chip::get_manufacturer_id() {
    check_not_erasing();
    if (device->supports_read_manufacturer_id()) {
        reset_unless_reading();
        return device->read_manufacturer_id(chip_index);
    }
    if (mode != CHIP_MODE_AUTOSELECT)
        enter_autoselect();
    return read(0) & 0xFF;
}

unsigned int ws_rom_chip::get_device_id() {
    check_not_erasing();
    if (device->supports_read_device_id()) {
        reset_unless_reading();
        return device->read_device_id(chip_index);
    }
    if (mode != CHIP_MODE_AUTOSELECT)
        enter_autoselect();
    return read(2) & 0xFF;
}

bool ws_rom_chip::get_block_protection(unsigned int) {
    return false;
}

void ws_rom_chip::program_word(unsigned int address, unsigned char data) {
    check_not_erasing();
    if (mode != CHIP_MODE_READ && mode != CHIP_MODE_BYPASS)
        reset();
    if (mode == CHIP_MODE_BYPASS) {
        write(0, 0xA0);
    } else {
        unlock();
        write(command_address_1, 0xA0);
    }
    write(address, data);
}

void ws_rom_chip::unlock_bypass() {
    check_not_erasing();
    if (!bypass_supported)
        return;
    reset_unless_reading();
    unlock();
    write(command_address_1, 0x20);
    mode = CHIP_MODE_BYPASS;
}

bool ws_rom_chip::test_bypass_support() {
    check_not_erasing();
    bypass_supported = true;
    return bypass_supported;
}

void ws_rom_chip::erase_chip() {
    check_not_erasing();
    reset_unless_reading();
    erase_address = 0;
    if (device->supports_erase_chip()) {
        device->erase_chip(chip_index);
    } else {
        unlock();
        write(command_address_1, 0x80);
        unlock();
        write(command_address_1, 0x10);
    }
    mode = CHIP_MODE_ERASE;
}

void ws_rom_chip::erase_block(unsigned int address) {
    check_not_erasing();
    reset_unless_reading();
    erase_address = address & block_mask;
    if (device->supports_erase_chip_block()) {
        // A programmer that erases by itself gets the block's base address.
        device->erase_chip_block(chip_index, erase_address);
    } else {
        unlock();
        write(command_address_1, 0x80);
        unlock();
        write(erase_address, 0x30);
    }
    mode = CHIP_MODE_ERASE;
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

void ws_rom_chip::abort_erase() {
    reset_sequence();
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

unsigned int ws_rom_chip::read_bytes(unsigned int address, unsigned char* buffer,
                                     unsigned int num_bytes, task_controller* controller) {
    check_not_erasing();
    reset_unless_reading();
    return chip_read_bytes(device, chip_index, address, buffer, num_bytes, controller);
}

unsigned int ws_rom_chip::program_bytes(unsigned int address, const unsigned char* data,
                                        unsigned int num_bytes, task_controller* controller) {
    check_not_erasing();
    const bool bulk = device->supports_program_bytes();
    if (bulk) {
        reset_unless_reading();
    } else if (bypass_supported) {
        if (mode != CHIP_MODE_BYPASS)
            unlock_bypass();
    } else {
        reset_unless_reading();
    }
    return chip_transfer(
        num_bytes, controller, bulk,
        [&](task_controller* c) {
            return device->program_bytes(chip_index, address, data, num_bytes, supports_bypass(),
                                         c);
        },
        [&](unsigned int i) { program_word(address + i, data[i]); });
}
