/*
 * Looks up a Neo Geo Pocket cartridge's slot in the catalog by the key built from the slot's game
 * header. A found row becomes a descriptor with the game's name and a byte size converted from
 * megabits.
 */
#include "catalogs/ngp_game_catalog.h"

#include "cartridges/cartridge.h"
#include "catalogs/catalog_database.h"
#include "catalogs/game_catalog_key.h"
#include "catalogs/game_descriptor.h"

#include <cstdint>
#include <exception>
#include <limits>

namespace {

const char* const query = "SELECT GameName, CartSize FROM Games WHERE `Hash`=:hash LIMIT 1";

// The catalog gives cartridge sizes in megabits.
const unsigned int megabit_shift = 17;

std::uint32_t size_in_bytes(std::int64_t megabits) {
    // A size that does not fit the descriptor is no size at all.
    if (megabits <= 0 || megabits > (std::numeric_limits<std::uint32_t>::max() >> megabit_shift))
        return 0;
    // One megabit is 2^17 bytes, so 16 megabits become 0x200000 bytes (2 MiB). The largest value
    // accepted is 32767.
    return static_cast<std::uint32_t>(megabits) << megabit_shift;
}

} // namespace

ngp_game_catalog::ngp_game_catalog(const char* path) : db(catalog_database::open(path)) {}

ngp_game_catalog::~ngp_game_catalog() {
    catalog_database::close(db);
}

game_descriptor* ngp_game_catalog::identify_game(cartridge* cartridge, int slot) {
    if (!cartridge || cartridge->system() != SYSTEM_NEO_GEO_POCKET)
        return nullptr;
    if (slot == -1)
        slot = 0;
    const ngp_game_metadata* header = nullptr;
    // game_header reports an uninitialised cartridge or a bad slot by throwing, and that is turned
    // into null here.
    try {
        header = cartridge->game_header(slot);
    } catch (const std::exception&) {
        return nullptr; // not initialised, or no such slot
    }
    if (!header)
        return nullptr;
    catalog_database::row row;
    // The unsigned key is cast so that SQLite binds the same bit pattern as a signed value.
    if (!catalog_database::lookup(db, query,
                                  static_cast<std::int64_t>(ngp_game_catalog_key(*header)), row))
        return nullptr;
    game_descriptor* game = new game_descriptor(row.first.c_str(), "");
    game->system = SYSTEM_NEO_GEO_POCKET;
    game->num_bytes = row.second_is_null ? 0 : size_in_bytes(row.second_integer);
    return game;
}
