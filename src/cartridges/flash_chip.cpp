/*
 * Drives a flash chip by writing command cycles on the programmer's bus, each command starting
 * with the unlock writes 0xAA and 0x55, and keeps in mode the state those commands left the chip
 * in. Every public operation refuses while mode is erase, then brings the chip into the mode it
 * needs (read, autoselect or unlock bypass) before acting. Where the programmer offers its own id
 * read, erase or bulk transfer, that replaces the bus cycles. mode is never read from the chip, so
 * it reflects only the commands sent through these methods.
 */
#include "cartridges/flash_chip.h"

#include "cartridges/chip_transfer.h"
#include "devices/tandro_device.h"

#include <stdexcept>

flash_chip::flash_chip(tandro_device* d, unsigned int chip, const flash_chip_commands& c)
    : mode(CHIP_MODE_READ), erase_address(0), bypass_supported(false), device(d), chip_index(chip),
      commands(c) {}

flash_chip::~flash_chip() = default;

unsigned int flash_chip::read_bus(unsigned int address) {
    // chip_index picks the chip on the programmer's bus for every access.
    return device->read_word(chip_index, address);
}

void flash_chip::write_bus(unsigned int address, unsigned int data) {
    device->write_word(chip_index, address, data);
}

void flash_chip::check_not_erasing() const {
    // The message comes from commands, so each chip family gives its own.
    if (is_erasing())
        throw std::runtime_error(commands.busy_erasing);
}

void flash_chip::unlock() {
    write_bus(commands.unlock_address_1, 0xAA);
    write_bus(commands.unlock_address_2, 0x55);
}

void flash_chip::reset_cycles() {
    // Only in bypass mode, and only for families that need it, do the bypass exit cycles go out
    // ahead of the reset sequence.
    if (commands.reset_leaves_bypass && mode == CHIP_MODE_BYPASS) {
        write_bus(0x0000, 0x90);
        write_bus(0x0000, 0x00);
    }
    unlock();
    write_bus(commands.unlock_address_1, 0xF0);
    // Set after the writes: if one throws, mode keeps its old value.
    mode = CHIP_MODE_READ;
}

void flash_chip::reset_unless_reading() {
    if (mode != CHIP_MODE_READ)
        reset();
}

void flash_chip::autoselect_unless_in_it() {
    if (mode != CHIP_MODE_AUTOSELECT)
        enter_autoselect();
}

void flash_chip::reset() {
    // A reset is refused during an erase; abort_erase skips this check and is the way out of erase
    // mode.
    check_not_erasing();
    reset_cycles();
}

void flash_chip::abort_erase() {
    reset_cycles();
}

void flash_chip::enter_autoselect() {
    unlock();
    write_bus(commands.unlock_address_1, 0x90);
    mode = CHIP_MODE_AUTOSELECT;
}

unsigned int flash_chip::read_id(bool (tandro_device::*device_reads_it)() const,
                                 unsigned int (tandro_device::*device_read)(unsigned int),
                                 unsigned int autoselect_address) {
    check_not_erasing();
    // The member pointers choose the programmer capability and read, so both id codes share one
    // path.
    if ((device->*device_reads_it)()) {
        // The chip is returned to read mode before the programmer reads the id itself.
        reset_unless_reading();
        return (device->*device_read)(chip_index);
    }
    autoselect_unless_in_it();
    // Only the low byte of the autoselect word is the code.
    return read_bus(autoselect_address) & 0xFF;
}

unsigned int flash_chip::get_manufacturer_id() {
    return read_id(&tandro_device::supports_read_manufacturer_id,
                   &tandro_device::read_manufacturer_id, commands.manufacturer_id_address);
}

unsigned int flash_chip::get_device_id() {
    return read_id(&tandro_device::supports_read_device_id, &tandro_device::read_device_id,
                   commands.device_id_address);
}

void flash_chip::unlock_bypass() {
    check_not_erasing();
    // Without bypass support nothing is sent and mode stays as it was.
    if (!bypass_supported)
        return;
    reset_unless_reading();
    unlock();
    write_bus(commands.unlock_address_1, 0x20);
    mode = CHIP_MODE_BYPASS;
}

void flash_chip::program_one(unsigned int address, unsigned char data) {
    check_not_erasing();
    // Any other mode, such as autoselect, is left by a reset first, so the program command below
    // always starts from read or bypass.
    if (mode != CHIP_MODE_BYPASS && mode != CHIP_MODE_READ)
        reset();
    if (mode == CHIP_MODE_BYPASS) {
        write_bus(0x0000, 0xA0);
    } else {
        unlock();
        write_bus(commands.unlock_address_1, 0xA0);
    }
    write_bus(address, data);
}

void flash_chip::erase_chip() {
    check_not_erasing();
    reset_unless_reading();
    // 0 is the poll address for a whole-chip erase; block erases store their own.
    erase_address = 0;
    if (device->supports_erase_chip()) {
        device->erase_chip(chip_index);
    } else {
        unlock();
        write_bus(commands.unlock_address_1, 0x80);
        unlock();
        write_bus(commands.unlock_address_1, 0x10);
    }
    // From here every operation that checks for an erase refuses until mode leaves
    // CHIP_MODE_ERASE.
    mode = CHIP_MODE_ERASE;
}

void flash_chip::start_block_erase(unsigned int erase_at, unsigned int device_address,
                                   unsigned int command_address) {
    check_not_erasing();
    reset_unless_reading();
    erase_address = erase_at;
    if (device->supports_erase_chip_block()) {
        device->erase_chip_block(chip_index, device_address);
    } else {
        unlock();
        write_bus(commands.unlock_address_1, 0x80);
        unlock();
        write_bus(command_address, 0x30);
    }
    mode = CHIP_MODE_ERASE;
}

unsigned int flash_chip::read_bytes(unsigned int address, unsigned char* buffer,
                                    unsigned int num_bytes, task_controller* controller) {
    check_not_erasing();
    reset_unless_reading();
    return chip_read_bytes(device, chip_index, address, buffer, num_bytes, controller);
}

void flash_chip::expect_read(unsigned int address, unsigned int num_bytes) {
    // Only a reading chip on a bulk-reading programmer gets the hint; otherwise nothing is sent.
    if (mode == CHIP_MODE_READ && device->supports_read_bytes())
        device->expect_read(chip_index, address, num_bytes);
}

unsigned int flash_chip::program_bytes(unsigned int address, const unsigned char* data,
                                       unsigned int num_bytes, task_controller* controller) {
    check_not_erasing();
    // Bulk programming needs read mode; byte-wise programming uses bypass when the chip supports
    // it, else read mode. Example: no bulk, bypass supported, mode read gives unlock_bypass().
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
            // Whether the chip supports bypass is passed on to the programmer's bulk program.
            return device->program_bytes(chip_index, address, data, num_bytes, bypass_supported, c);
        },
        [&](unsigned int i) { program_one(address + i, data[i]); });
}
