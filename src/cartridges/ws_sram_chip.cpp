/*
 * Gives the programmer's memory select 1 (chip_index) byte-at-a-time reads and writes, a bulk read
 * through chip_read_bytes, and programming that hands chip_transfer both the device's bulk
 * program_bytes and a per-byte write fallback, with the device's support flag.
 */
#include "cartridges/ws_sram_chip.h"

#include "cartridges/chip_transfer.h"
#include "devices/tandro_device.h"

ws_sram_chip::ws_sram_chip(tandro_device* d) : device(d), chip_index(1) {}

ws_sram_chip::~ws_sram_chip() {}

unsigned int ws_sram_chip::read(unsigned int address) {
    return device->read_word(chip_index, address);
}

void ws_sram_chip::write(unsigned int address, unsigned char data) {
    device->write_word(chip_index, address, data);
}

unsigned int ws_sram_chip::read_bytes(unsigned int address, unsigned char* buffer,
                                      unsigned int num_bytes, task_controller* controller) {
    return chip_read_bytes(device, chip_index, address, buffer, num_bytes, controller);
}

unsigned int ws_sram_chip::program_bytes(unsigned int address, const unsigned char* data,
                                         unsigned int num_bytes, task_controller* controller) {
    return chip_transfer(
        num_bytes, controller, device->supports_program_bytes(),
        [&](task_controller* c) {
            // The false argument and the controller are passed unchanged to the device; the whole
            // range goes in one call.
            return device->program_bytes(chip_index, address, data, num_bytes, false, c);
        },
        [&](unsigned int i) { write(address + i, data[i]); });
}
