/*
 * Decides, from the catalog and the cartridge's slot sizes, whether the game in the chosen slot or
 * in the slot before it is larger than its slot. Also holds the confirmation texts that the front
 * ends show in that case.
 */
#include "catalogs/slot_spanning.h"

#include "cartridges/cartridge.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"

#include <memory>

const char* const SPANNING_TITLE = "Confirm";
const char* const SPANNING_BACKUP_QUESTION =
    "It appears that the cartridge contains a game that spans multiple slots. Would you like to "
    "back up the entire cartridge instead?";
const char* const SPANNING_VERIFY_QUESTION =
    "It appears that the cartridge contains a game that spans multiple slots. Would you like to "
    "verify the entire cartridge instead?";

slot_spanning check_slot_spanning(cartridge& cart, game_catalog& catalog, int slot) {
    slot_spanning result;
    const int n = static_cast<int>(cart.num_slots());
    // A whole-cartridge operation (-1), a single-slot cartridge and an out-of-range slot all leave
    // previous_slot at -1 with no flags set.
    if (slot < 0 || n <= 1 || slot >= n)
        return result;
    // The count wraps around, so on a four-slot cartridge slot 0 has slot 3 before it.
    const int previous = (slot + n - 1) % n;
    result.previous_slot = previous;
    std::unique_ptr<game_descriptor> this_game(catalog.identify_game(&cart, slot));
    std::unique_ptr<game_descriptor> previous_game(catalog.identify_game(&cart, previous));
    // Each test needs one game unknown and the other known, so at most one of the two flags is
    // set.
    if (!this_game && previous_game && previous_game->num_bytes > cart.slot_size(previous)) {
        result.previous_spills_over = true;
        result.previous_game = previous_game->name;
    }
    if (!previous_game && this_game && this_game->num_bytes > cart.slot_size(slot))
        result.this_spills_over = true;
    return result;
}

std::string spanning_flash_question(const slot_spanning& spanning) {
    return "Flashing a game to this slot may make slot " +
           std::to_string(spanning.previous_slot + 1) + " (" + spanning.previous_game +
           ") unplayable. Are you sure you want to continue?";
}
