#pragma once

#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "devices/tandro_device.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>

// A catalog that knows the Neo Geo Pocket games the test tells it about, by slot.
class slot_catalog : public game_catalog {
public:
    void add(int slot, const std::string& name, std::uint32_t bytes) {
        games[slot] = {name, bytes};
    }
    game_descriptor* identify_game(cartridge*, int slot) override {
        auto it = games.find(slot);
        if (it == games.end())
            return nullptr;
        auto* game = new game_descriptor(it->second.first.c_str(), "");
        game->system = SYSTEM_NEO_GEO_POCKET;
        game->num_bytes = it->second.second;
        return game;
    }

private:
    std::map<int, std::pair<std::string, std::uint32_t>> games;
};
