#pragma once

#include "cartridges/flash_chip.h"

// The flash ROM of a WonderSwan flash cartridge, driven through the
// programmer with single-byte bus writes (command addresses 0xAAA and 0x555)
// and, where the programmer offers them, its bulk read and program.
class ws_rom_chip : public flash_chip {
public:
    explicit ws_rom_chip(tandro_device* device);
    ~ws_rom_chip();

    unsigned int read(unsigned int address);
    void write(unsigned int address, unsigned char data);

    bool get_block_protection(unsigned int block);
    void program_word(unsigned int address, unsigned char data);
    bool test_bypass_support();

    unsigned int selected_slot() const { return slot; }

    // Erases the 128 KiB block that holds the address.
    void erase_block(unsigned int address);
    // One poll of a running erase (two reads of the erase address); false once
    // the chip has stopped toggling.
    bool test_erasing();
    bool select_slot(unsigned int slot);

private:
    unsigned int slot;
};
