#pragma once

// The user's history of cartridge contents: before an operation changes a
// range of a cartridge, a copy of what the range held is kept here, and the
// backups the user makes are recorded (without their bytes). Kept in one
// folder of the user's data folder:
//
//   history.db               the index (SQLite, WAL), and the learned games
//   history/copies/SHA1.gz   each content once, gzip-compressed
//   history/entries/ID.json  each entry's details, written before its row is
//                            marked kept: a damaged index is rebuilt from them
//   history/tmp/             what is being written; renamed into place whole
//   history/tmp/ID.lock      flock: held by the program storing entry ID
//                            while it writes the copy
//   history/lock             flock: shared while a store adds its row and
//                            while it puts its files in place and marks the
//                            row kept; exclusive while deleting, keeping to
//                            the budget, tidying or rebuilding
//   history/open.lock        flock: held while a program opens the database
//
// Several processes (the window and the command line) may use one folder at
// once. A process killed at any point leaves either nothing or a whole entry,
// or what the next open finds and tidies. Errors are std::runtime_error with
// texts that name the file and the reason.

#include "base/cartridge_type.h"
#include "base/system_type.h"
#include "history/content_digest.h"
#include "history/learned_game.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

enum class history_record {
    // A copy of a range of a cartridge, kept before an operation changed it.
    copy,
    // A backup the user made: where it went and how it checked, not its bytes.
    backup,
};

enum class history_kind { game, save };

// What came of the operation that replaced a copy's range. unfinished until
// the caller says otherwise (and for good when the program stopped first).
enum class history_outcome { unfinished, completed, failed, cancelled };

struct history_entry {
    std::int64_t id = 0;
    history_record record = history_record::copy;
    // When the entry was made: milliseconds since 1970-01-01 00:00 UTC.
    std::int64_t time = 0;
    std::string programmer_name;
    std::string programmer_serial;
    system_type system = SYSTEM_UNKNOWN;
    std::optional<cartridge_type> cartridge;
    // The slot (counted from 0), or -1 for the whole cartridge.
    int slot = -1;
    // Where the range starts on the cartridge; content.size is its length.
    std::uint64_t offset = 0;
    history_kind kind = history_kind::game;
    // The game's name where the caller knew it.
    std::string game_name;
    // The bytes: of the copy, or of the backup's file.
    dump_digest content;
    // A copy: the operation that replaced the range ("flash-rom", ...) and
    // what came of it.
    std::string operation;
    history_outcome outcome = history_outcome::unfinished;
    std::string note;
    // A backup: the file it was written to and its verdict, as shown.
    std::string file;
    std::string verdict;
    // A copy: the bytes its compressed file takes on disk (shared by the
    // entries of the same content).
    std::uint64_t stored_bytes = 0;
};

const char* history_kind_name(history_kind kind);          // "game", "save"
const char* history_outcome_name(history_outcome outcome); // "unfinished", "completed", ...
const char* history_record_name(history_record record);    // "copy", "backup"
// "2024-05-01T12:34:56.789Z"
std::string history_time_text(std::int64_t time);

// The points of a store, in order, at which history_store::step_hook is
// called (before the step's action): tests stop the process there or make
// the step fail.
enum class history_step {
    reserve,      // the entry's row is added (not listed until kept)
    write_copy,   // the compressed copy goes to its temporary file
    sync_copy,    // the temporary file is flushed to the disk
    rename_copy,  // the copy takes its name by content
    write_entry,  // the entry's details go to their temporary file
    rename_entry, // the details take their name by id
    commit,       // the row is marked kept: from here the entry is listed
    prune,        // older copies go to keep within the budget
};

class history_store;

// A copy being kept: the bytes are written to stream() as they come (a whole
// cartridge is never held in memory), then commit() makes it an entry.
// Destroyed without commit(), it leaves nothing behind. The store must
// outlive it.
class history_keeper {
public:
    ~history_keeper();
    history_keeper(const history_keeper&) = delete;
    history_keeper& operator=(const history_keeper&) = delete;

    // Throws (the store's clear error) at the first write that fails.
    std::ostream& stream();
    // The entry, complete and synced to the disk; its id. Throws
    // "Unable to keep a copy of the cartridge's contents before writing: ..."
    // when it cannot be, and then leaves nothing behind.
    std::int64_t commit();

private:
    friend class history_store;
    struct state;
    explicit history_keeper(std::unique_ptr<state> s);
    std::unique_ptr<state> d;
};

class history_store {
public:
    static constexpr std::uint64_t DEFAULT_BUDGET = std::uint64_t(2) << 30;
    static constexpr const char* DATABASE_NAME = "history.db";

    // The folder "neotandro" of the user's data folder ($XDG_DATA_HOME when
    // it is an absolute path, else ~/.local/share); empty without a home.
    static std::string default_folder();

    // Opens (and makes) the history in the folder. A damaged database is set
    // aside and rebuilt from the entries' files (warning() says so); what a
    // killed process left half done is tidied. budget: the bytes the copies
    // may take on disk (0: no limit). Throws when the folder or the database
    // cannot be opened or made.
    explicit history_store(const std::string& folder, std::uint64_t budget = DEFAULT_BUDGET);
    ~history_store();
    history_store(const history_store&) = delete;
    history_store& operator=(const history_store&) = delete;

    const std::string& folder() const;
    std::string database_path() const;
    // The folder of the compressed copies (to show the user).
    std::string copies_folder() const;
    // Non-empty when the database was damaged and has been rebuilt, or a
    // tidy or the budget failed.
    std::string warning() const;
    std::uint64_t budget() const;
    void set_budget(std::uint64_t bytes);

    // Keeps a copy: details gives record-independent fields (programmer,
    // system, cartridge, slot, offset, kind, game_name, operation, note); the
    // store fills in id, time, content and stored_bytes. The copy is complete
    // and synced on return; then older copies may go to keep within the
    // budget (never this one). Throws "Unable to keep a copy of the
    // cartridge's contents before writing: <reason>".
    std::unique_ptr<history_keeper> begin_keep(const history_entry& details);
    std::int64_t keep(std::istream& bytes, const history_entry& details);
    std::int64_t keep_file(const std::string& path, const history_entry& details);

    // Records a backup the user made: details.file, content and verdict
    // besides the fields above.
    std::int64_t record_backup(const history_entry& details);

    void set_outcome(std::int64_t id, history_outcome outcome);
    void set_note(std::int64_t id, const std::string& note);

    // Newest first. filter: the entries whose game name, programmer, file or
    // note hold the text (ignoring the case of ASCII letters).
    std::vector<history_entry> list(const std::string& filter = std::string()) const;
    // Throws "There is no entry ID in the history" when there is none.
    history_entry get(std::int64_t id) const;

    // Writes the copy's bytes to path, whole or not at all (a temporary file
    // renamed over it once complete and checked).
    void export_copy(std::int64_t id, const std::string& path) const;
    // The copy's bytes as a stream; a damaged copy shows as a failed stream
    // (bad()) no later than its end (read through the stream: its buffer
    // throws, which istreambuf_iterator passes on): check_copy() first
    // before writing them to a cartridge.
    std::unique_ptr<std::istream> open_copy(std::int64_t id) const;
    // Reads the copy through and checks its size, CRC-32 and SHA-1; throws
    // when the copy is damaged or gone.
    void check_copy(std::int64_t id) const;
    // The file of the copy.
    std::string copy_path(std::int64_t id) const;

    // Deletes the entry; its copy goes when no other entry uses it.
    void remove(std::int64_t id);

    // The bytes the copies take on disk.
    std::uint64_t space_used() const;

    // The learned game catalog (verify/learned_catalog.h keeps its games here).
    std::vector<learned_game> learned_games() const;
    std::optional<learned_game> find_learned_game(system_type system, std::uint64_t key) const;
    std::size_t learned_game_count() const;
    // Adds or replaces the game under its key. Throws "Unable to write the
    // learned game catalog <database>: <reason>".
    void learn_game(const learned_game& game);
    // Adds the games when the catalog holds none yet (one transaction, so
    // that two programs starting together import once); true when it did.
    bool import_learned_games(const std::vector<learned_game>& games);

    // Called at each step of a store, before its action. A test stops the
    // process there, or throws to make the step fail.
    std::function<void(history_step)> step_hook;

private:
    friend class history_keeper;
    struct impl;
    std::unique_ptr<impl> d;
};
