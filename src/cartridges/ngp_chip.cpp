/*
 * Drives one Neo Geo Pocket flash chip on top of the shared flash_chip command sequences, reading
 * one byte at a time over the programmer's bus. Queries of the chip's identification area first
 * switch it into autoselect mode. Block protection instead uses the programmer's own query when
 * the device offers one. An erase starts with erase_block and is then polled through test_erasing,
 * which puts the chip back in read mode once the erased location reads 0xFF.
 */
#include "cartridges/ngp_chip.h"

#include "devices/tandro_device.h"

namespace {

// Erase blocks are addressed by bits 13 to 20.
constexpr unsigned int BLOCK_ADDRESS_MASK = 0x1FE000;

const flash_chip_commands COMMANDS = {
    0x5555, 0x2AAA, 0, 1, true, "Chip is busy erasing",
};

} // namespace

ngp_chip::ngp_chip(tandro_device* d, unsigned int chip) : flash_chip(d, chip, COMMANDS) {}

ngp_chip::~ngp_chip() = default;

unsigned int ngp_chip::read(unsigned int address) {
    return read_bus(address) & 0xFF;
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
    // Without the programmer's query, protection is read in autoselect mode at the block's base
    // with low bits 2: block address 0x12345 masks to 0x12000, so the byte at 0x12002 is read, and
    // any nonzero value counts as protected.
    return read((block_address & BLOCK_ADDRESS_MASK) | 2) != 0;
}

bool ngp_chip::test_bypass_support() {
    check_not_erasing();
    autoselect_unless_in_it();
    const unsigned int code = read(3);
    bypass_supported = code == 0x83 || code == 0x85;
    return bypass_supported;
}

void ngp_chip::program_byte(unsigned int address, unsigned char data) {
    program_one(address, data);
}

void ngp_chip::erase_block(unsigned int block_address) {
    start_block_erase(block_address, block_address, block_address & BLOCK_ADDRESS_MASK);
}

bool ngp_chip::test_erasing() {
    if (mode != CHIP_MODE_ERASE)
        return false;
    // Erased flash reads 0xFF, so that value at the erase address ends the erase.
    if (read(erase_address) == 0xFF)
        mode = CHIP_MODE_READ;
    return mode == CHIP_MODE_ERASE;
}
