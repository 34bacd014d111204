#pragma once

#include "cartridges/flash_chip.h"

// Drives one flash chip of a Neo Geo Pocket cartridge through single-byte bus
// cycles of the programmer, or through the programmer's own bulk operations
// where it offers them. While an erase runs, everything except the mode
// queries, enter_autoselect(), test_erasing() and abort_erase() throws
// "Chip is busy erasing".
class ngp_chip : public flash_chip {
public:
    ngp_chip(tandro_device* device, unsigned int chip);
    ~ngp_chip();

    unsigned int get_factory_prot();
    bool get_block_protection(unsigned int block_address);
    bool test_bypass_support();
    void program_byte(unsigned int address, unsigned char data);
    void erase_block(unsigned int block_address);
    bool test_erasing();

private:
    unsigned int read(unsigned int address);
};
