#pragma once

#include "base/system_type.h"
#include "cartridges/operation_rules.h"
#include "operations/operation_frontend.h"
#include "verify/dump_report.h"

#include <cstdint>
#include <optional>
#include <string>

class cartridge;
class dump_services;
class game_catalog;

// Where an operation finds what it may need besides the cartridge, asked only
// when it is needed (so that a front end may open it on first use).
class operation_resources {
public:
    virtual ~operation_resources() = default;
    // The catalog that names a system's games (for the question about a game
    // that spans slots); null: the question is not asked.
    virtual game_catalog* games(system_type system) = 0;
    // The list of known dumps and the learned catalog for the dump report;
    // null: the report has neither.
    virtual dump_services* dumps() = 0;
};

// One of the twelve operations (six on each system) as the user asked for it.
struct operation_request {
    cartridge_operation operation = OPERATION_BACKUP_GAME;
    // The slot, counted from 0; -1: the whole cartridge.
    int slot = -1;
    // The file to back up to or to read (UTF-8); empty: the front end chooses.
    std::string file;
    // A flash or a save restore reads back what it wrote and compares.
    bool verify_after_writing = true;
    // A backup reads every block until two reads agree (and fails where they
    // never do); a comparison, and a write's read-back, read a block that
    // differs again before they call it different.
    bool read_twice = false;
    // A slot named for a cartridge that holds one game (a retail cartridge)
    // is refused; otherwise it names one of its chips.
    bool refuse_slot_of_one_game = false;
    // The catalogs and dump checks; null: no question about a game that spans
    // slots, and a dump report without a list or learning.
    operation_resources* resources = nullptr;
};

enum operation_result {
    // Done, whatever a comparison found.
    OPERATION_COMPLETED,
    // The user answered a question "no" or "cancel", or chose no file:
    // nothing was touched.
    OPERATION_DECLINED,
    // Refused by a rule or an input check: nothing was touched.
    OPERATION_REFUSED,
    // Stopped part way by the progress' cancellation.
    OPERATION_CANCELLED,
    // Ended by an error.
    OPERATION_FAILED,
};

// Which rule or check refused an operation.
enum refusal_reason {
    REFUSAL_NONE,
    // Not offered on a cartridge of this system and type.
    REFUSAL_CARTRIDGE_TYPE,
    // A slot the cartridge does not have.
    REFUSAL_NO_SUCH_SLOT,
    // A slot of a cartridge that holds one game and has no slots (when the
    // request says so).
    REFUSAL_NO_SLOTS,
    // The file to read cannot be opened, is a directory or no regular file.
    REFUSAL_INPUT_UNREADABLE,
    // The file to read is empty.
    REFUSAL_INPUT_EMPTY,
    // The backup's file cannot be written where it is.
    REFUSAL_OUTPUT_UNWRITABLE,
    // A Neo Geo Pocket ROM file larger than the whole cartridge.
    REFUSAL_FILE_TOO_LARGE,
};

// How an operation ended: what was done and what the user is told.
struct operation_outcome {
    operation_result result = OPERATION_FAILED;
    cartridge_operation operation = OPERATION_BACKUP_GAME;
    // The slot finally worked on (-1: the whole cartridge), after the
    // questions that may widen it.
    int slot = -1;
    // The file worked with; empty when none was chosen.
    std::string file;
    // Bytes written to the file by a backup, or read from it by the others.
    std::uint64_t bytes = 0;
    // What the transfer moved, as its progress reported it, also when it was
    // cancelled or failed part way: bytes written to the cartridge (a flash,
    // a save restore), and bytes read from it (a backup, a comparison, a
    // write's read-back; a block read again counts again).
    std::uint64_t written = 0;
    std::uint64_t read = 0;
    // Whether the transfer began (the cartridge may have been touched), and
    // how long it took from its start to its end, in seconds: without the
    // questions and the file dialog before it.
    bool transfer_started = false;
    double transfer_seconds = 0;
    // A completed comparison: whether cartridge and file are the same.
    bool equal = false;
    // A completed comparison, read to the end of the file: where cartridge
    // and file first differ and in how many bytes (the report has it too).
    std::optional<data_comparison> comparison;
    // A completed write was read back and found to hold the file.
    bool read_back = false;
    // A write was stopped part way: the cartridge may be unplayable.
    bool write_stopped = false;
    // A write was stopped in its read-back: it is whole, but not verified.
    bool read_back_stopped = false;
    // A completed backup or comparison: the dump's (or the compared file's)
    // size, checksums and verdict; report_error says why there is none.
    std::optional<dump_report> report;
    std::string report_error;

    refusal_reason refusal = REFUSAL_NONE;
    // A refusal's or failure's text as a dialog shows it (a failure: the
    // error's own text).
    std::string error;
    // The same in one line naming the file where one is concerned, for a
    // terminal or a log; also why a declined flash wrote nothing.
    std::string error_line;
};

// Runs an operation on an initialised cartridge, end to end: the refusals of
// the cartridge type, the slot checks, the question about a game that spans
// slots, the file (chosen by the front end when the request names none), the
// checks of the file before the cartridge is touched, the Neo Geo Pocket size
// questions, the transfer under the front end's progress, the read-back of a
// write, the backup's file put in place only when complete (else the earlier
// file is left as it was), and the dump report. Never throws for what the
// operation meets. An exception of the front end, or of the resources' games(),
// passes on before anything is written; one of dumps() is the report_error.
operation_outcome run_operation(cartridge& cart, const operation_request& request,
                                operation_frontend& frontend);

// The label of an operation's progress, the same in every front end.
std::string operation_progress_label(system_type system, cartridge_operation operation, int slot);
// The label of a write's read-back.
extern const char* const READ_BACK_LABEL;
// The verdicts of a comparison.
extern const char* const CARTRIDGE_MATCHES_TEXT;
extern const char* const CARTRIDGE_DIFFERS_TEXT;

bool is_backup_operation(cartridge_operation operation);
bool is_write_operation(cartridge_operation operation);
bool is_comparison_operation(cartridge_operation operation);
