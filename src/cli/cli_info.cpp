/*
 * Carries out the info command. It asks the chosen programmer for its firmware version and loads
 * the cartridge. From the cartridge summaries it then gathers the title, the chips and the save
 * memory, plus the games: per slot on a Pellix cartridge, or as one retail game on a Neo Geo
 * Pocket cartridge. All of this is gathered before anything is written. The output is either one
 * JSON document or aligned text built in memory and printed at once. The quiet option skips the
 * text but not the device and cartridge work, so their errors still reach the caller.
 */
#include "cli/cli_info.h"

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/ws_cartridge.h"
#include "catalogs/cartridge_summary.h"
#include "cli/cli_format.h"
#include "cli/cli_json.h"
#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/cli_terminal.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"

#include <exception>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

const char* const CLI_INFO_USAGE = "info [--device ID] [--json]";
// The usage and manual texts that the command table gives for info.
const char* const CLI_INFO_HELP =
    R"(Show the cartridge in the programmer: its system, type, size, chips with
their ids and sizes, slots with their sizes, and per slot the game's name (the
catalogs' name, else the title in the game's header, "Empty" for an erased
slot, or "Unknown"), the Neo Geo Pocket header title or the WonderSwan footer
fields, and the save memory. A retail cartridge holds one game and has no
slots; it is named as its game.

    -d, --device ID  the programmer (needed when several are connected)
    --json           print one JSON document

Example:
    neotandro-cli info --device 2 --json
)";

namespace {

// The type's name for people; type_code below gives the word that the JSON output uses.
std::string type_name(cartridge_type type) {
    switch (type) {
    case CARTRIDGE_OFFICIAL:
        return "Official Cartridge";
    case CARTRIDGE_PELLIX:
        return "Pellix flash cartridge";
    default:
        return "Unrecognized Cartridge";
    }
}

std::string type_code(cartridge_type type) {
    switch (type) {
    case CARTRIDGE_OFFICIAL:
        return "official";
    case CARTRIDGE_PELLIX:
        return "pellix";
    default:
        return "unrecognized";
    }
}

// A name for the terminal: control characters become '?', those of a
// header's Latin-1 text (U+0080 to U+009F) included.
std::string name_display(const shown_name& name) {
    // Names that were not read from a cartridge are left to cli_printable. Cartridge titles are
    // handled here because their UTF-8 was made from Latin-1.
    if (name.source != shown_name::FROM_CARTRIDGE)
        return cli_printable(name.text);
    std::string safe;
    const std::string& text = name.text;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(text[i]);
        // A Latin-1 byte from 0x80 to 0x9F appears in UTF-8 as 0xC2 followed by that byte. So
        // header byte 0x85 arrives as C2 85 and becomes a single '?'.
        const bool c1 =
            b == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (b < 0x20 || b == 0x7F || c1) {
            safe += '?';
            // The second byte of a replaced pair is skipped so that it is not copied on its own.
            i += c1 ? 1 : 0;
        } else {
            safe += text[i];
        }
    }
    return safe;
}

// One Pellix slot: its number from 0, its size and its game's summary.
struct slot_info {
    int slot = 0;
    std::uint64_t bytes = 0;
    game_summary game;
};

// The save memory as both outputs describe it. kind selects how save_text and json_save write it,
// and blocks means something only for "flash blocks".
struct save_info {
    std::string kind; // "flash blocks", "sram", "unknown", "none"
    std::uint64_t bytes = 0;
    unsigned int blocks = 0;
    bool shared_by_slots = false;
    std::string note;
};

// The unprotected blocks of the chips of a Neo Geo Pocket range.
save_info ngp_save_info(const cartridge& cart, int slot) {
    save_info s;
    const cartridge_descriptor* layout = cart.descriptor();
    // Where a flash cartridge's game keeps its saves is not known, so no blocks are counted. Slots
    // are listed only on Pellix cartridges, so every per-slot save entry takes this path.
    if (cart.type() == CARTRIDGE_PELLIX) {
        s.kind = "unknown";
        s.note = "where a game keeps its saves on a flash cartridge is unknown";
        return s;
    }
    s.kind = "flash blocks";
    // Without a layout the kind is still "flash blocks", but with no blocks, no bytes and no note.
    if (!layout)
        return s;
    for (unsigned int c = 0; c < layout->num_chips; ++c) {
        // A slot number picks the chip with the same number, and -1 takes every chip. Chips and
        // blocks that the layout leaves null are passed over.
        if ((slot >= 0 && static_cast<unsigned int>(slot) != c) || !layout->chips[c])
            continue;
        const auto* chip = layout->chips[c];
        for (unsigned int b = 0; b < chip->num_blocks; ++b) {
            if (chip->blocks[b] && !chip->blocks[b]->is_protected) {
                ++s.blocks;
                s.bytes += chip->blocks[b]->num_bytes;
            }
        }
    }
    s.note = "the unprotected blocks of the flash";
    return s;
}

void json_footer(cli_json_writer& json, const ws_game_metadata& f) {
    json.begin_object();
    // Each footer field, the checksum included, is written as a plain number.
    json.member("developer_id", static_cast<unsigned int>(f.developer_id));
    json.member("minimum_system", static_cast<unsigned int>(f.minimum_system));
    json.member("game_id", static_cast<unsigned int>(f.game_id));
    json.member("game_version", static_cast<unsigned int>(f.game_version));
    json.member("rom_size", static_cast<unsigned int>(f.rom_size));
    json.member("save_type", static_cast<unsigned int>(f.save_type));
    json.member("flags", static_cast<unsigned int>(f.flags));
    json.member("rtc_flag", static_cast<unsigned int>(f.rtc_flag));
    json.member("checksum", static_cast<unsigned int>(f.checksum));
    json.end_object();
}

std::string footer_text(const ws_game_metadata& f) {
    // Two hex digits are used for each byte field and four for the 16-bit checksum.
    return "developer " + cli_hex(f.developer_id, 2) + ", minimum system " +
           cli_hex(f.minimum_system, 2) + ", game " + cli_hex(f.game_id, 2) + ", version " +
           cli_hex(f.game_version, 2) + ", ROM size " + cli_hex(f.rom_size, 2) + ", save type " +
           cli_hex(f.save_type, 2) + ", flags " + cli_hex(f.flags, 2) + ", RTC " +
           cli_hex(f.rtc_flag, 2) + ", checksum " + cli_hex(f.checksum, 4);
}

void json_save(cli_json_writer& json, const save_info& s) {
    json.begin_object();
    json.member("kind", s.kind);
    json.member("size", s.bytes);
    // Only a flash-block save has a meaningful block count.
    if (s.kind == "flash blocks")
        json.member("blocks", s.blocks);
    json.member("shared_by_slots", s.shared_by_slots);
    json.member("note", s.note);
    json.end_object();
}

std::string save_text(const save_info& s) {
    if (s.kind == "unknown")
        return "unknown (" + s.note + ")";
    if (s.kind == "sram")
        return "SRAM, save file of " + cli_size_text(s.bytes) + " (" + s.note + ")";
    // Any kind other than "unknown" and "sram" ends up here. For example, one block of 0x10000
    // bytes reads "1 block, 64 KiB (the unprotected blocks of the flash)".
    return std::to_string(s.blocks) + (s.blocks == 1 ? " block, " : " blocks, ") +
           cli_size_text(s.bytes) + " (" + s.note + ")";
}

} // namespace

int cli_info(cli_session& session, const cli_options& options) {
    const unsigned int id = session.choose_device();
    cli_claim claim(session.registry(), id);
    tandro_device* device = claim.device();
    device_manager& registry = session.registry();
    std::string firmware;
    // The programmer is opened only to read its firmware version, and it is closed again before
    // the cartridge is loaded.
    try {
        device->open();
        firmware = device->firmware_version();
        device->close();
    } catch (const std::exception& e) {
        // A failing close is swallowed so that the first error is the one reported, together with
        // the programmer's number.
        try {
            device->close();
        } catch (const std::exception&) {
        }
        throw cli_error("programmer " + std::to_string(id) + " does not answer: " + e.what());
    }
    std::unique_ptr<cartridge> cart = cli_load_cartridge(claim);
    game_catalog* catalog = session.catalog_for(cart->system());
    const cartridge_descriptor* layout = cart->descriptor();
    const system_type system = cart->system();
    const cartridge_type type = cart->type();
    // Only a Pellix flash cartridge is listed by slot; a retail cartridge is shown as its one
    // game.
    const bool has_slots = type == CARTRIDGE_PELLIX;

    std::vector<slot_info> slots;
    if (has_slots) {
        for (unsigned int i = 0; i < cart->num_slots(); ++i) {
            slot_info s;
            s.slot = static_cast<int>(i);
            s.bytes = cart->slot_size(s.slot);
            s.game = summarize_game(*cart, s.slot, catalog);
            slots.push_back(s);
        }
    }
    // A retail cartridge holds one game: named as the window titles it.
    game_summary retail_game;
    // This runs only for a Neo Geo Pocket retail cartridge with at least one slot. Otherwise
    // retail_game keeps its defaults: not known, with empty texts.
    if (!has_slots && system == SYSTEM_NEO_GEO_POCKET && cart->num_slots() > 0)
        retail_game = summarize_game(*cart, -1, catalog);
    save_info save;
    if (system == SYSTEM_NEO_GEO_POCKET) {
        save = ngp_save_info(*cart, -1);
    } else if (system == SYSTEM_WONDERSWAN) {
        // The WonderSwan's save SRAM has one fixed size for the whole cartridge, so every slot
        // shares it.
        save.kind = "sram";
        save.bytes = ws_cartridge::save_size;
        save.shared_by_slots = true;
        save.note = "the whole cartridge's, the same for every slot";
    } else {
        // Any other system has no save memory to describe.
        save.kind = "none";
    }
    const shown_name title = cartridge_title(*cart, catalog);
    const std::vector<chip_summary> chips = cartridge_chips(*cart);

    // The JSON is written to standard output member by member. This test comes before the quiet
    // test, so quiet does not suppress it.
    if (options.json) {
        cli_json_writer json(std::cout);
        json.begin_object();
        json.key("device");
        json.begin_object();
        json.member("id", id);
        json.member("name", cli_programmer_name(device));
        json.member("usb_id", cli_usb_id(registry.get_vendor_id(id), registry.get_product_id(id)));
        json.member("serial_number", registry.get_serial_number(id));
        json.member("firmware_version", firmware);
        json.member("integrated", device->is_integrated_with_cartridge());
        json.end_object();
        json.key("cartridge");
        json.begin_object();
        json.member("system", cli_system_name(system));
        json.member("type", type_code(type));
        json.member("type_name", type_name(type));
        json.member("title", title.text);
        // The layout's total size, or 0 when no layout was read.
        json.member("size", static_cast<std::uint64_t>(layout ? layout->num_bytes : 0));
        json.key("chips");
        json.begin_array();
        for (const chip_summary& chip : chips) {
            // The SRAM entry has only a kind and a size. A flash chip that the layout does not
            // describe is left out, so the indexes in the array may skip numbers.
            if (chip.sram) {
                json.begin_object();
                json.member("kind", "sram");
                json.member("size", chip.bytes);
                json.end_object();
                continue;
            }
            if (!chip.described)
                continue;
            json.begin_object();
            json.member("kind", "flash");
            // The chip index here starts from 0, while the text output numbers chips from 1.
            json.member("index", chip.number);
            json.member("manufacturer_id", chip.manufacturer_id);
            json.member("device_id", chip.device_id);
            json.member("size", static_cast<unsigned int>(chip.bytes));
            json.member("blocks", chip.blocks);
            json.member("protected_blocks", chip.protected_blocks);
            json.end_object();
        }
        json.end_array();
        json.key("save_memory");
        json_save(json, save);
        json.key("slots");
        json.begin_array();
        for (const slot_info& s : slots) {
            json.begin_object();
            // Slots are numbered from 1 in both outputs.
            json.member("slot", s.slot + 1);
            json.member("size", s.bytes);
            json.key("game");
            json.begin_object();
            json.member("name", s.game.name.text);
            json.member("known", s.game.known);
            if (system == SYSTEM_WONDERSWAN)
                json.member("developer", s.game.developer.text);
            json.key("size");
            // A WonderSwan game's size is the size its footer states, 0 when none is stated. A Neo
            // Geo Pocket game's size is the catalog's, or null when it is not known.
            if (system == SYSTEM_WONDERSWAN)
                json.value(s.game.footer_game_bytes);
            else if (s.game.known && s.game.catalog_bytes != 0)
                json.value(s.game.catalog_bytes);
            else
                json.null_value();
            json.end_object();
            if (system == SYSTEM_NEO_GEO_POCKET) {
                json.key("header_title");
                // When has_header is false the title is written as null rather than as an empty
                // text.
                if (s.game.has_header)
                    json.value(latin1_to_utf8(s.game.header_title));
                else
                    json.null_value();
                json.key("save_memory");
                json_save(json, ngp_save_info(*cart, s.slot));
            }
            if (system == SYSTEM_WONDERSWAN) {
                json.key("footer");
                if (s.game.has_footer)
                    json_footer(json, s.game.footer);
                else
                    json.null_value();
            }
            json.end_object();
        }
        json.end_array();
        // The retail game object appears only on a Neo Geo Pocket retail cartridge. Its header
        // title is converted from Latin-1 even when no header was read.
        if (!has_slots && system == SYSTEM_NEO_GEO_POCKET) {
            json.key("game");
            json.begin_object();
            json.member("name", retail_game.name.text);
            json.member("known", retail_game.known);
            json.key("size");
            if (retail_game.known && retail_game.catalog_bytes != 0)
                json.value(retail_game.catalog_bytes);
            else
                json.null_value();
            json.member("header_title", latin1_to_utf8(retail_game.header_title));
            json.end_object();
        }
        json.end_object();
        json.end_object();
        json.finish();
        return CLI_EXIT_SUCCESS;
    }
    if (options.quiet)
        return CLI_EXIT_SUCCESS;

    std::ostringstream out;
    const std::string serial = registry.get_serial_number(id);
    // The serial number is passed through cli_printable; the firmware version is printed as read.
    out << "Programmer:   " << id << "  " << cli_programmer_name(device) << " ("
        << cli_usb_id(registry.get_vendor_id(id), registry.get_product_id(id)) << ", serial "
        << cli_printable(serial) << ", firmware " << firmware << ")\n";
    out << "Cartridge:    " << name_display(title)
        << (device->is_integrated_with_cartridge() ? " (built into the programmer)" : "") << "\n";
    out << "System:       " << cli_system_name(system) << "\n";
    out << "Type:         " << type_name(type) << "\n";
    // When there is no layout, no flash chip is described, and the size line says so.
    out << "Size:         "
        << (layout ? cli_size_text(layout->num_bytes) : "no flash chip answered") << "\n";
    out << "Chips:\n";
    for (const chip_summary& chip : chips) {
        if (chip.sram) {
            out << "  SRAM chip     " << cli_size_text(chip.bytes) << "\n";
            continue;
        }
        if (!chip.described)
            continue;
        // Chip numbers start from 1, and the size is padded to nine columns, so "2 MiB" is
        // followed by four spaces.
        out << "  Flash chip " << chip.number + 1 << "  " << cli_pad(cli_size_text(chip.bytes), 9)
            << "manufacturer " << cli_hex(chip.manufacturer_id, 2) << ", device "
            << cli_hex(chip.device_id, 2) << ", " << chip.blocks << " blocks";
        // The protected count is shown only when at least one block is protected.
        if (chip.protected_blocks)
            out << " (" << chip.protected_blocks << " protected)";
        out << "\n";
    }
    out << "Save memory:  " << save_text(save) << "\n";
    if (!has_slots && system == SYSTEM_NEO_GEO_POCKET) {
        out << "Game:         " << name_display(retail_game.name);
        if (retail_game.known && retail_game.catalog_bytes)
            out << " (" << cli_size_text(retail_game.catalog_bytes) << ")";
        out << "\n";
        // header_title_name turns a blank header title into "Unknown" rather than an empty field.
        out << "Header title: " << name_display(header_title_name(retail_game.header_title))
            << "\n";
    }
    if (has_slots) {
        out << "Slots:        " << slots.size() << "\n";
        for (const slot_info& s : slots) {
            // Slot numbers are padded to three columns and sizes to nine, so slot 1 of 2 MiB reads
            // "  Slot 1  2 MiB    " before the name.
            out << "  Slot " << cli_pad(std::to_string(s.slot + 1), 3)
                << cli_pad(cli_size_text(s.bytes), 9) << name_display(s.game.name) << "\n";
            if (system == SYSTEM_NEO_GEO_POCKET) {
                out << "      header title: "
                    << name_display(header_title_name(s.game.header_title)) << "\n";
                // A game size line appears only for a catalogued game whose size is known.
                if (s.game.known && s.game.catalog_bytes)
                    out << "      game size: " << cli_size_text(s.game.catalog_bytes) << "\n";
            } else if (system == SYSTEM_WONDERSWAN) {
                out << "      developer: " << name_display(s.game.developer) << ", game size: "
                    << (s.game.footer_game_bytes ? cli_size_text(s.game.footer_game_bytes)
                                                 : "none stated (the whole slot)")
                    << "\n";
                if (s.game.has_footer)
                    out << "      footer: " << footer_text(s.game.footer) << "\n";
            }
        }
    }
    std::cout << out.str();
    return CLI_EXIT_SUCCESS;
}
