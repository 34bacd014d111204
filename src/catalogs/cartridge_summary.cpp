/*
 * Turns a cartridge's header, footer and descriptor, plus any catalog match, into the names and
 * chip summaries a window shows. summarize_game asks the catalog first, then reads the Neo Geo
 * Pocket header and the WonderSwan footer, and falls back to cartridge_game_name and then to a
 * caller-given unknown text. cartridge_title picks a fixed name by cartridge type and uses
 * summarize_game only for official cartridges. Exceptions from cartridge queries are caught, so a
 * partly built cartridge yields fixed texts instead of failing.
 */
#include "catalogs/cartridge_summary.h"

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_descriptor.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>

namespace {

// Shown when a slot's header or footer reads as erased flash, every byte 0xFF.
const char* const EMPTY = "Empty";
const char* const UNKNOWN = "Unknown";

shown_name fixed(const char* text) {
    return {shown_name::FIXED, text};
}

// Latin-1 as the window's text classes see it: white space, and characters
// that print (neither a control nor the soft hyphen).
bool latin1_space(unsigned char c) {
    // 0x09 to 0x0D are tab through carriage return; 0x85 is next line and 0xA0 the no-break space.
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0;
}

bool latin1_printable(unsigned char c) {
    // Excludes the C0 and C1 control ranges (0x00 to 0x1F, 0x7F to 0x9F) and the soft hyphen 0xAD.
    return (c >= 0x20 && c < 0x7F) || (c >= 0xA0 && c != 0xAD);
}

// An all-space input returns empty: first reaches end, and the second loop never runs.
std::string trimmed(const std::string& latin1) {
    std::size_t first = 0;
    std::size_t end = latin1.size();
    while (first < end && latin1_space(static_cast<unsigned char>(latin1[first])))
        ++first;
    while (end > first && latin1_space(static_cast<unsigned char>(latin1[end - 1])))
        --end;
    return latin1.substr(first, end - first);
}

// A text held in a fixed field of a header, up to its first NUL.
std::string field_text(const char* field, std::size_t size) {
    // strnlen stops at size, so a 12-byte field with no NUL yields all 12 bytes.
    return std::string(field, strnlen(field, size));
}

// A title holding a NUL is shorter than 12 bytes, so that header never counts as erased.
bool erased_header(const ngp_game_metadata& h, const std::string& title) {
    return h.startup_address == 0xFFFFFFFFu && h.game_id == 0xFFFF && h.game_version == 0xFF &&
           h.compatible_system == 0xFF && title == std::string(12, '\xFF');
}

bool erased_footer(const ws_game_metadata& f) {
    unsigned char bytes[10];
    // Serializes the footer into its 10 bytes; it is erased only if each of them is 0xFF.
    f.write_to_data_array(bytes);
    return std::all_of(std::begin(bytes), std::end(bytes),
                       [](unsigned char b) { return b == 0xFF; });
}

} // namespace

std::string latin1_to_utf8(const std::string& latin1) {
    std::string out;
    for (char c : latin1) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            // Latin-1 byte b is code point U+00b; e.g. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 =
            // 0xA9.
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

shown_name cartridge_game_name(const cartridge& cart, int slot) {
    // Slot -1 stands for the whole cartridge and reads slot 0's header or footer.
    const int at = slot < 0 ? 0 : slot;
    try {
        if (const ngp_game_metadata* h = cart.game_header(at)) {
            const std::string title = field_text(h->game_name, sizeof h->game_name);
            if (erased_header(*h, title))
                return fixed(EMPTY);
            // The title's bytes, padded with spaces or NULs; one that holds
            // nothing printable is no title.
            const std::string shown = trimmed(title);
            for (char c : shown) {
                const unsigned char b = static_cast<unsigned char>(c);
                // One visible character is enough; the whole trimmed title is then returned,
                // including any control bytes inside it.
                if (latin1_printable(b) && !latin1_space(b) && b != 0xFF)
                    return {shown_name::FROM_CARTRIDGE, latin1_to_utf8(shown)};
            }
        } else if (const ws_game_metadata* f = cart.game_footer(at)) {
            // A footer holds no title, so a footer that is not erased falls through to the empty
            // text.
            if (erased_footer(*f))
                return fixed(EMPTY);
        }
    } catch (const std::exception&) {
        // A cartridge that was not built completely says nothing.
    }
    // Empty text means no name; summarize_game replaces it with its own unknown text.
    return fixed("");
}

game_summary summarize_game(cartridge& cart, int slot, game_catalog* catalog, const char* unknown) {
    game_summary game;
    if (catalog) {
        // The unique_ptr owns the descriptor identify_game returns; null means no catalog match.
        const std::unique_ptr<game_descriptor> found(catalog->identify_game(&cart, slot));
        if (found) {
            game.known = true;
            game.catalog_name = found->name;
            game.catalog_developer = found->developer;
            game.catalog_bytes = found->num_bytes;
        }
    }
    const int at = slot < 0 ? 0 : slot;
    // Header and footer are read in separate try blocks, so a failure in one still lets the other
    // fill its fields.
    try {
        if (const ngp_game_metadata* header = cart.game_header(at)) {
            game.has_header = true;
            game.header_title = field_text(header->game_name, sizeof header->game_name);
        }
    } catch (const std::exception&) {
    }
    try {
        if (const ws_game_metadata* footer = cart.game_footer(at)) {
            game.has_footer = true;
            game.footer = *footer;
        }
        game.footer_game_bytes = cart.get_game_size(at);
    } catch (const std::exception&) {
    }

    // Name precedence: catalog name, then the cartridge's own title or Empty, then the caller's
    // unknown text.
    if (game.known) {
        game.name = {shown_name::FROM_CATALOG, game.catalog_name};
    } else {
        game.name = cartridge_game_name(cart, slot);
        if (game.name.text.empty())
            game.name = fixed(unknown);
    }
    game.developer = game.known && !game.catalog_developer.empty()
                         ? shown_name{shown_name::FROM_CATALOG, game.catalog_developer}
                         : fixed(UNKNOWN);
    return game;
}

shown_name cartridge_title(cartridge& cart, game_catalog* catalog) {
    cartridge_type type = CARTRIDGE_OFFICIAL;
    system_type system = SYSTEM_UNKNOWN;
    // A cartridge whose type or system cannot be read is shown as unrecognized.
    try {
        type = cart.type();
        system = cart.system();
    } catch (const std::exception&) {
        return fixed("Unrecognized Cartridge");
    }
    switch (type) {
    case CARTRIDGE_OFFICIAL:
        // Slot -1 names the official cartridge's single game.
        return summarize_game(cart, -1, catalog, "Unrecognized Game").name;
    case CARTRIDGE_PELLIX:
        return fixed(system == SYSTEM_NEO_GEO_POCKET ? "Neo Geo Pocket Pellix"
                     : system == SYSTEM_WONDERSWAN   ? "WonderSwan Pellix"
                                                     : "Pellix");
    default:
        return fixed("Unrecognized Cartridge");
    }
}

shown_name header_title_name(const std::string& latin1_title) {
    // Unlike cartridge_game_name, this neither trims nor checks printability: any byte other than
    // space or 0xFF makes the title shown; "  \xFF" gives Unknown.
    const std::string title = latin1_title.substr(0, latin1_title.find('\0'));
    for (char c : title)
        if (c != ' ' && c != '\xFF')
            return {shown_name::FROM_CARTRIDGE, latin1_to_utf8(title)};
    return fixed(UNKNOWN);
}

std::vector<chip_summary> cartridge_chips(const cartridge& cart) {
    const system_type system = cart.system();
    std::vector<chip_summary> chips;
    const cartridge_descriptor* layout = cart.descriptor();
    // A null layout gives no flash entries; a null chip entry keeps only its index and stays
    // undescribed.
    for (unsigned int i = 0; layout && i < layout->num_chips; ++i) {
        chip_summary c;
        c.number = i;
        if (const cartridge_descriptor::chip_descriptor* chip = layout->chips[i]) {
            c.described = true;
            c.number = chip->chip_num;
            c.bytes = chip->num_bytes;
            c.manufacturer_id = chip->manufacturer_id;
            c.device_id = chip->device_id;
            c.blocks = chip->num_blocks;
            for (unsigned int b = 0; b < chip->num_blocks; ++b)
                if (chip->blocks[b] && chip->blocks[b]->is_protected)
                    ++c.protected_blocks;
        }
        chips.push_back(c);
    }
    // The WonderSwan save SRAM is not in the descriptor, so it is appended as its own entry with a
    // fixed size.
    if (system == SYSTEM_WONDERSWAN) {
        chip_summary sram;
        sram.sram = true;
        sram.bytes = WS_SRAM_CHIP_BYTES;
        chips.push_back(sram);
    }
    return chips;
}
