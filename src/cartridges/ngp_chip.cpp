#include "cartridges/ngp_chip.h"

#include "cartridges/chip_transfer.h"
#include "devices/tandro_device.h"

#include <stdexcept>

namespace {

constexpr unsigned int UNLOCK_ADDRESS_1 = 0x5555;
constexpr unsigned int UNLOCK_ADDRESS_2 = 0x2AAA;
// Erase blocks are addressed by bits 13 to 20.
constexpr unsigned int BLOCK_ADDRESS_MASK = 0x1FE000;

} // namespace

ngp_chip::ngp_chip(tandro_device* d, unsigned int chip)
    : mode(CHIP_MODE_READ), erase_address(0), bypass_supported(false), device(d), chip_index(chip) {
}

ngp_chip::~ngp_chip() = default;

chip_mode ngp_chip::current_mode() const {
    return mode;
}
bool ngp_chip::supports_bypass() const {
    return bypass_supported;
}
bool ngp_chip::is_erasing() const {
    return mode == CHIP_MODE_ERASE;
}

unsigned int ngp_chip::read(unsigned int address) {
    return device->read_word(chip_index, address) & 0xFF;
}

void ngp_chip::write(unsigned int address, unsigned int data) {
    device->write_word(chip_index, address, data);
}

void ngp_chip::check_not_erasing() const {
    if (is_erasing())
        throw std::runtime_error("Chip is busy erasing");
}

void ngp_chip::unlock() {
    write(UNLOCK_ADDRESS_1, 0xAA);
    write(UNLOCK_ADDRESS_2, 0x55);
}

void ngp_chip::reset_cycles() {
    if (mode == CHIP_MODE_BYPASS) {
        write(0x0000, 0x90);
        write(0x0000, 0x00);
    }
    unlock();
    write(UNLOCK_ADDRESS_1, 0xF0);
    mode = CHIP_MODE_READ;
}

void ngp_chip::reset_unless_reading() {
    if (mode != CHIP_MODE_READ)
        reset();
}

void ngp_chip::autoselect_unless_in_it() {
    if (mode != CHIP_MODE_AUTOSELECT)
        enter_autoselect();
}

void ngp_chip::reset() {
    check_not_erasing();
    reset_cycles();
}

void ngp_chip::abort_erase() {
    reset_cycles();
}

void ngp_chip::enter_autoselect() {
    unlock();
    write(UNLOCK_ADDRESS_1, 0x90);
    mode = CHIP_MODE_AUTOSELECT;
}

unsigned int ngp_chip::get_manufacturer_id() {
    check_not_erasing();
    if (device->supports_read_manufacturer_id()) {
        reset_unless_reading();
        return device->read_manufacturer_id(chip_index);
    }
    autoselect_unless_in_it();
    return read(0);
}

unsigned int ngp_chip::get_device_id() {
    check_not_erasing();
    if (device->supports_read_device_id()) {
        reset_unless_reading();
        return device->read_device_id(chip_index);
    }
    autoselect_unless_in_it();
    return read(1);
}

unsigned int ngp_chip::get_factory_prot() {
    check_not_erasing();
    autoselect_unless_in_it();
    return read(3);
}

bool ngp_chip::get_block_protection(unsigned int block_address) {
    check_not_erasing();
    if (device->supports_read_block_protection()) {
        reset_unless_reading();
        return device->read_block_protection(chip_index, block_address);
    }
    autoselect_unless_in_it();
    return read((block_address & BLOCK_ADDRESS_MASK) | 2) != 0;
}

bool ngp_chip::test_bypass_support() {
    check_not_erasing();
    autoselect_unless_in_it();
    const unsigned int code = read(3);
    bypass_supported = code == 0x83 || code == 0x85;
    return bypass_supported;
}

void ngp_chip::unlock_bypass() {
    check_not_erasing();
    if (!bypass_supported)
        return;
    reset_unless_reading();
    unlock();
    write(UNLOCK_ADDRESS_1, 0x20);
    mode = CHIP_MODE_BYPASS;
}

void ngp_chip::program_byte(unsigned int address, unsigned char data) {
    check_not_erasing();
    if (mode != CHIP_MODE_BYPASS && mode != CHIP_MODE_READ)
        reset();
    if (mode == CHIP_MODE_BYPASS) {
        write(0x0000, 0xA0);
    } else {
        unlock();
        write(UNLOCK_ADDRESS_1, 0xA0);
    }
    write(address, data);
}

void ngp_chip::erase_chip() {
    check_not_erasing();
    reset_unless_reading();
    erase_address = 0;
    if (device->supports_erase_chip()) {
        device->erase_chip(chip_index);
    } else {
        unlock();
        write(UNLOCK_ADDRESS_1, 0x80);
        unlock();
        write(UNLOCK_ADDRESS_1, 0x10);
    }
    mode = CHIP_MODE_ERASE;
}

void ngp_chip::erase_block(unsigned int block_address) {
    check_not_erasing();
    reset_unless_reading();
    erase_address = block_address;
    if (device->supports_erase_chip_block()) {
        device->erase_chip_block(chip_index, block_address);
    } else {
        unlock();
        write(UNLOCK_ADDRESS_1, 0x80);
        unlock();
        write(block_address & BLOCK_ADDRESS_MASK, 0x30);
    }
    mode = CHIP_MODE_ERASE;
}

bool ngp_chip::test_erasing() {
    if (mode != CHIP_MODE_ERASE)
        return false;
    if (read(erase_address) == 0xFF)
        mode = CHIP_MODE_READ;
    return mode == CHIP_MODE_ERASE;
}

unsigned int ngp_chip::read_bytes(unsigned int address, unsigned char* buffer,
                                  unsigned int num_bytes, task_controller* controller) {
    check_not_erasing();
    reset_unless_reading();
    return chip_read_bytes(device, chip_index, address, buffer, num_bytes, controller);
}

unsigned int ngp_chip::program_bytes(unsigned int address, const unsigned char* data,
                                     unsigned int num_bytes, task_controller* controller) {
    check_not_erasing();
    const bool bulk = device->supports_program_bytes();
    if (bulk)
        reset_unless_reading();
    else if (bypass_supported && mode != CHIP_MODE_BYPASS)
        unlock_bypass();
    else if (!bypass_supported && mode != CHIP_MODE_READ)
        reset();
    return chip_transfer(
        num_bytes, controller, bulk,
        [&](task_controller* c) {
            return device->program_bytes(chip_index, address, data, num_bytes, bypass_supported, c);
        },
        [&](unsigned int i) { program_byte(address + i, data[i]); });
}
