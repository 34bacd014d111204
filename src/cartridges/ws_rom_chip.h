#pragma once

#include "cartridges/ngp_chip.h"

class task_controller;
class tandro_device;

// The flash ROM of a WonderSwan flash cartridge, driven through the
// programmer with single-byte bus writes (command addresses 0xAAA and 0x555)
// and, where the programmer offers them, its bulk read and program.
class ws_rom_chip {
public:
    explicit ws_rom_chip(tandro_device* device);
    ws_rom_chip(const ws_rom_chip&) = delete;
    ws_rom_chip& operator=(const ws_rom_chip&) = delete;
    ~ws_rom_chip();

    unsigned int read(unsigned int address);
    void write(unsigned int address, unsigned char data);

    void reset();
    void enter_autoselect();
    unsigned int get_manufacturer_id();
    unsigned int get_device_id();
    bool get_block_protection(unsigned int block);
    void program_word(unsigned int address, unsigned char data);
    void unlock_bypass();
    bool test_bypass_support();

    bool supports_bypass() const { return bypass_supported; }
    chip_mode current_mode() const { return mode; }
    bool is_erasing() const { return mode == CHIP_MODE_ERASE; }
    unsigned int selected_slot() const { return slot; }

    void erase_chip();
    // Erases the 128 KiB block that holds the address.
    void erase_block(unsigned int address);
    // One poll of a running erase (two reads of the erase address); false once
    // the chip has stopped toggling.
    bool test_erasing();
    // Gives up on an erase that does not end: sends the reset sequence whatever
    // the mode and returns to read mode.
    void abort_erase();
    bool select_slot(unsigned int slot);

    unsigned int read_bytes(unsigned int address, unsigned char* buffer, unsigned int num_bytes,
                            task_controller* controller);
    unsigned int program_bytes(unsigned int address, const unsigned char* data,
                               unsigned int num_bytes, task_controller* controller);

private:
    void check_not_erasing() const;
    void reset_unless_reading();
    void unlock();
    void reset_sequence();

    chip_mode mode;
    unsigned int erase_address;
    bool bypass_supported;
    tandro_device* device;
    unsigned int chip_index;
    unsigned int slot;
};
