#pragma once

#include "base/system_type.h"

#include <cstdint>

// A game found in a catalog. The two strings are owned copies.
class game_descriptor {
public:
    // Null strings are taken as empty.
    game_descriptor(const char* name, const char* developer);
    game_descriptor(const game_descriptor&) = delete;
    game_descriptor& operator=(const game_descriptor&) = delete;
    ~game_descriptor();

    char* name;
    // Empty for Neo Geo Pocket games.
    char* developer;
    system_type system = SYSTEM_UNKNOWN;
    // The game's size in bytes; 0 when unknown.
    std::uint32_t num_bytes = 0;
};
