/*
 * Builds the dump_report shown after a backup or comparison, and renders it as lines, a status-bar
 * summary or JSON. The report_* builders fill in the digest, the header check and the flash and
 * slot flags. They then look up the whole dump, followed by its leading parts largest first, and
 * teach the learned catalog only once a match exists. Cartridge queries, list lookups and catalog
 * writes all catch std::exception, so a report is always produced. The rendering methods only read
 * fields.
 */
#include "verify/dump_report.h"

#include "cartridges/cartridge.h"
#include "verify/learned_catalog.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>

using json = nlohmann::json;

namespace {

// 2,097,152
std::string grouped(std::uint64_t n) {
    std::string digits = std::to_string(n);
    // Inserts commas from the right so earlier positions stay valid. For 2097152, a comma goes at
    // 4 ("2097,152") and then at 1 ("2,097,152"). Three digits or fewer get none.
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    return digits;
}

// "512 KiB", "2 MiB", or nothing for an uneven size.
std::string binary_size(std::uint64_t n) {
    if (n >= 0x100000 && n % 0x100000 == 0)
        return std::to_string(n / 0x100000) + " MiB";
    if (n >= 0x400 && n % 0x400 == 0)
        return std::to_string(n / 0x400) + " KiB";
    return std::string();
}

std::string size_text(std::uint64_t n) {
    // For 0x80000 this gives "524,288 bytes (512 KiB)", and for 1 it gives "1 byte".
    std::string text = grouped(n) + (n == 1 ? " byte" : " bytes");
    const std::string b = binary_size(n);
    if (!b.empty())
        text += " (" + b + ")";
    return text;
}

std::string dump_name(const known_dump& d) {
    std::string details = d.publisher;
    // The comma appears only when a publisher precedes the year, and the parentheses only when
    // either is present.
    if (!d.year.empty())
        details += (details.empty() ? "" : ", ") + d.year;
    return d.name + (details.empty() ? "" : " (" + details + ")");
}

bool is_flash(const cartridge& cart) {
    try {
        // Any type other than CARTRIDGE_OFFICIAL counts as flash. A cartridge whose type() throws
        // is treated as retail.
        return cart.type() != CARTRIDGE_OFFICIAL;
    } catch (const std::exception&) {
        return false;
    }
}

// Whether the dump covers exactly one slot of a flash cartridge (slot -1: the
// whole cartridge, which is one slot only on a cartridge of one).
bool is_slot_sized(const cartridge& cart, int slot, std::uint64_t size) {
    try {
        // Slot -1 on a single-slot cartridge is measured as slot 0.
        if (slot < 0 && cart.num_slots() != 1)
            return false;
        return cart.slot_size(slot < 0 ? 0 : slot) == size;
    } catch (const std::exception&) {
        return false;
    }
}

// A retail cartridge holds one game; a flash cartridge's slot (or its only
// slot) holds one too. A whole flash cartridge of several slots does not.
bool holds_one_game(const cartridge& cart, int slot) {
    try {
        // If a query throws, the answer is false, so the header is reported as several slots and
        // nothing is learned.
        return cart.type() == CARTRIDGE_OFFICIAL || slot >= 0 || cart.num_slots() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<known_dump> find_quietly(const known_good_list* list, const dump_digest& d,
                                       system_type system) {
    // An empty dump is never looked up, and a throwing lookup counts as no match.
    if (!list || d.size == 0)
        return std::nullopt;
    try {
        return list->find(d, system);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void check_against_list(dump_report& r, const std::vector<dump_digest>& prefixes,
                        const known_good_list* list, system_type system) {
    // The list counts as available whenever it exists, even if every lookup throws.
    r.list_available = list != nullptr;
    r.match = find_quietly(list, r.digest, system);
    // A game smaller than its slot fills the slot's first bytes: the largest
    // known leading part names it.
    for (auto p = prefixes.rbegin(); !r.match && p != prefixes.rend(); ++p)
        if (p->size < r.digest.size)
            r.match = find_quietly(list, *p, system);
}

void learn(dump_report& r, const cartridge& cart, int slot, learned_catalog* learned) {
    // Learning needs a match and a dump of exactly one game. Without a catalog key of that
    // cartridge and slot, nothing is learned.
    if (!learned || !r.match || !holds_one_game(cart, slot))
        return;
    const std::optional<std::uint64_t> key = game_catalog_key_of(cart, slot);
    if (!key)
        return;
    learned_game game;
    game.system = cart.system();
    game.key = *key;
    game.name = r.match->name;
    game.publisher = r.match->publisher;
    // The known size is narrowed to 32 bits for the catalog.
    game.num_bytes = static_cast<std::uint32_t>(r.match->size);
    // Eight lowercase hex digits plus the terminating null.
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned int>(r.match->crc32));
    game.crc32 = crc;
    game.sha1 = r.match->sha1;
    try {
        learned->learn(game);
        r.learned = true;
    } catch (const std::exception& e) {
        r.learn_error = e.what();
    }
}

std::string hex_address(std::uint64_t a) {
    char text[32];
    // Pads to at least six hex digits, so 0x1F0 gives "0x0001F0".
    std::snprintf(text, sizeof text, "0x%06llX", static_cast<unsigned long long>(a));
    return text;
}

// The header check of a game dump; a dump of several slots has no one header.
header_check check_game_header(const cartridge& cart, int slot, const header_scanner& scanner) {
    // A whole cartridge of several slots gets this verdict even when every byte is the same.
    if (!holds_one_game(cart, slot)) {
        header_check several;
        several.verdict = HEADER_SEVERAL_SLOTS;
        return several;
    }
    return scanner.check(cart.system());
}

json header_json(const header_check& h) {
    json o = json::object();
    o["check"] = h.name();
    o["text"] = h.text();
    // Checksum fields appear only for a checksum verdict, and fill only for a filled dump.
    if (h.is_checksum()) {
        o["stored"] = static_cast<int>(h.stored);
        o["computed"] = static_cast<int>(h.computed);
        o["game_offset"] = h.game_offset;
        o["game_size"] = h.game_size;
    }
    if (h.verdict == HEADER_FILLED)
        o["fill"] = static_cast<int>(h.fill);
    return o;
}

json difference_json(const data_comparison& d) {
    json o = json::object();
    o["file_too_large"] = d.file_too_large;
    // A file that was too large was not compared, so it has no offsets or counts.
    if (!d.file_too_large) {
        o["first_offset"] = d.first_file_offset;
        o["first_address"] = d.first_address;
        o["differing_bytes"] = d.differing_bytes;
        o["complete"] = d.complete;
    }
    return o;
}

const char* basis_name(verdict_basis b) {
    switch (b) {
    case VERDICT_BY_KNOWN_DUMPS:
        return "known-good list";
    case VERDICT_BY_HEADER_CHECKSUM:
        return "header checksum";
    case VERDICT_BY_NEITHER:
        return "neither";
    }
    return "";
}

const char* kind_name(dump_kind k) {
    switch (k) {
    case DUMP_GAME_BACKUP:
        return "game backup";
    case DUMP_GAME_VERIFY:
        return "game verify";
    case DUMP_SAVE_BACKUP:
        return "save backup";
    case DUMP_SAVE_VERIFY:
        return "save verify";
    }
    return "";
}

} // namespace

std::string dump_report::verdict() const {
    // Checked in order: match, then list availability, then wording by kind.
    if (!is_game())
        return std::string();
    if (match)
        return "Verified good dump: " + dump_name(*match);
    if (!list_available)
        return "The list of known dumps is not available; the dump could not be checked.";
    if (kind == DUMP_GAME_VERIFY)
        return "Known-good list: no entry for this file.";
    return "Known-good list: no entry for this dump.";
}

std::vector<std::string> dump_report::reasons() const {
    std::vector<std::string> r;
    // Reasons are given only for a game that was looked up and missed.
    if (!is_game() || match || !list_available)
        return r;
    // A slot-sized dump is already known to be flash, so the second branch covers whole flash
    // cartridges and dumps not of slot size. There the revision line ends with ";" only when the
    // several-slots line follows.
    if (flash_cartridge && slot_sized) {
        r.push_back("Likely reasons for a slot of a flash cartridge:");
        r.push_back("- homebrew, or a game that is not in the list;");
        r.push_back("- a game in a slot larger than itself (the slot's unused part is in the "
                    "dump);");
        r.push_back("- a different revision of the game (another version, a translation or a "
                    "patch).");
    } else if (flash_cartridge) {
        r.push_back("Likely reasons for a game of a flash cartridge:");
        r.push_back("- homebrew, or a game that is not in the list;");
        r.push_back(std::string("- a different revision of the game (another version, a "
                                "translation or a patch)") +
                    (several_slots ? ";" : "."));
        if (several_slots)
            r.push_back("- several games in one dump (the entire cartridge rather than one "
                        "slot).");
    } else {
        r.push_back("It may be a revision or a game that is not in the list, or a bad read: "
                    "clean the cartridge's contacts and back it up again.");
    }
    return r;
}

verdict_basis dump_report::basis() const {
    // A match outranks the header. A wrong checksum still counts as a header-checksum basis.
    if (match)
        return VERDICT_BY_KNOWN_DUMPS;
    if (header.is_checksum())
        return VERDICT_BY_HEADER_CHECKSUM;
    return VERDICT_BY_NEITHER;
}

std::string dump_report::basis_text() const {
    if (!is_game())
        return std::string();
    switch (basis()) {
    case VERDICT_BY_KNOWN_DUMPS:
        return "Verdict by: the known-good list (" + dump_name(*match) + ")";
    case VERDICT_BY_HEADER_CHECKSUM:
        return "Verdict by: the header checksum";
    case VERDICT_BY_NEITHER:
        // Falls through to the sentence below.
        break;
    }
    return "Verdict by: neither the known-good list nor a header checksum";
}

std::string dump_report::difference_text() const {
    // Nothing is shown without a comparison or when it found the file equal.
    if (!difference || difference->equal)
        return std::string();
    const data_comparison& d = *difference;
    if (d.file_too_large)
        return "The file is larger than what it was compared with; nothing was compared";
    std::string text =
        "First difference: offset " + hex_address(d.first_file_offset) + " of the file";
    // The cartridge address is shown only when it differs from the file offset.
    if (d.first_address != d.first_file_offset)
        text += " (cartridge address " + hex_address(d.first_address) + ")";
    text += "; " + (d.complete ? std::string() : std::string("at least ")) +
            grouped(d.differing_bytes) +
            (d.differing_bytes == 1 ? " byte differs" : " bytes differ");
    if (!d.complete)
        text += " (the comparison stopped before the end of the file)";
    return text;
}

std::vector<std::string> dump_report::lines() const {
    std::vector<std::string> l;
    l.push_back("Size: " + size_text(digest.size));
    l.push_back("CRC32: " + digest.crc32_text());
    l.push_back("SHA-1: " + digest.sha1);
    if (!difference_text().empty())
        l.push_back(difference_text());
    // Backups reread every block until two reads agree, while verifies reread only blocks that
    // differed.
    if (read_twice)
        l.push_back(kind == DUMP_GAME_BACKUP || kind == DUMP_SAVE_BACKUP
                        ? "Read twice: every block was read until two reads agreed."
                        : "Read twice: every block that differed was read again.");
    if (!is_game())
        return l;
    l.push_back(verdict());
    // A match smaller than the dump was found through a leading part.
    if (match && match->size < digest.size)
        l.push_back("The game fills the first " + size_text(match->size) + " of the dump; the " +
                    "rest is unused space of its slot.");
    if (learned)
        l.push_back("The game has been added to the learned catalog.");
    if (!learn_error.empty())
        l.push_back("The game could not be added to the learned catalog: " + learn_error);
    for (const std::string& reason : reasons())
        l.push_back(reason);
    if (!header.text().empty())
        l.push_back(header.text());
    l.push_back(basis_text());
    return l;
}

// Built from the inside out: the difference and the header text are prepended, then the verdict
// goes in front and the basis at the end.
std::string dump_report::summary() const {
    std::string text =
        size_text(digest.size) + ", CRC32 " + digest.crc32_text() + ", SHA-1 " + digest.sha1;
    if (!difference_text().empty())
        text = difference_text() + ". " + text;
    if (is_game() && !header.text().empty())
        text = header.text() + ". " + text;
    if (is_game())
        text = verdict() + " " + text + ". " + basis_text();
    return text;
}

std::string dump_report::to_json() const {
    json o = json::object();
    o["kind"] = kind_name(kind);
    o["size"] = digest.size;
    o["crc32"] = digest.crc32_text();
    o["sha1"] = digest.sha1;
    // Game-only keys. Save reports carry only size, checksums, difference and read_twice.
    if (is_game()) {
        o["checked"] = list_available;
        o["verified"] = verified();
        o["message"] = verdict();
        if (match) {
            o["known_dump"] = json{{"name", match->name}, {"publisher", match->publisher},
                                   {"year", match->year}, {"serial", match->serial},
                                   {"size", match->size}, {"list", match->list}};
        }
        o["reasons"] = reasons();
        o["learned"] = learned;
        if (!learn_error.empty())
            o["learn_error"] = learn_error;
        o["header"] = header_json(header);
        o["verdict_by"] = basis_name(basis());
    }
    if (difference && !difference->equal)
        o["difference"] = difference_json(*difference);
    o["read_twice"] = read_twice;
    // Compact, members in the order of their names; bytes that are not UTF-8
    // (a name from a damaged list, say) become U+FFFD.
    return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

dump_report report_game_backup(const cartridge& cart, int slot, const digesting_ostream& dump,
                               const known_good_list* list, learned_catalog* learned) {
    // Takes the digest, leading parts and header scanner that the stream gathered while the backup
    // was written.
    return report_game_backup(cart, slot, dump.digest(), dump.prefix_digests(), list, learned,
                              &dump.header());
}

dump_report report_game_backup(const cartridge& cart, int slot, const dump_digest& dump,
                               const std::vector<dump_digest>& prefixes,
                               const known_good_list* list, learned_catalog* learned,
                               const header_scanner* header) {
    dump_report r;
    r.kind = DUMP_GAME_BACKUP;
    r.digest = dump;
    // Without a scanner, the header stays not checked.
    if (header)
        r.header = check_game_header(cart, slot, *header);
    r.flash_cartridge = is_flash(cart);
    r.slot_sized = r.flash_cartridge && is_slot_sized(cart, slot, dump.size);
    r.several_slots = r.flash_cartridge && !holds_one_game(cart, slot);
    // The lookup must come before learn, which needs the match.
    check_against_list(r, prefixes, list, cart.system());
    learn(r, cart, slot, learned);
    return r;
}

dump_report report_game_verify(const cartridge& cart, int slot, std::istream& file, bool equal,
                               const known_good_list* list, learned_catalog* learned) {
    dump_report r;
    r.kind = DUMP_GAME_VERIFY;
    std::vector<dump_digest> prefixes;
    header_scanner header;
    // Reads the file once more for its checksums, leading parts and header. digest_stream leaves
    // it at its start.
    r.digest = digest_stream(file, default_prefix_sizes(), &prefixes, &header);
    r.header = check_game_header(cart, slot, header);
    r.flash_cartridge = is_flash(cart);
    r.slot_sized = r.flash_cartridge && is_slot_sized(cart, slot, r.digest.size);
    r.several_slots = r.flash_cartridge && !holds_one_game(cart, slot);
    check_against_list(r, prefixes, list, cart.system());
    // The catalog is taught only when the cartridge was equal to this file.
    if (equal)
        learn(r, cart, slot, learned);
    return r;
}

// Save data gets no header check, list lookup or learning.
dump_report report_save_backup(const digesting_ostream& dump) {
    dump_report r;
    r.kind = DUMP_SAVE_BACKUP;
    r.digest = dump.digest();
    return r;
}

dump_report report_game_verify(const cartridge& cart, int slot, std::istream& file,
                               const data_comparison& comparison, const known_good_list* list,
                               learned_catalog* learned) {
    // The comparison's equal flag decides learning, and its findings are kept for difference_text
    // and JSON.
    dump_report r = report_game_verify(cart, slot, file, comparison.equal, list, learned);
    r.difference = comparison;
    return r;
}

dump_report report_save_verify(std::istream& file) {
    dump_report r;
    r.kind = DUMP_SAVE_VERIFY;
    r.digest = digest_stream(file);
    return r;
}

dump_report report_save_verify(std::istream& file, const data_comparison& comparison) {
    dump_report r = report_save_verify(file);
    r.difference = comparison;
    return r;
}
