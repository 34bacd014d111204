#include "cli/cli_commands.h"

#include "cartridges/backup_file.h"
#include "cartridges/cartridge.h"
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "catalogs/slot_spanning.h"
#include "cli/cli_json.h"
#include "cli/cli_options.h"
#include "cli/cli_progress.h"
#include "cli/cli_session.h"
#include "cli/cli_terminal.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"
#include "verify/dump_digest.h"
#include "verify/dump_report.h"
#include "verify/dump_services.h"
#include "verify/write_verification.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

const char* const udev_fix =
    "install the udev rule 60-neotandro.rules that comes with NeoTandro into "
    "/etc/udev/rules.d/, run 'sudo udevadm control --reload-rules && sudo udevadm trigger', "
    "then plug the programmer in again";

// The progress label of the read-back after a write, as the window shows it.
const char* const VERIFYING_LABEL = "Verifying the data written to the cartridge";
const char* const WRITTEN_NOT_VERIFIED = "the file was written whole, but not verified";

std::string hex(unsigned int value, int digits) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

std::string usb_id(unsigned int vendor, unsigned int product) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04x:%04x", vendor & 0xFFFF, product & 0xFFFF);
    return text;
}

// A refusal of the core rules, in one line.
std::string one_line(std::string text) {
    std::size_t at;
    while ((at = text.find("\n\n")) != std::string::npos)
        text.replace(at, 2, " ");
    while ((at = text.find('\n')) != std::string::npos)
        text.replace(at, 1, " ");
    return text;
}

std::string system_name(system_type system) {
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
        return "Neo Geo Pocket";
    case SYSTEM_WONDERSWAN:
        return "WonderSwan";
    default:
        return "Unknown";
    }
}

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

// A text held in a fixed field of a header, up to its first NUL.
std::string field_text(const char* field, std::size_t size) {
    std::size_t n = 0;
    while (n < size && field[n] != '\0')
        ++n;
    return std::string(field, n);
}

// The bytes of a cartridge's header are Latin-1, as the window reads them.
std::string latin1_to_utf8(const std::string& bytes) {
    std::string out;
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// A header's text for the terminal: control characters, the Latin-1 ones
// included, become '?'.
std::string header_display(const std::string& bytes) {
    std::string safe = bytes;
    for (char& c : safe) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || (b >= 0x7F && b <= 0x9F))
            c = '?';
    }
    return latin1_to_utf8(safe);
}

struct known_game {
    bool known = false;
    std::string name;
    std::string developer;
    std::uint64_t bytes = 0;
};

known_game identify(game_catalog* catalog, cartridge& cart, int slot) {
    known_game game;
    if (!catalog)
        return game;
    std::unique_ptr<game_descriptor> found(catalog->identify_game(&cart, slot));
    if (found) {
        game.known = true;
        game.name = found->name ? found->name : "";
        game.developer = found->developer ? found->developer : "";
        game.bytes = found->num_bytes;
    }
    return game;
}

// The title the window gives a cartridge.
std::string cartridge_title(cartridge& cart, game_catalog* catalog) {
    switch (cart.type()) {
    case CARTRIDGE_OFFICIAL: {
        const known_game game = identify(catalog, cart, -1);
        return game.known ? game.name : "Unrecognized Game";
    }
    case CARTRIDGE_PELLIX:
        if (cart.system() == SYSTEM_NEO_GEO_POCKET)
            return "Neo Geo Pocket Pellix";
        if (cart.system() == SYSTEM_WONDERSWAN)
            return "WonderSwan Pellix";
        return "Pellix";
    default:
        return "Unrecognized Cartridge";
    }
}

void print(const std::string& text) {
    std::cout << text;
}

// ---------------------------------------------------------------- list

struct listed_device {
    unsigned int id = 0;
    std::string name;
    unsigned int vendor = 0;
    unsigned int product = 0;
    std::string manufacturer;
    std::string product_string;
    std::string serial;
    bool integrated = false;
    bool has_firmware = false;
    std::string firmware;
    bool has_cartridge_state = false;
    bool cartridge_present = false;
    std::string error;
};

listed_device describe(device_manager& registry, unsigned int id) {
    listed_device d;
    d.id = id;
    cli_claim claim(registry, id);
    tandro_device* device = claim.device();
    d.name = cli_programmer_name(device);
    d.vendor = registry.get_vendor_id(id);
    d.product = registry.get_product_id(id);
    d.manufacturer = registry.get_manufacturer_string(id);
    d.product_string = registry.get_product_string(id);
    d.serial = registry.get_serial_number(id);
    d.integrated = device->is_integrated_with_cartridge();
    try {
        device->open();
        d.firmware = device->firmware_version();
        d.has_firmware = true;
        device->close();
        d.cartridge_present = d.integrated || device->test_for_cartridge();
        d.has_cartridge_state = true;
    } catch (const std::exception& e) {
        d.error = e.what();
        try {
            device->close();
        } catch (const std::exception&) {
        }
    }
    return d;
}

std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

} // namespace

std::string cli_slot_text(int slot) {
    return slot < 0 ? "the entire cartridge" : "slot " + std::to_string(slot + 1);
}

std::string cli_size_text(std::uint64_t bytes) {
    if (bytes != 0 && bytes % 0x100000 == 0)
        return std::to_string(bytes / 0x100000) + " MiB";
    if (bytes != 0 && bytes % 0x400 == 0)
        return std::to_string(bytes / 0x400) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

int cli_list(cli_session& session, const cli_options& options) {
    const std::vector<unsigned int> ids = session.connected_devices();
    std::vector<listed_device> listed;
    for (unsigned int id : ids) {
        try {
            listed.push_back(describe(session.registry(), id));
        } catch (const cli_error&) {
            // Unplugged between the listing and now: no longer connected.
        }
    }
    const std::vector<unusable_device> unusable = session.unusable_devices();
    const std::string problem = session.registry_problem();
    if (!problem.empty() && listed.empty() && unusable.empty() && !options.json)
        throw cli_error(problem);

    if (options.json) {
        cli_json_writer json(std::cout);
        json.begin_object();
        json.key("devices");
        json.begin_array();
        for (const listed_device& d : listed) {
            json.begin_object();
            json.member("id", d.id);
            json.member("name", d.name);
            json.member("usb_id", usb_id(d.vendor, d.product));
            json.member("vendor_id", d.vendor);
            json.member("product_id", d.product);
            json.member("manufacturer", d.manufacturer);
            json.member("product", d.product_string);
            json.member("serial_number", d.serial);
            json.key("firmware_version");
            if (d.has_firmware)
                json.value(d.firmware);
            else
                json.null_value();
            json.member("integrated", d.integrated);
            json.key("cartridge_present");
            if (d.has_cartridge_state)
                json.value(d.cartridge_present);
            else
                json.null_value();
            json.key("error");
            if (d.error.empty())
                json.null_value();
            else
                json.value(d.error);
            json.end_object();
        }
        json.end_array();
        json.key("unusable");
        json.begin_array();
        for (const unusable_device& u : unusable) {
            json.begin_object();
            json.member("name", cli_product_name(u.product_id));
            json.member("usb_id", usb_id(u.vendor_id, u.product_id));
            json.member("vendor_id", u.vendor_id);
            json.member("product_id", u.product_id);
            json.member("reason", u.reason);
            json.member("permission_denied", u.permission_denied);
            json.key("fix");
            if (u.permission_denied)
                json.value(udev_fix);
            else
                json.null_value();
            json.end_object();
        }
        json.end_array();
        json.key("problem");
        if (problem.empty())
            json.null_value();
        else
            json.value(problem);
        json.end_object();
        json.finish();
        return CLI_EXIT_SUCCESS;
    }

    if (options.quiet)
        return CLI_EXIT_SUCCESS;
    if (!problem.empty())
        std::cerr << CLI_PROGRAM_NAME << ": " << problem << "\n";
    std::ostringstream out;
    if (listed.empty()) {
        out << "No programmer connected.\n";
    } else {
        out << pad("ID", 4) << pad("PROGRAMMER", 20) << pad("USB ID", 11)
            << pad("SERIAL NUMBER", 18) << pad("FIRMWARE", 10) << "CARTRIDGE\n";
        for (const listed_device& d : listed) {
            std::string cartridge_text = "?";
            if (d.has_cartridge_state)
                cartridge_text = d.integrated          ? "built in"
                                 : d.cartridge_present ? "inserted"
                                                       : "none";
            out << pad(std::to_string(d.id), 4) << pad(d.name, 20)
                << pad(usb_id(d.vendor, d.product), 11) << pad(cli_printable(d.serial), 18)
                << pad(d.has_firmware ? d.firmware : "?", 10) << cartridge_text << "\n";
            if (!d.error.empty())
                out << "    error: " << cli_printable(d.error) << "\n";
        }
    }
    if (!unusable.empty()) {
        out << "\nPlugged in but not usable:\n";
        for (const unusable_device& u : unusable) {
            out << "    " << usb_id(u.vendor_id, u.product_id) << "  "
                << cli_product_name(u.product_id) << ": " << cli_printable(u.reason) << "\n";
            if (u.permission_denied)
                out << "        fix: " << udev_fix << "\n";
        }
    }
    print(out.str());
    return CLI_EXIT_SUCCESS;
}

// ---------------------------------------------------------------- info

namespace {

struct slot_info {
    int slot = 0;
    std::uint64_t bytes = 0;
    known_game game;
    // Neo Geo Pocket: the title of the slot's game header.
    bool has_header = false;
    std::string header_title;
    // WonderSwan: the footer and the game size it states.
    const ws_cartridge::game_metadata* footer = nullptr;
    std::uint64_t footer_game_bytes = 0;
};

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
    if (cart.type() == CARTRIDGE_PELLIX) {
        s.kind = "unknown";
        s.note = "where a game keeps its saves on a flash cartridge is unknown";
        return s;
    }
    s.kind = "flash blocks";
    if (!layout)
        return s;
    for (unsigned int c = 0; c < layout->num_chips; ++c) {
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

void json_footer(cli_json_writer& json, const ws_cartridge::game_metadata& f) {
    json.begin_object();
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

std::string footer_text(const ws_cartridge::game_metadata& f) {
    return "developer " + hex(f.developer_id, 2) + ", minimum system " + hex(f.minimum_system, 2) +
           ", game " + hex(f.game_id, 2) + ", version " + hex(f.game_version, 2) + ", ROM size " +
           hex(f.rom_size, 2) + ", save type " + hex(f.save_type, 2) + ", flags " +
           hex(f.flags, 2) + ", RTC " + hex(f.rtc_flag, 2) + ", checksum " + hex(f.checksum, 4);
}

void json_save(cli_json_writer& json, const save_info& s) {
    json.begin_object();
    json.member("kind", s.kind);
    json.member("size", s.bytes);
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
    try {
        device->open();
        firmware = device->firmware_version();
        device->close();
    } catch (const std::exception& e) {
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
    const bool has_slots = type == CARTRIDGE_PELLIX;

    std::vector<slot_info> slots;
    if (has_slots) {
        for (unsigned int i = 0; i < cart->num_slots(); ++i) {
            slot_info s;
            s.slot = static_cast<int>(i);
            s.bytes = cart->slot_size(s.slot);
            s.game = identify(catalog, *cart, s.slot);
            if (system == SYSTEM_NEO_GEO_POCKET) {
                const auto* header = static_cast<ngp_cartridge&>(*cart).get_game_metadata(s.slot);
                s.has_header = header != nullptr;
                if (header)
                    s.header_title = field_text(header->game_name, sizeof(header->game_name));
            } else if (system == SYSTEM_WONDERSWAN) {
                auto& ws = static_cast<ws_cartridge&>(*cart);
                s.footer = ws.get_game_metadata(s.slot);
                s.footer_game_bytes = ws.get_game_size(s.slot);
            }
            slots.push_back(s);
        }
    }
    // A retail cartridge holds one game: named as the window titles it.
    known_game retail_game;
    std::string retail_header;
    if (!has_slots && system == SYSTEM_NEO_GEO_POCKET && cart->num_slots() > 0) {
        retail_game = identify(catalog, *cart, -1);
        if (const auto* header = static_cast<ngp_cartridge&>(*cart).get_game_metadata(0))
            retail_header = field_text(header->game_name, sizeof(header->game_name));
    }
    save_info save;
    if (system == SYSTEM_NEO_GEO_POCKET) {
        save = ngp_save_info(*cart, -1);
    } else if (system == SYSTEM_WONDERSWAN) {
        save.kind = "sram";
        save.bytes = ws_cartridge::save_size;
        save.shared_by_slots = true;
        save.note = "the whole cartridge's, the same for every slot";
    } else {
        save.kind = "none";
    }
    const std::string title = cartridge_title(*cart, catalog);
    // The WonderSwan cartridge's save SRAM, as the window lists it with the chips.
    const std::uint64_t ws_sram_chip_bytes = 0x80000;

    if (options.json) {
        cli_json_writer json(std::cout);
        json.begin_object();
        json.key("device");
        json.begin_object();
        json.member("id", id);
        json.member("name", cli_programmer_name(device));
        json.member("usb_id", usb_id(registry.get_vendor_id(id), registry.get_product_id(id)));
        json.member("serial_number", registry.get_serial_number(id));
        json.member("firmware_version", firmware);
        json.member("integrated", device->is_integrated_with_cartridge());
        json.end_object();
        json.key("cartridge");
        json.begin_object();
        json.member("system", system_name(system));
        json.member("type", type_code(type));
        json.member("type_name", type_name(type));
        json.member("title", title);
        json.member("size", static_cast<std::uint64_t>(layout ? layout->num_bytes : 0));
        json.key("chips");
        json.begin_array();
        if (layout) {
            for (unsigned int c = 0; c < layout->num_chips; ++c) {
                const auto* chip = layout->chips[c];
                if (!chip)
                    continue;
                unsigned int protected_blocks = 0;
                for (unsigned int b = 0; b < chip->num_blocks; ++b)
                    if (chip->blocks[b] && chip->blocks[b]->is_protected)
                        ++protected_blocks;
                json.begin_object();
                json.member("kind", "flash");
                json.member("index", chip->chip_num);
                json.member("manufacturer_id", chip->manufacturer_id);
                json.member("device_id", chip->device_id);
                json.member("size", chip->num_bytes);
                json.member("blocks", chip->num_blocks);
                json.member("protected_blocks", protected_blocks);
                json.end_object();
            }
        }
        if (system == SYSTEM_WONDERSWAN) {
            json.begin_object();
            json.member("kind", "sram");
            json.member("size", ws_sram_chip_bytes);
            json.end_object();
        }
        json.end_array();
        json.key("save_memory");
        json_save(json, save);
        json.key("slots");
        json.begin_array();
        for (const slot_info& s : slots) {
            json.begin_object();
            json.member("slot", s.slot + 1);
            json.member("size", s.bytes);
            json.key("game");
            json.begin_object();
            json.member("name", s.game.known ? s.game.name : std::string("Unknown"));
            json.member("known", s.game.known);
            if (system == SYSTEM_WONDERSWAN)
                json.member("developer", s.game.known ? s.game.developer : std::string("Unknown"));
            json.key("size");
            if (system == SYSTEM_WONDERSWAN)
                json.value(s.footer_game_bytes);
            else if (s.game.known && s.game.bytes != 0)
                json.value(s.game.bytes);
            else
                json.null_value();
            json.end_object();
            if (system == SYSTEM_NEO_GEO_POCKET) {
                json.key("header_title");
                if (s.has_header)
                    json.value(latin1_to_utf8(s.header_title));
                else
                    json.null_value();
                json.key("save_memory");
                json_save(json, ngp_save_info(*cart, s.slot));
            }
            if (system == SYSTEM_WONDERSWAN) {
                json.key("footer");
                if (s.footer)
                    json_footer(json, *s.footer);
                else
                    json.null_value();
            }
            json.end_object();
        }
        json.end_array();
        if (!has_slots && system == SYSTEM_NEO_GEO_POCKET) {
            json.key("game");
            json.begin_object();
            json.member("name", retail_game.known ? retail_game.name : std::string("Unknown"));
            json.member("known", retail_game.known);
            json.key("size");
            if (retail_game.known && retail_game.bytes != 0)
                json.value(retail_game.bytes);
            else
                json.null_value();
            json.member("header_title", latin1_to_utf8(retail_header));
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
    out << "Programmer:   " << id << "  " << cli_programmer_name(device) << " ("
        << usb_id(registry.get_vendor_id(id), registry.get_product_id(id)) << ", serial "
        << cli_printable(serial) << ", firmware " << firmware << ")\n";
    out << "Cartridge:    " << cli_printable(title)
        << (device->is_integrated_with_cartridge() ? " (built into the programmer)" : "") << "\n";
    out << "System:       " << system_name(system) << "\n";
    out << "Type:         " << type_name(type) << "\n";
    out << "Size:         "
        << (layout ? cli_size_text(layout->num_bytes) : "no flash chip answered") << "\n";
    out << "Chips:\n";
    if (layout) {
        for (unsigned int c = 0; c < layout->num_chips; ++c) {
            const auto* chip = layout->chips[c];
            if (!chip)
                continue;
            unsigned int protected_blocks = 0;
            for (unsigned int b = 0; b < chip->num_blocks; ++b)
                if (chip->blocks[b] && chip->blocks[b]->is_protected)
                    ++protected_blocks;
            out << "  Flash chip " << chip->chip_num + 1 << "  "
                << pad(cli_size_text(chip->num_bytes), 9) << "manufacturer "
                << hex(chip->manufacturer_id, 2) << ", device " << hex(chip->device_id, 2) << ", "
                << chip->num_blocks << " blocks";
            if (protected_blocks)
                out << " (" << protected_blocks << " protected)";
            out << "\n";
        }
    }
    if (system == SYSTEM_WONDERSWAN)
        out << "  SRAM chip     " << cli_size_text(ws_sram_chip_bytes) << "\n";
    out << "Save memory:  " << save_text(save) << "\n";
    if (!has_slots && system == SYSTEM_NEO_GEO_POCKET) {
        out << "Game:         " << cli_printable(retail_game.known ? retail_game.name : "Unknown");
        if (retail_game.known && retail_game.bytes)
            out << " (" << cli_size_text(retail_game.bytes) << ")";
        out << "\n";
        out << "Header title: "
            << (retail_header.empty() ? "Unknown" : header_display(retail_header)) << "\n";
    }
    if (has_slots) {
        out << "Slots:        " << slots.size() << "\n";
        for (const slot_info& s : slots) {
            out << "  Slot " << pad(std::to_string(s.slot + 1), 3) << pad(cli_size_text(s.bytes), 9)
                << cli_printable(s.game.known ? s.game.name : "Unknown") << "\n";
            if (system == SYSTEM_NEO_GEO_POCKET) {
                out << "      header title: "
                    << (s.header_title.empty() ? "Unknown" : header_display(s.header_title))
                    << "\n";
                if (s.game.known && s.game.bytes)
                    out << "      game size: " << cli_size_text(s.game.bytes) << "\n";
            } else if (system == SYSTEM_WONDERSWAN) {
                out << "      developer: "
                    << cli_printable(s.game.known ? s.game.developer : "Unknown") << ", game size: "
                    << (s.footer_game_bytes ? cli_size_text(s.footer_game_bytes)
                                            : "none stated (the whole slot)")
                    << "\n";
                if (s.footer)
                    out << "      footer: " << footer_text(*s.footer) << "\n";
            }
        }
    }
    print(out.str());
    return CLI_EXIT_SUCCESS;
}

// ---------------------------------------------------------------- transfers

cartridge_operation cli_operation_of(int command) {
    switch (command) {
    case CLI_COMMAND_FLASH_ROM:
        return OPERATION_FLASH_GAME;
    case CLI_COMMAND_VERIFY_ROM:
        return OPERATION_VERIFY_GAME;
    case CLI_COMMAND_BACKUP_SAVE:
        return OPERATION_BACKUP_SAVE;
    case CLI_COMMAND_RESTORE_SAVE:
        return OPERATION_RESTORE_SAVE;
    case CLI_COMMAND_VERIFY_SAVE:
        return OPERATION_VERIFY_SAVE;
    default:
        return OPERATION_BACKUP_GAME;
    }
}

namespace {

const char* command_name(cartridge_operation operation) {
    switch (operation) {
    case OPERATION_BACKUP_GAME:
        return "backup-rom";
    case OPERATION_FLASH_GAME:
        return "flash-rom";
    case OPERATION_VERIFY_GAME:
        return "verify-rom";
    case OPERATION_BACKUP_SAVE:
        return "backup-save";
    case OPERATION_RESTORE_SAVE:
        return "restore-save";
    default:
        return "verify-save";
    }
}

std::string bytes_text(std::uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

} // namespace

int cli_report_transfer(const cli_options& options, const cli_transfer_target& target,
                        const cli_transfer_outcome& outcome) {
    const cartridge_operation op = target.operation;
    const bool comparison = op == OPERATION_VERIFY_GAME || op == OPERATION_VERIFY_SAVE;
    const bool write = op == OPERATION_FLASH_GAME || op == OPERATION_RESTORE_SAVE;
    const int status = comparison && !outcome.equal ? CLI_EXIT_DIFFERENT : CLI_EXIT_SUCCESS;
    // As with list and info, --json prints its document even with --quiet
    // (which then keeps the progress and the warnings off).
    if (options.json) {
        cli_json_writer json(std::cout);
        json.begin_object();
        json.member("command", command_name(op));
        json.member("device", target.device_id);
        json.key("slot");
        if (target.slot < 0)
            json.null_value();
        else
            json.value(target.slot + 1);
        json.member("file", target.file);
        json.member("size", outcome.bytes);
        if (comparison) {
            json.member("result", outcome.equal ? "match" : "different");
        } else if (write) {
            json.member("result", op == OPERATION_FLASH_GAME ? "flashed" : "restored");
            json.member("verified_after_writing", outcome.read_back);
        } else {
            json.member("result", "backed up");
        }
        if (!write) {
            json.key("dump");
            if (outcome.dump)
                json.raw_value(outcome.dump->to_json());
            else
                json.null_value();
        }
        json.end_object();
        json.finish();
        return status;
    }
    if (options.quiet)
        return status;

    std::ostringstream out;
    switch (op) {
    case OPERATION_BACKUP_GAME:
        out << "Backed up " << cli_slot_text(target.slot) << " to " << target.file << " ("
            << bytes_text(outcome.bytes) << ").\n";
        break;
    case OPERATION_BACKUP_SAVE:
        out << "Backed up the save data of " << cli_slot_text(target.slot) << " to " << target.file
            << " (" << bytes_text(outcome.bytes) << ").\n";
        break;
    case OPERATION_FLASH_GAME:
        out << "Flashed " << target.file << " to " << cli_slot_text(target.slot) << " ("
            << bytes_text(outcome.bytes) << ").\n";
        break;
    case OPERATION_RESTORE_SAVE:
        out << "Restored the save data of " << cli_slot_text(target.slot) << " from " << target.file
            << " (" << bytes_text(outcome.bytes) << ").\n";
        break;
    default:
        out << (outcome.equal ? "Cartridge and file match.\n"
                              : "Cartridge data does not match the chosen file.\n");
        break;
    }
    if (write && outcome.read_back)
        out << "Read back and verified: the cartridge holds the file.\n";
    if (outcome.dump)
        for (const std::string& line : outcome.dump->lines())
            out << cli_printable(line) << "\n";
    print(out.str());
    return status;
}

namespace {

// The progress label the window shows for each operation.
std::string progress_label(system_type system, cartridge_operation operation, int slot) {
    const std::string n = std::to_string(slot + 1);
    if (system == SYSTEM_WONDERSWAN) {
        switch (operation) {
        case OPERATION_BACKUP_GAME:
            return "Creating cartridge backup";
        case OPERATION_FLASH_GAME:
            return "Writing data to cartridge";
        case OPERATION_BACKUP_SAVE:
            return "Creating game save backup";
        case OPERATION_RESTORE_SAVE:
            return "Restoring save data to cartridge";
        default:
            return "Verifying cartridge";
        }
    }
    const bool whole = slot < 0;
    switch (operation) {
    case OPERATION_BACKUP_GAME:
        return whole ? "Backing up entire cartridge to file" : "Backing up slot " + n + " to file";
    case OPERATION_FLASH_GAME:
        return whole ? "Flashing data from file to entire cartridge"
                     : "Flashing data from file to slot " + n;
    case OPERATION_VERIFY_GAME:
        return whole ? "Comparing cartridge data to file" : "Comparing slot " + n + " data to file";
    case OPERATION_BACKUP_SAVE:
        return whole ? "Backing up save data in entire cartridge to file"
                     : "Backing up save data in slot " + n + " to file";
    case OPERATION_RESTORE_SAVE:
        return whole ? "Restoring save data to entire cartridge"
                     : "Restoring save data to slot " + n;
    default:
        return whole ? "Comparing cartridge save data to file"
                     : "Comparing slot " + n + " data to file";
    }
}

bool is_backup(cartridge_operation op) {
    return op == OPERATION_BACKUP_GAME || op == OPERATION_BACKUP_SAVE;
}
bool is_write(cartridge_operation op) {
    return op == OPERATION_FLASH_GAME || op == OPERATION_RESTORE_SAVE;
}

// The file to read, checked: it exists, is a regular file, opens, and is not empty.
std::unique_ptr<std::ifstream> open_input(const std::string& path, std::uint64_t* size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw cli_error(path + ": Unable to open file (" + std::strerror(errno) + ")");
    if (S_ISDIR(st.st_mode))
        throw cli_error(path + ": Unable to open file (Is a directory)");
    if (!S_ISREG(st.st_mode))
        throw cli_error(path + ": Unable to open file (not a regular file)");
    auto in = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
    if (!in->is_open())
        throw cli_error(path + ": Unable to open file (" + std::strerror(errno) + ")");
    if (st.st_size == 0)
        throw cli_error(path + ": the file is empty");
    *size = static_cast<std::uint64_t>(st.st_size);
    return in;
}

std::unique_ptr<backup_file> open_output(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        throw cli_error(path + ": Unable to open destination file (Is a directory)");
    try {
        return std::make_unique<backup_file>(path);
    } catch (const std::exception& e) {
        throw cli_error(path + ": " + e.what());
    }
}

int stopped(const std::string& what) {
    std::cerr << CLI_PROGRAM_NAME << ": interrupted" << (what.empty() ? "" : "; ") << what << "\n";
    return CLI_EXIT_SIGNAL + cli_stop_signal();
}

} // namespace

int cli_transfer(cli_session& session, const cli_options& options) {
    const cartridge_operation operation = cli_operation_of(options.command);
    if (options.file == "-")
        throw cli_error("'-': standard input and output cannot be used; name a file");
    const unsigned int id = session.choose_device();
    cli_claim claim(session.registry(), id);
    std::unique_ptr<cartridge> cart = cli_load_cartridge(claim);
    const system_type system = cart->system();
    const cartridge_type type = cart->type();

    const std::string refusal = operation_refusal(system, type, operation);
    if (!refusal.empty())
        throw cli_error(one_line(refusal));

    int slot = -1;
    if (options.has_slot) {
        if (type != CARTRIDGE_PELLIX)
            throw cli_error("this cartridge holds one game and has no slots; leave out --slot");
        const unsigned int n = cart->num_slots();
        if (options.slot > n)
            throw cli_error("slot " + std::to_string(options.slot) +
                            " does not exist: the cartridge has " + std::to_string(n) +
                            (n == 1 ? " slot" : " slots"));
        slot = static_cast<int>(options.slot) - 1;
    }

    // A game that spans slots (Neo Geo Pocket flash cartridges).
    if (system == SYSTEM_NEO_GEO_POCKET && slot >= 0 &&
        (operation == OPERATION_BACKUP_GAME || operation == OPERATION_VERIFY_GAME ||
         operation == OPERATION_FLASH_GAME)) {
        const slot_spanning spanning =
            check_slot_spanning(*cart, *session.catalog_for(SYSTEM_NEO_GEO_POCKET), slot);
        if (operation == OPERATION_FLASH_GAME) {
            if (spanning.previous_spills_over &&
                !cli_ask(options, SPANNING_TITLE, spanning_flash_question(spanning)))
                throw cli_error("flash cancelled; nothing was written");
        } else if (spanning.either_spills_over()) {
            if (cli_ask(options, SPANNING_TITLE,
                        operation == OPERATION_BACKUP_GAME ? SPANNING_BACKUP_QUESTION
                                                           : SPANNING_VERIFY_QUESTION))
                slot = -1;
        }
    }

    cli_transfer_target target;
    target.device_id = id;
    target.cart = cart.get();
    target.operation = operation;
    target.file = options.file;

    std::unique_ptr<backup_file> output;
    std::unique_ptr<std::ifstream> input;
    std::uint64_t file_bytes = 0;
    if (is_backup(operation)) {
        output = open_output(options.file);
    } else {
        input = open_input(options.file, &file_bytes);
        if (operation == OPERATION_FLASH_GAME && system == SYSTEM_NEO_GEO_POCKET) {
            switch (check_ngp_flash_fit(*cart, slot, file_bytes)) {
            case NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE:
                throw cli_error(options.file + ": " + NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE_TEXT);
            case NGP_FLASH_LARGER_THAN_SLOT:
                if (!cli_ask(options, NGP_FLASH_TOO_LARGE_TITLE,
                             NGP_FLASH_LARGER_THAN_SLOT_QUESTION))
                    throw cli_error("flash cancelled; nothing was written");
                slot = -1;
                break;
            case NGP_FLASH_SMALLER_THAN_SLOT:
                if (!cli_ask(options, NGP_FLASH_SMALLER_THAN_SLOT_TITLE,
                             NGP_FLASH_SMALLER_THAN_SLOT_QUESTION))
                    throw cli_error("flash cancelled; nothing was written");
                break;
            case NGP_FLASH_FITS:
                break;
            }
        }
    }
    target.slot = slot;
    cli_check_stop();

    cli_progress progress(progress_label(system, operation, slot),
                          cli_progress::display_for(options.quiet, options.progress));
    const bool read_back = is_write(operation) && !options.no_verify;
    bool verifying = false;
    const write_phase_listener phase = [&progress, &verifying](write_phase p) {
        verifying = p == WRITE_PHASE_VERIFYING;
        if (verifying)
            progress.set_label(VERIFYING_LABEL);
    };
    // A backup's checksums are taken of exactly the bytes the file accepted.
    std::unique_ptr<digesting_ostream> dump;
    if (output)
        dump = std::make_unique<digesting_ostream>(output->stream());
    cli_transfer_outcome outcome;
    try {
        switch (operation) {
        case OPERATION_BACKUP_GAME:
            cart->backup_cartridge_game_data(*dump, slot, &progress);
            break;
        case OPERATION_FLASH_GAME:
            restore_game_data_verified(*cart, *input, slot, &progress, read_back, phase);
            break;
        case OPERATION_VERIFY_GAME:
            outcome.equal = cart->compare_cartridge_game_data(*input, slot, &progress);
            break;
        case OPERATION_BACKUP_SAVE:
            cart->backup_cartridge_save_data(*dump, slot, &progress);
            break;
        case OPERATION_RESTORE_SAVE:
            restore_save_data_verified(*cart, *input, slot, &progress, read_back, phase);
            break;
        case OPERATION_VERIFY_SAVE:
            outcome.equal = cart->compare_cartridge_save_data(*input, slot, &progress);
            break;
        }
    } catch (const std::exception& e) {
        progress.finish_line();
        if (output)
            output->discard();
        if (cli_stop_signal() != 0) {
            if (is_write(operation) && !verifying)
                std::cerr << CLI_PROGRAM_NAME << ": " << OPERATION_ABORTED_TEXT << "\n";
            return stopped(is_backup(operation) ? "nothing was written to " + options.file
                           : verifying          ? WRITTEN_NOT_VERIFIED
                                                : "");
        }
        throw cli_error(std::string("error during operation: ") + e.what());
    }
    progress.finish_line();

    if (cli_stop_signal() != 0) {
        if (output)
            output->discard();
        if (is_write(operation)) {
            // Stopped in the read-back, the write itself is whole.
            if (verifying)
                return stopped(WRITTEN_NOT_VERIFIED);
            std::cerr << CLI_PROGRAM_NAME << ": " << OPERATION_ABORTED_TEXT << "\n";
            return stopped("");
        }
        return stopped(is_backup(operation) ? "nothing was written to " + options.file : "");
    }
    if (is_backup(operation)) {
        try {
            dump->flush();
            output->commit();
        } catch (const std::exception& e) {
            throw cli_error(options.file + ": " + e.what());
        }
        outcome.bytes = dump->digest().size;
    } else {
        outcome.bytes = file_bytes;
        outcome.read_back = read_back;
    }
    if (!is_write(operation)) {
        // The checks never undo the operation's result: a list or catalog
        // that fails is told, and the result stands.
        try {
            dump_services& checks = session.dumps();
            switch (operation) {
            case OPERATION_BACKUP_GAME:
                outcome.dump =
                    report_game_backup(*cart, slot, *dump, checks.known_dumps(), &checks.learned());
                break;
            case OPERATION_BACKUP_SAVE:
                outcome.dump = report_save_backup(*dump);
                break;
            case OPERATION_VERIFY_GAME:
                outcome.dump = report_game_verify(*cart, slot, *input, outcome.equal,
                                                  checks.known_dumps(), &checks.learned());
                break;
            default:
                outcome.dump = report_save_verify(*input);
                break;
            }
        } catch (const std::exception& e) {
            if (!options.quiet)
                std::cerr << CLI_PROGRAM_NAME
                          << ": warning: no checksums for this operation: " << e.what() << "\n";
        }
    }
    return cli_report_transfer(options, target, outcome);
}
