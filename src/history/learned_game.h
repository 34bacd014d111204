#pragma once

#include "base/system_type.h"

#include <cstdint>
#include <string>

// A game the program has seen verified on a cartridge, under its catalog key.
struct learned_game {
    system_type system = SYSTEM_UNKNOWN;
    // The 64-bit header key of the game catalogs.
    std::uint64_t key = 0;
    std::string name;
    std::string publisher;
    std::uint32_t num_bytes = 0;
    // The dump that was verified, for the record.
    std::string crc32;
    std::string sha1;
};
