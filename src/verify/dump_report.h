#pragma once

#include "base/system_type.h"
#include "cartridges/cartridge_comparison.h"
#include "verify/dump_digest.h"
#include "verify/dump_header.h"
#include "verify/known_good_list.h"

#include <optional>
#include <string>
#include <vector>

class cartridge;
class learned_catalog;

enum dump_kind {
    DUMP_GAME_BACKUP,
    DUMP_GAME_VERIFY, // the file a game comparison read
    DUMP_SAVE_BACKUP,
    DUMP_SAVE_VERIFY, // the file a save comparison read
};

// What gave a game dump's verdict.
enum verdict_basis {
    VERDICT_BY_KNOWN_DUMPS,     // the list of known good dumps knows it
    VERDICT_BY_HEADER_CHECKSUM, // the list does not, the WonderSwan header checksum does
    VERDICT_BY_NEITHER,
};

// What the user is told about a dump after a backup or a comparison: its size
// and checksums and, for game data, whether it is a known good dump, what its
// header says and which of the two gave the verdict; after a comparison,
// where the cartridge differed from the file.
struct dump_report {
    dump_kind kind = DUMP_GAME_BACKUP;
    dump_digest digest;
    // Game data only: whether the list of known dumps could be asked.
    bool list_available = false;
    // The known dump this one is (or, when its size is smaller than the
    // dump's, the one that fills the dump's first bytes).
    std::optional<known_dump> match;
    // A slot (or the whole) of a rewritable flash cartridge rather than a
    // retail cartridge.
    bool flash_cartridge = false;
    // The dump is exactly one slot of a flash cartridge: a game smaller than
    // the slot leaves the slot's unused part in it. Not so for a whole
    // cartridge of several slots, or a dump of a game's own size.
    bool slot_sized = false;
    // The dump is a whole flash cartridge of several slots.
    bool several_slots = false;
    // The game was recorded in the learned catalog by this report; or why it
    // could not be.
    bool learned = false;
    std::string learn_error;
    // Game data: what the dump's own header says.
    header_check header;
    // A comparison: where and by how much the cartridge differed, when the
    // comparison could tell.
    std::optional<data_comparison> difference;
    // The transfer read its blocks until two reads agreed (set by the caller).
    bool read_twice = false;

    bool is_game() const { return kind == DUMP_GAME_BACKUP || kind == DUMP_GAME_VERIFY; }
    bool verified() const { return match.has_value(); }
    // "Verified good dump: <name> (<publisher>, <year>)", or that the list
    // of known dumps has no entry for it (worded so that it cannot be taken
    // for a comparison's verdict); empty for save data.
    std::string verdict() const;
    // Why a game dump may match no known dump (empty when it matched).
    std::vector<std::string> reasons() const;
    verdict_basis basis() const;
    // "Verdict by: the known-good list (<name>)", "Verdict by: the header
    // checksum" or "Verdict by: neither ..."; empty for save data.
    std::string basis_text() const;
    // "First difference: offset 0x… of the file (cartridge address 0x…); N
    // bytes differ", or empty when no difference is known.
    std::string difference_text() const;
    // Every line to show: size, CRC32, SHA-1, verdict, notes and reasons, then
    // the header check, what gave the verdict and where a comparison differed.
    std::vector<std::string> lines() const;
    // One line for a status bar.
    std::string summary() const;
    // The report as one JSON object (compact, UTF-8).
    std::string to_json() const;
};

// After a game backup of a slot (slot -1: the whole cartridge) into a
// digesting stream: checks the whole dump, then its leading parts, against the
// list (which may be null), and teaches the learned catalog (which may be
// null) the game's header key when a retail cartridge, or one slot, holds a
// verified dump. Never throws for a failed lookup or a catalog that cannot be
// written (learn_error says so).
dump_report report_game_backup(const cartridge& cart, int slot, const digesting_ostream& dump,
                               const known_good_list* list, learned_catalog* learned);
dump_report report_game_backup(const cartridge& cart, int slot, const dump_digest& dump,
                               const std::vector<dump_digest>& prefixes,
                               const known_good_list* list, learned_catalog* learned,
                               const header_scanner* header = nullptr);

// After a game comparison: the compared file's report. When the cartridge was
// equal to the file and the file is a verified dump, the learned catalog is
// taught as after a backup. The file is read once more for its checksums and
// left at its start.
dump_report report_game_verify(const cartridge& cart, int slot, std::istream& file, bool equal,
                               const known_good_list* list, learned_catalog* learned);
// The same after compare_game_data_in_full, whose findings the report keeps.
dump_report report_game_verify(const cartridge& cart, int slot, std::istream& file,
                               const data_comparison& comparison, const known_good_list* list,
                               learned_catalog* learned);

// Save data: size and checksums only.
dump_report report_save_backup(const digesting_ostream& dump);
dump_report report_save_verify(std::istream& file);
dump_report report_save_verify(std::istream& file, const data_comparison& comparison);
