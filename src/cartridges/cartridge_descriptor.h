#pragma once

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"

// The memory layout of a cartridge: its chips and, in each chip, its erase
// blocks. Entries of the pointer arrays may be null; copies are deep.
struct cartridge_descriptor {
    struct chip_descriptor {
        struct block_descriptor {
            block_descriptor() = default;

            unsigned int block_num = 0;
            unsigned int base_address = 0;
            unsigned int num_bytes = 0;
            bool is_protected = false;
        };

        explicit chip_descriptor(unsigned int num_blocks);
        chip_descriptor(const chip_descriptor& other);
        chip_descriptor& operator=(const chip_descriptor&) = delete;
        ~chip_descriptor();

        unsigned int chip_num = 0;
        unsigned int manufacturer_id = 0;
        unsigned int device_id = 0;
        unsigned int num_bytes = 0;
        unsigned int num_blocks;
        block_descriptor** blocks;
    };

    explicit cartridge_descriptor(unsigned int num_chips);
    cartridge_descriptor(const cartridge_descriptor& other);
    cartridge_descriptor& operator=(const cartridge_descriptor&) = delete;
    ~cartridge_descriptor();

    system_type system = SYSTEM_UNKNOWN;
    cartridge_type type = CARTRIDGE_OFFICIAL;
    unsigned int num_bytes = 0;
    unsigned int num_chips;
    chip_descriptor** chips;
};
