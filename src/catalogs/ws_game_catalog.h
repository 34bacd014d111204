#pragma once

#include "catalogs/game_catalog.h"

#include <cstdint>

struct sqlite3;

// The WonderSwan catalog, a read-only SQLite database.
class ws_game_catalog : public game_catalog {
public:
    // Throws std::runtime_error "Unable to open database" when the file cannot
    // be opened; a missing file is not created.
    explicit ws_game_catalog(const char* path);
    ~ws_game_catalog() override;

    game_descriptor* identify_game(cartridge* cartridge, int slot) override;

private:
    sqlite3* db;
};
