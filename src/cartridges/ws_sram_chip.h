/*
 * Declares the save SRAM as a thin wrapper over the programmer device, addressed by memory select
 * 1, with single-byte and bulk access.
 */
#pragma once

class task_controller;
class tandro_device;

// The battery-backed save SRAM of a WonderSwan cartridge (memory select 1).
class ws_sram_chip {
public:
    explicit ws_sram_chip(tandro_device* device);
    // Copying is deleted, so each chip object keeps its own device pointer and memory select.
    ws_sram_chip(const ws_sram_chip&) = delete;
    ws_sram_chip& operator=(const ws_sram_chip&) = delete;
    ~ws_sram_chip();

    unsigned int read(unsigned int address);
    void write(unsigned int address, unsigned char data);

    unsigned int read_bytes(unsigned int address, unsigned char* buffer, unsigned int num_bytes,
                            task_controller* controller);
    unsigned int program_bytes(unsigned int address, const unsigned char* data,
                               unsigned int num_bytes, task_controller* controller);

private:
    tandro_device* device;
    // Memory select passed with every device call; the constructor sets it to 1.
    unsigned int chip_index;
};
