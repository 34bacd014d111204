/*
 * Looks up a WonderSwan cartridge's slot in the catalog by the key built from its footer. The name
 * and developer come from the catalog row, and the game size comes from the cartridge.
 */
#include "catalogs/ws_game_catalog.h"

#include "cartridges/cartridge.h"
#include "catalogs/catalog_database.h"
#include "catalogs/game_catalog_key.h"
#include "catalogs/game_descriptor.h"

#include <cstdint>
#include <exception>

namespace {

const char* const query = "SELECT GameName, Developer FROM Games WHERE Hash=:hash LIMIT 1";

} // namespace

ws_game_catalog::ws_game_catalog(const char* path) : db(catalog_database::open(path)) {}

ws_game_catalog::~ws_game_catalog() {
    catalog_database::close(db);
}

game_descriptor* ws_game_catalog::identify_game(cartridge* cartridge, int slot) {
    if (!cartridge || cartridge->system() != SYSTEM_WONDERSWAN)
        return nullptr;
    if (slot == -1)
        slot = 0;
    const ws_game_metadata* footer = nullptr;
    unsigned int game_size = 0;
    try {
        footer = cartridge->game_footer(slot);
        // The size is asked for only when a footer exists. It sits inside the same try, so an
        // exception from either call yields null.
        if (footer)
            game_size = cartridge->get_game_size(slot);
    } catch (const std::exception&) {
        return nullptr;
    }
    if (!footer)
        return nullptr;
    catalog_database::row row;
    if (!catalog_database::lookup(db, query,
                                  static_cast<std::int64_t>(ws_game_catalog_key(*footer)), row))
        return nullptr;
    // A NULL developer column leaves second_text empty, so the descriptor gets an empty developer.
    game_descriptor* game = new game_descriptor(row.first.c_str(), row.second_text.c_str());
    game->system = SYSTEM_WONDERSWAN;
    game->num_bytes = game_size;
    return game;
}
