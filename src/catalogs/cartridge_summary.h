#pragma once

// What the window and the command line show of a cartridge, worked out once
// for both: its title, its memory chips, and per slot the catalogs' entry for
// the game, the game's name and what the cartridge's own header (Neo Geo
// Pocket) or footer (WonderSwan) says. Both name a game the same way: the
// catalogs' name (shipped, then learned), else what the cartridge says of it
// (the readable title of its header, or "Empty" for an erased header or
// footer), else "Unknown". Texts are UTF-8; the fixed ones are the window's
// English texts, which a front end may translate.

#include "cartridges/game_metadata.h"

#include <cstdint>
#include <string>
#include <vector>

class cartridge;
class game_catalog;

// A name as the front ends show it, and where it comes from.
struct shown_name {
    enum origin {
        // A fixed text: "Empty", "Unknown", "Unrecognized Game", a flash
        // cartridge's title.
        FIXED,
        // A catalog's entry.
        FROM_CATALOG,
        // A title in the cartridge's own game header (Latin-1 there).
        FROM_CARTRIDGE,
    };
    origin source = FIXED;
    std::string text;
};

// The game in a slot of a cartridge (slot -1: a retail cartridge's one game),
// from what the cartridge read when it was built and the catalog of its
// system.
struct game_summary {
    // The catalog's entry: name, developer, size in bytes (0: not known).
    bool known = false;
    std::string catalog_name;
    std::string catalog_developer;
    std::uint64_t catalog_bytes = 0;
    // The game's name: the catalog's, else what the cartridge says (see
    // cartridge_game_name), else the text the caller gave for none.
    shown_name name;
    // The developer: the catalog's, else "Unknown".
    shown_name developer;
    // Neo Geo Pocket: the title in the slot's game header, its bytes up to the
    // first NUL.
    bool has_header = false;
    std::string header_title;
    // WonderSwan: the slot's footer, and the game size it states (0: none).
    bool has_footer = false;
    ws_game_metadata footer;
    std::uint64_t footer_game_bytes = 0;
};

// The game in a slot; `unknown` names a game that neither the catalog nor
// the cartridge names. The catalog may be null. Never throws: what the
// cartridge cannot tell (not initialised, no such slot) is left out.
game_summary summarize_game(cartridge& cart, int slot, game_catalog* catalog,
                            const char* unknown = "Unknown");

// What the cartridge itself says of the game in a slot (-1: its one game), as
// it read it when it was built: "Empty" for an erased header (every field
// 0xFF) or footer (every byte 0xFF); the title of a Neo Geo Pocket header,
// without the spaces around it, when it holds a printable character; else
// nothing (an empty text). Never throws.
shown_name cartridge_game_name(const cartridge& cart, int slot);

// The cartridge's title: a retail cartridge is named by its game (the
// catalog's name, else what the cartridge says, else "Unrecognized Game"); a
// flash cartridge is "Neo Geo Pocket Pellix", "WonderSwan Pellix" or, of
// another system, "Pellix"; any other cartridge, and one that was not
// initialised, is "Unrecognized Cartridge". Never throws.
shown_name cartridge_title(cartridge& cart, game_catalog* catalog);

// How a game header's title shows: "Unknown" for a blank one (empty, or only
// spaces and erased bytes 0xFF), else its text up to the first NUL.
shown_name header_title_name(const std::string& latin1_title);

// Latin-1 bytes (a game header's) in UTF-8.
std::string latin1_to_utf8(const std::string& latin1);

// A memory chip of the cartridge.
struct chip_summary {
    // The WonderSwan cartridge's save SRAM, which its layout does not hold;
    // otherwise a flash chip of the layout.
    bool sram = false;
    // A flash chip that the layout describes; the layout may leave a chip's
    // entry empty, a chip of no size.
    bool described = false;
    // The flash chip's number in the layout, from 0.
    unsigned int number = 0;
    std::uint64_t bytes = 0;
    unsigned int manufacturer_id = 0;
    unsigned int device_id = 0;
    unsigned int blocks = 0;
    unsigned int protected_blocks = 0;
};

// The size of the WonderSwan cartridge's save SRAM chip.
constexpr std::uint64_t WS_SRAM_CHIP_BYTES = 0x80000;

// The flash chips of the cartridge's layout in their order, then, on a
// WonderSwan cartridge, its save SRAM. Throws what system() throws.
std::vector<chip_summary> cartridge_chips(const cartridge& cart);
