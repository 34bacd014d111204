/*
 * Keeps a history of cartridge contents in a data folder: gzip copies named by their SHA-1 under
 * history/copies, one JSON file of details per entry under history/entries, and an SQLite database
 * indexing both. A row moves from storing to kept, or from kept to deleting, so a process killed
 * half way leaves marks that the next opening completes or undoes. A per-store lock file tells a
 * live store from a dead one. A folder-wide flock is held shared by stores and edits and
 * exclusively by deletes, pruning and tidying, while an in-process mutex guards the connection. A
 * damaged or lost database is rebuilt from the entries' files.
 */
#include "history/history_store.h"

#include "history/compressed_file.h"

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Prefix of every error thrown while keeping a copy; the reason follows it.
const char* const KEEP_FAILED =
    "Unable to keep a copy of the cartridge's contents before writing: ";
// entry_of rejects any file whose format text or version differs from these.
const char* const ENTRY_FORMAT = "neotandro history entry";
const int ENTRY_VERSION = 1;
// Stored as the database's user_version. A lower value means the tables are made; a higher one
// refuses the database.
const int SCHEMA_VERSION = 1;
// Another program may hold the database for a moment (a store's commit, a
// checkpoint): wait that long before giving up.
const int BUSY_MILLISECONDS = 10000;
// An entry's details are small; a file far larger is not one.
constexpr std::uintmax_t MAX_ENTRY_FILE_BYTES = 1024 * 1024;

std::string reason(int error) {
    return std::strerror(error);
}

// --- Texts ------------------------------------------------------------------

// The text with every byte sequence that is not UTF-8 replaced by U+FFFD, so
// that the database, the entries' files and JSON output agree.
std::string utf8_clean(const std::string& text) {
    // Reads each lead byte's length (2, 3 or 4) and requires every continuation byte to be
    // 10xxxxxx. The code point must not be overlong (at least min), must stay within U+10FFFF and
    // must not be a surrogate. A failed sequence emits one U+FFFD and advances a single byte. So
    // the overlong pair C0 80 becomes two replacement characters, and the bytes after a bad lead
    // are judged again on their own.
    std::string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        std::size_t length = 0;
        std::uint32_t min = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        }
        // A stray continuation byte or a lead such as 0xF8 leaves length at 0 and fails here, as
        // does a sequence cut off by the end of the text.
        bool ok = length > 0 && i + length <= n;
        for (std::size_t k = 1; ok && k < length; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            code = code << 6 | (s[i + k] & 0x3F);
        }
        ok = ok && code >= min && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (ok) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// Unknown systems become the empty text, which system_of reads back as SYSTEM_UNKNOWN.
const char* system_text(system_type s) {
    switch (s) {
    case SYSTEM_NEO_GEO_POCKET:
        return "ngp";
    case SYSTEM_WONDERSWAN:
        return "ws";
    default:
        return "";
    }
}

system_type system_of(const std::string& text) {
    if (text == "ngp")
        return SYSTEM_NEO_GEO_POCKET;
    if (text == "ws")
        return SYSTEM_WONDERSWAN;
    return SYSTEM_UNKNOWN;
}

// No cartridge type is written as the empty text, and cartridge_of turns any unknown text back
// into nothing, so the optional survives a round trip.
const char* cartridge_text(const std::optional<cartridge_type>& c) {
    if (!c)
        return "";
    switch (*c) {
    case CARTRIDGE_OFFICIAL:
        return "official";
    case CARTRIDGE_PELLIX:
        return "pellix";
    }
    return "";
}

std::optional<cartridge_type> cartridge_of(const std::string& text) {
    if (text == "official")
        return CARTRIDGE_OFFICIAL;
    if (text == "pellix")
        return CARTRIDGE_PELLIX;
    return std::nullopt;
}

// These parsers compare against the same name functions used for writing. Any other text returns
// false and leaves the output untouched.
bool kind_of(const std::string& text, history_kind& kind) {
    for (history_kind k : {history_kind::game, history_kind::save})
        if (text == history_kind_name(k)) {
            kind = k;
            return true;
        }
    return false;
}

bool outcome_of(const std::string& text, history_outcome& outcome) {
    for (history_outcome o : {history_outcome::unfinished, history_outcome::completed,
                              history_outcome::failed, history_outcome::cancelled})
        if (text == history_outcome_name(o)) {
            outcome = o;
            return true;
        }
    return false;
}

bool record_of(const std::string& text, history_record& record) {
    for (history_record r : {history_record::copy, history_record::backup})
        if (text == history_record_name(r)) {
            record = r;
            return true;
        }
    return false;
}

// %n must equal the text's length, so any trailing character fails. The fields are taken as UTC
// through timegm, and milli is added to seconds times 1000, the inverse of history_time_text.
bool parse_time_text(const std::string& text, std::int64_t& time) {
    int year, month, day, hour, minute, second, milli, used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &year, &month, &day, &hour,
                    &minute, &second, &milli, &used) != 7 ||
        static_cast<std::size_t>(used) != text.size())
        return false;
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const time_t seconds = timegm(&t);
    if (seconds == static_cast<time_t>(-1))
        return false;
    time = static_cast<std::int64_t>(seconds) * 1000 + milli;
    return true;
}

// Milliseconds since the Unix epoch by the wall clock, the unit of the time_ms column.
std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The fields a caller gives, as the store keeps them.
history_entry cleaned(const history_entry& e) {
    // Every text field is made valid UTF-8 before it reaches the database or a JSON file, so both
    // hold the same bytes. Slot -1 is the whole cartridge; anything lower throws invalid_argument.
    history_entry c = e;
    for (std::string* s : {&c.programmer_name, &c.programmer_serial, &c.game_name, &c.operation,
                           &c.note, &c.file, &c.verdict})
        *s = utf8_clean(*s);
    if (c.slot < -1)
        throw std::invalid_argument("A slot is -1 (the whole cartridge) or counted from 0");
    return c;
}

// --- Entries' files ---------------------------------------------------------

json json_of(const history_entry& e) {
    // The member names here are the ones entry_of requires, so adding a field to one needs the
    // other. size and offset go out as unsigned numbers, which size_member insists on. crc32 is
    // written in its eight-digit text form.
    return json{{"format", ENTRY_FORMAT},
                {"version", ENTRY_VERSION},
                {"id", e.id},
                {"record", history_record_name(e.record)},
                {"time", history_time_text(e.time)},
                {"programmer", e.programmer_name},
                {"serial", e.programmer_serial},
                {"system", system_text(e.system)},
                {"cartridge", cartridge_text(e.cartridge)},
                {"slot", e.slot},
                {"offset", e.offset},
                {"kind", history_kind_name(e.kind)},
                {"game", e.game_name},
                {"size", e.content.size},
                {"crc32", e.content.crc32_text()},
                {"sha1", e.content.sha1},
                {"operation", e.operation},
                {"outcome", history_outcome_name(e.outcome)},
                {"note", e.note},
                {"file", e.file},
                {"verdict", e.verdict}};
}

// A missing or non-string member throws, and read_entry_file turns that into "no entry".
std::string text_member(const json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_string())
        throw std::runtime_error(std::string("no text \"") + name + "\"");
    return it->get<std::string>();
}

// Accepts signed or unsigned JSON integers, but rejects an unsigned value above INT64_MAX that
// get<int64_t> could not hold.
std::int64_t integer_member(const json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<std::uint64_t>() >
             static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
        throw std::runtime_error(std::string("no whole number \"") + name + "\"");
    return it->get<std::int64_t>();
}

std::uint64_t size_member(const json& o, const char* name) {
    const auto it = o.find(name);
    if (it == o.end() || !it->is_number_unsigned())
        throw std::runtime_error(std::string("no size \"") + name + "\"");
    return it->get<std::uint64_t>();
}

// Throws on anything that is not an entry's file of this version.
history_entry entry_of(const json& o) {
    // Any of these throws: a wrong format or version, unknown record, kind or outcome names, a
    // time or CRC not in its text form, a slot outside -1..INT_MAX, or a non-positive id. So does
    // a copy whose sha1 is not 40 lower-case hex digits. Unknown system or cartridge texts are
    // accepted as unknown or nothing. A backup needs no valid sha1, since it names no copy.
    if (!o.is_object() || text_member(o, "format") != ENTRY_FORMAT ||
        integer_member(o, "version") != ENTRY_VERSION)
        throw std::runtime_error("not a history entry of this version");
    history_entry e;
    e.id = integer_member(o, "id");
    if (!record_of(text_member(o, "record"), e.record) ||
        !parse_time_text(text_member(o, "time"), e.time) ||
        !kind_of(text_member(o, "kind"), e.kind) ||
        !outcome_of(text_member(o, "outcome"), e.outcome) ||
        !parse_crc32_text(text_member(o, "crc32"), e.content.crc32))
        throw std::runtime_error("malformed entry");
    e.programmer_name = text_member(o, "programmer");
    e.programmer_serial = text_member(o, "serial");
    e.system = system_of(text_member(o, "system"));
    e.cartridge = cartridge_of(text_member(o, "cartridge"));
    const std::int64_t slot = integer_member(o, "slot");
    if (slot < -1 || slot > std::numeric_limits<int>::max())
        throw std::runtime_error("malformed slot");
    e.slot = static_cast<int>(slot);
    e.offset = size_member(o, "offset");
    e.game_name = text_member(o, "game");
    e.content.size = size_member(o, "size");
    e.content.sha1 = text_member(o, "sha1");
    e.operation = text_member(o, "operation");
    e.note = text_member(o, "note");
    e.file = text_member(o, "file");
    e.verdict = text_member(o, "verdict");
    if (e.id <= 0 || (e.record == history_record::copy && !is_sha1_text(e.content.sha1)))
        throw std::runtime_error("malformed entry");
    return e;
}

// The entry of the file; nothing when there is none or it is not one.
std::optional<history_entry> read_entry_file(const std::string& path) {
    // Anything other than a regular file of at most MAX_ENTRY_FILE_BYTES is skipped before
    // reading. The JSON is parsed without exceptions (is_discarded marks failure) and validation
    // errors are caught. So any unreadable, malformed or foreign file gives nullopt instead of
    // throwing.
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > MAX_ENTRY_FILE_BYTES || ec)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        return std::nullopt;
    const json o = json::parse(bytes, nullptr, false);
    if (o.is_discarded())
        return std::nullopt;
    try {
        return entry_of(o);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// --- Files ------------------------------------------------------------------

class unique_fd {
public:
    // Owns one descriptor and closes it on destruction or reset. release hands it over without
    // closing it.
    explicit unique_fd(int fd = -1) : fd(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd; }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
    void reset(int f = -1) {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
    // Closes now, reporting a failure (some file systems report a lost write
    // only here).
    bool close() {
        // A descriptor that is already gone counts as a successful close.
        const int f = fd;
        fd = -1;
        return f < 0 || ::close(f) == 0;
    }

private:
    int fd;
};

// Retries short writes and EINTR until every byte is written. A zero-byte write throws instead of
// looping forever.
void write_all(int fd, const std::string& bytes, const std::string& path) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::runtime_error("unable to write " + path + " (" + reason(errno) + ")");
        if (n == 0)
            throw std::runtime_error("unable to write " + path + " (nothing was written)");
        done += static_cast<std::size_t>(n);
    }
}

// fsync puts the data on the disk before a rename makes the file visible under its final name.
void sync_file(int fd, const std::string& path) {
    if (::fsync(fd) != 0)
        throw std::runtime_error("unable to write " + path + " to the disk (" + reason(errno) +
                                 ")");
}

// Makes the names a folder holds (a rename into it) last on the disk.
void sync_folder(const std::string& path) {
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0)
        throw std::runtime_error("unable to write the folder " + path + " to the disk (" +
                                 reason(errno) + ")");
}

// std::rename replaces a file already at the target name.
void rename_file(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("unable to rename " + from + " to " + to + " (" + reason(errno) +
                                 ")");
}

// Uses lstat, so a dangling link still counts as existing.
bool file_exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Creates missing parents as well. An existing non-folder at the path throws "it is not a folder".
void make_folder(const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path, ec))
        throw std::runtime_error("unable to make the folder " + path + " (" +
                                 (ec ? ec.message() : std::string("it is not a folder")) + ")");
}

// Every name but . and .., sorted. A folder that cannot be opened gives an empty set.
std::set<std::string> names_in(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.insert(name);
        }
        ::closedir(d);
    }
    return names;
}

// A name no other writer takes: this process's id and a count.
std::string unique_suffix() {
    // The count is atomic, so two threads of one process never share a suffix, and the pid
    // separates processes, as in "4321-7".
    static std::atomic<unsigned> count{0};
    return std::to_string(::getpid()) + "-" + std::to_string(++count);
}

// The file a link (or a chain of them) names: writing through a link the
// user made keeps the link.
fs::path link_target(fs::path p) {
    // Follows at most 128 links and resolves a relative target against the link's own folder: a
    // link a/b pointing to c leads to a/c. If a link cannot be read, the last path reached is
    // returned.
    std::error_code ec;
    for (int depth = 0; depth < 128; ++depth) {
        if (!fs::is_symlink(fs::symlink_status(p, ec)))
            return p;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec)
            return p;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p;
}

// Renames without replacing a file that took the new name meanwhile.
bool rename_no_replace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes renameat2 fail when the target exists. Only when the kernel or file
    // system lacks it (EINVAL, ENOSYS) does this check for the target and then use a plain rename.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return !file_exists(to) && std::rename(from.c_str(), to.c_str()) == 0;
}

// flock on the history's lock file, released when the object goes.
class folder_lock {
public:
    folder_lock() = default;
    // The file is created if missing and kept open for the object's lifetime, because closing the
    // descriptor drops the flock. With wait false, a lock held elsewhere leaves the object empty
    // (held() false) instead of throwing. Any other failure throws.
    folder_lock(const std::string& path, int operation, bool wait) {
        unique_fd f(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (f.get() < 0)
            throw std::runtime_error("unable to open the lock " + path + " (" + reason(errno) +
                                     ")");
        int result;
        do
            result = ::flock(f.get(), operation | (wait ? 0 : LOCK_NB));
        while (result != 0 && errno == EINTR);
        if (result != 0) {
            if (!wait && errno == EWOULDBLOCK)
                return;
            throw std::runtime_error("unable to lock " + path + " (" + reason(errno) + ")");
        }
        fd = f.release();
    }
    // Moving carries the descriptor across, so a lock can be returned or assigned. The source is
    // left holding nothing.
    folder_lock(folder_lock&& o) noexcept : fd(o.fd) { o.fd = -1; }
    folder_lock& operator=(folder_lock&& o) noexcept {
        if (this != &o) {
            release();
            fd = o.fd;
            o.fd = -1;
        }
        return *this;
    }
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;
    ~folder_lock() { release(); }

    bool held() const { return fd >= 0; }
    void release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

private:
    int fd = -1;
};

// --- SQLite -----------------------------------------------------------------

class sqlite_failure : public std::runtime_error {
public:
    // code keeps only the primary result code, the low byte of the extended codes enabled in
    // open_database, so is_damage can compare it with SQLITE_CORRUPT and SQLITE_NOTADB. The
    // operating system's error is appended to the message except for constraint failures.
    sqlite_failure(sqlite3* db, int code)
        : std::runtime_error(describe(db, code)), code(code & 0xFF) {}
    static std::string describe(sqlite3* db, int code) {
        std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
        const int error = db ? sqlite3_system_errno(db) : 0;
        if (error != 0 && (code & 0xFF) != SQLITE_CONSTRAINT)
            text += ": " + reason(error);
        return text;
    }
    // The primary result code.
    int code;
};

// The codes open_database treats as a damaged file to set aside, rather than an error to throw.
bool is_damage(int code) {
    return code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
}

class statement {
public:
    // The statement is finalized by the destructor, so a step that throws never leaves it open.
    statement(sqlite3* db, const char* sql) : db(db) {
        const int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        if (rc != SQLITE_OK)
            throw sqlite_failure(db, rc);
    }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement() { sqlite3_finalize(s); }

    // SQLITE_TRANSIENT makes SQLite copy the text, so temporaries such as the result of crc32_text
    // can be bound.
    statement& bind(int i, const std::string& text) {
        check(
            sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    statement& bind(int i, std::int64_t n) {
        check(sqlite3_bind_int64(s, i, static_cast<sqlite3_int64>(n)));
        return *this;
    }
    // True while there is a row.
    bool step() {
        // SQLITE_BUSY after the busy timeout, like any other error, throws with the connection's
        // message.
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw sqlite_failure(db, rc);
    }
    // A NULL column gives an empty text. The length comes from sqlite3_column_bytes, so zero bytes
    // inside the text survive.
    std::string text(int column) const {
        const unsigned char* t = sqlite3_column_text(s, column);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<std::size_t>(sqlite3_column_bytes(s, column)))
                 : std::string();
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(s, column); }
    // For the next row of a statement run again.
    void reset() { sqlite3_reset(s); }

private:
    void check(int rc) {
        if (rc != SQLITE_OK)
            throw sqlite_failure(db, rc);
    }

    sqlite3* db;
    sqlite3_stmt* s = nullptr;
};

void exec(sqlite3* db, const char* sql) {
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw sqlite_failure(db, rc);
}

// A write transaction, taken at once (another writer waits for it rather than
// failing on an upgrade), rolled back unless committed.
class transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at the start. The destructor rolls back on every path
    // that skipped commit, exceptions included.
    explicit transaction(sqlite3* db) : db(db) { exec(db, "BEGIN IMMEDIATE"); }
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    ~transaction() {
        if (!done)
            sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void commit() {
        exec(db, "COMMIT");
        done = true;
    }

private:
    sqlite3* db;
    bool done = false;
};

// AUTOINCREMENT keeps a deleted id from being handed out again, so a new entry never meets an old
// entry's file names. The partial index covers only rows not kept, the ones tidy and has_leftovers
// look for. learned_games is keyed by system and key together.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS entries ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    // storing (not listed; its files are being written), kept, deleting
    " state TEXT NOT NULL,"
    " record TEXT NOT NULL,"
    " time_ms INTEGER NOT NULL,"
    " programmer_name TEXT NOT NULL,"
    " programmer_serial TEXT NOT NULL,"
    " system TEXT NOT NULL,"
    " cartridge TEXT NOT NULL,"
    " slot INTEGER NOT NULL,"
    " range_offset INTEGER NOT NULL,"
    " kind TEXT NOT NULL,"
    " game TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " crc32 TEXT NOT NULL,"
    " sha1 TEXT NOT NULL,"
    " operation TEXT NOT NULL,"
    " outcome TEXT NOT NULL,"
    " note TEXT NOT NULL,"
    " file TEXT NOT NULL,"
    " verdict TEXT NOT NULL,"
    " stored INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS entries_by_time ON entries (time_ms, id);"
    "CREATE INDEX IF NOT EXISTS entries_by_sha1 ON entries (sha1);"
    "CREATE INDEX IF NOT EXISTS entries_not_kept ON entries (state) WHERE state <> 'kept';"
    "CREATE TABLE IF NOT EXISTS learned_games ("
    " system TEXT NOT NULL,"
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " publisher TEXT NOT NULL,"
    " size INTEGER NOT NULL,"
    " crc32 TEXT NOT NULL,"
    " sha1 TEXT NOT NULL,"
    " PRIMARY KEY (system, key));";

// The columns of an entry, in the order entry_of_row and bind_fields use.
const char* const ENTRY_COLUMNS =
    "id, record, time_ms, programmer_name, programmer_serial, system, cartridge, slot, "
    "range_offset, kind, game, size, crc32, sha1, operation, outcome, note, file, verdict, stored";

// Column numbers follow ENTRY_COLUMNS. A name that fails to parse leaves the entry's default value
// in place; the parse results are not checked.
history_entry entry_of_row(const statement& s) {
    history_entry e;
    e.id = s.integer(0);
    record_of(s.text(1), e.record);
    e.time = s.integer(2);
    e.programmer_name = s.text(3);
    e.programmer_serial = s.text(4);
    e.system = system_of(s.text(5));
    e.cartridge = cartridge_of(s.text(6));
    e.slot = static_cast<int>(s.integer(7));
    e.offset = static_cast<std::uint64_t>(s.integer(8));
    kind_of(s.text(9), e.kind);
    e.game_name = s.text(10);
    e.content.size = static_cast<std::uint64_t>(s.integer(11));
    parse_crc32_text(s.text(12), e.content.crc32);
    e.content.sha1 = s.text(13);
    e.operation = s.text(14);
    outcome_of(s.text(15), e.outcome);
    e.note = s.text(16);
    e.file = s.text(17);
    e.verdict = s.text(18);
    e.stored_bytes = static_cast<std::uint64_t>(s.integer(19));
    return e;
}

// Binds every column but id (19 of them) from parameter `first` on.
void bind_fields(statement& s, int first, const history_entry& e) {
    // Fills parameters first to first+18. mark_kept binds these from 1 and the id as 20;
    // restore_from_entry_files binds the id as 1 and these from 2.
    s.bind(first, history_record_name(e.record))
        .bind(first + 1, e.time)
        .bind(first + 2, e.programmer_name)
        .bind(first + 3, e.programmer_serial)
        .bind(first + 4, system_text(e.system))
        .bind(first + 5, cartridge_text(e.cartridge))
        .bind(first + 6, static_cast<std::int64_t>(e.slot))
        .bind(first + 7, static_cast<std::int64_t>(e.offset))
        .bind(first + 8, history_kind_name(e.kind))
        .bind(first + 9, e.game_name)
        .bind(first + 10, static_cast<std::int64_t>(e.content.size))
        .bind(first + 11, e.content.crc32_text())
        .bind(first + 12, e.content.sha1)
        .bind(first + 13, e.operation)
        .bind(first + 14, history_outcome_name(e.outcome))
        .bind(first + 15, e.note)
        .bind(first + 16, e.file)
        .bind(first + 17, e.verdict)
        .bind(first + 18, static_cast<std::int64_t>(e.stored_bytes));
}

// Same order as bind_fields, so bind_fields(update, 1, e) fills every placeholder.
const char* const SET_FIELDS =
    "record = ?, time_ms = ?, programmer_name = ?, programmer_serial = ?, system = ?, "
    "cartridge = ?, slot = ?, range_offset = ?, kind = ?, game = ?, size = ?, crc32 = ?, "
    "sha1 = ?, operation = ?, outcome = ?, note = ?, file = ?, verdict = ?, stored = ?";

// A LIKE pattern that finds the text anywhere, its own % and _ taken as they are.
std::string like_pattern(const std::string& text) {
    // Each %, _ or backslash gets a backslash before it, matching the ESCAPE '\' of the queries.
    // So 50%_x becomes %50\%\_x%.
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    return pattern + "%";
}

} // namespace

// --- Names ------------------------------------------------------------------

const char* history_kind_name(history_kind kind) {
    // Any kind other than save is named game.
    return kind == history_kind::save ? "save" : "game";
}

// Unfinished, and any value not listed, gives "unfinished".
const char* history_outcome_name(history_outcome outcome) {
    switch (outcome) {
    case history_outcome::completed:
        return "completed";
    case history_outcome::failed:
        return "failed";
    case history_outcome::cancelled:
        return "cancelled";
    case history_outcome::unfinished:
        break;
    }
    return "unfinished";
}

const char* history_record_name(history_record record) {
    return record == history_record::backup ? "backup" : "copy";
}

// Splits milliseconds into seconds and a remainder kept within 0..999. C++ division truncates
// toward zero, so -1500 gives -1 and -500, corrected to -2 seconds and 500. The text is in UTC,
// the form parse_time_text reads.
std::string history_time_text(std::int64_t time) {
    std::int64_t seconds = time / 1000;
    std::int64_t milli = time % 1000;
    if (milli < 0) {
        milli += 1000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(milli));
    return text;
}

// --- The store --------------------------------------------------------------

struct history_store::impl {
    // Gives step() the public object's step_hook.
    history_store* owner = nullptr;
    std::string folder;
    std::string db_path;
    std::string files; // history/
    std::string copies;
    std::string entries;
    std::string tmp;
    std::string lock_path;
    // Byte limit for copies; 0 means no limit, and prune returns at once. It is atomic so
    // set_budget needs no mutex.
    std::atomic<std::uint64_t> budget{0};
    sqlite3* db = nullptr;
    // The file db was opened from.
    dev_t db_device = 0;
    ino_t db_inode = 0;
    // Guards db.
    mutable std::mutex mutex;
    // Guards note only, so warning() never waits behind the database.
    mutable std::mutex note_mutex;
    std::string note;

    ~impl() { close_database(); }

    // Reports named points of a store or backup to the owner's step_hook when one is set. An
    // exception thrown by the hook takes the same path as a failure at that point.
    void step(history_step s) const {
        if (owner->step_hook)
            owner->step_hook(s);
    }
    // The copy's name is its content's SHA-1, so entries with equal content share one file.
    std::string copy_file(const std::string& sha1) const { return copies + "/" + sha1 + ".gz"; }
    std::string entry_file(std::int64_t id) const {
        return entries + "/" + std::to_string(id) + ".json";
    }
    // Warnings pile up one per line until warning() returns them.
    void add_warning(const std::string& text) {
        std::lock_guard<std::mutex> lock(note_mutex);
        note += note.empty() ? text : "\n" + text;
    }
    std::string database_error(const std::exception& e) const {
        return "unable to use the history database " + db_path + " (" + e.what() + ")";
    }

    // -- Opening --

    void close_database() {
        if (db)
            sqlite3_close_v2(db);
        db = nullptr;
    }

    // Opens the database, making its tables when it is new. Returns why it is
    // damaged, or nothing; throws for every other failure.
    std::string open_database(bool& created) {
        // Sets WAL, full sync and a log size limit, runs quick_check, then compares user_version.
        // Below SCHEMA_VERSION the tables are made in one transaction and created is set; above
        // it, this throws. Preparing a SELECT of every expected column with LIMIT 0 proves the
        // tables have those columns without reading a row. A damage code or a failed check returns
        // its text with db left open; other failures close db and throw. The file's device and
        // inode are noted for ensure_current.
        created = false;
        close_database();
        const int rc = sqlite3_open_v2(db_path.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) {
            const std::string why = sqlite_failure::describe(db, rc);
            close_database();
            throw std::runtime_error("unable to open the history database " + db_path + " (" + why +
                                     ")");
        }
        // Extended codes give finer messages; sqlite_failure keeps their primary part in code.
        sqlite3_extended_result_codes(db, 1);
        sqlite3_busy_timeout(db, BUSY_MILLISECONDS);
        // The log stays when the last connection closes (emptied, not
        // deleted): SQLite deletes it by its name, which after a rebuild by
        // another program is the new database's log.
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        try {
            // WAL is recorded in the file itself. synchronous applies to this connection only,
            // which lets insert_storing lower it for a moment.
            exec(db, "PRAGMA journal_mode = WAL");
            exec(db, "PRAGMA synchronous = FULL");
            exec(db, "PRAGMA journal_size_limit = 4194304");
            statement check(db, "PRAGMA quick_check(1)");
            // quick_check(1) reports at most one problem; "ok" means it found none.
            const std::string verdict = check.step() ? check.text(0) : std::string("no answer");
            if (verdict != "ok")
                return verdict;
            statement version(db, "PRAGMA user_version");
            const std::int64_t v = version.step() ? version.integer(0) : 0;
            if (v > SCHEMA_VERSION)
                throw std::runtime_error("the history database " + db_path +
                                         " was made by a newer release of the program");
            if (v < SCHEMA_VERSION) {
                transaction t(db);
                exec(db, SCHEMA);
                exec(db, ("PRAGMA user_version = " + std::to_string(SCHEMA_VERSION)).c_str());
                t.commit();
                created = true;
            }
            try {
                statement entries_table(
                    db, (std::string("SELECT state, ") + ENTRY_COLUMNS + " FROM entries LIMIT 0")
                            .c_str());
                statement learned_table(
                    db, "SELECT system, key, name, publisher, size, crc32, sha1 FROM learned_games "
                        "LIMIT 0");
            } catch (const sqlite_failure&) {
                return "its tables are not those of the history";
            }
        } catch (const sqlite_failure& e) {
            if (is_damage(e.code))
                return e.what();
            const std::string why = e.what();
            close_database();
            throw std::runtime_error("unable to open the history database " + db_path + " (" + why +
                                     ")");
        }
        struct stat info;
        if (::stat(db_path.c_str(), &info) == 0) {
            db_device = info.st_dev;
            db_inode = info.st_ino;
        }
        return std::string();
    }

    // Opens the database: a damaged one is set aside and rebuilt, a missing
    // one (while entries are kept) rebuilt.
    void open() {
        // One program at a time opens the database: it turns a new one to WAL
        // and makes its tables (where SQLite answers "locked" rather than
        // wait), or sets a damaged one aside and rebuilds it.
        folder_lock opening(files + "/open.lock", LOCK_EX, true);
        bool created = false;
        const std::string damage = open_database(created);
        // A sound database returns here unless it was just created while entries' files exist: a
        // lost database shows up as a new one beside the files, and must be rebuilt.
        if (damage.empty() && !(created && has_entry_files()))
            return;
        close_database();
        // No store may be half way meanwhile.
        folder_lock exclusive(lock_path, LOCK_EX, true);
        // aside stays empty for a lost database, which only needs restoring.
        std::string aside;
        if (!damage.empty()) {
            aside = set_aside();
            if (aside.empty())
                throw std::runtime_error("the history database " + db_path + " is damaged (" +
                                         damage + ") and cannot be set aside");
        }
        // With the damaged file gone, this opens a new database and makes its tables.
        const std::string again = open_database(created);
        if (!again.empty())
            throw std::runtime_error("the new history database " + db_path + " is damaged (" +
                                     again + ")");
        const std::string restored = restore_from_entry_files();
        // The user learns whether the database was lost or damaged, where a damaged one went, and
        // what the rebuild restored.
        add_warning("The history database " + db_path +
                    (aside.empty() ? " was missing; it has been"
                                   : " was damaged (" + damage + "); it has been set aside as " +
                                         aside + " and") +
                    " rebuilt from " + restored);
    }

    // Moves the damaged database (and its log) out of the way under a name
    // no earlier one took; the name, or nothing.
    std::string set_aside() {
        // Tries .damaged-1 up to .damaged-999, skipping any number whose file or log is taken. The
        // log is moved and the -shm file removed before the database itself is renamed.
        // rename_no_replace keeps another program's file from being overwritten. Any failure
        // returns empty.
        for (int n = 1; n < 1000; ++n) {
            const std::string aside = db_path + ".damaged-" + std::to_string(n);
            if (file_exists(aside) || file_exists(aside + "-wal"))
                continue;
            // The log of the old file must never meet the new one.
            if (file_exists(db_path + "-wal") &&
                !rename_no_replace(db_path + "-wal", aside + "-wal"))
                return std::string();
            ::unlink((db_path + "-shm").c_str());
            if (!rename_no_replace(db_path, aside))
                return std::string();
            return aside;
        }
        return std::string();
    }

    // True when any name ends in .json, even one entry_of would reject.
    bool has_entry_files() const {
        for (const std::string& name : names_in(entries))
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
                return true;
        return false;
    }

    // Holding the lock, in a new database: the entries of the entries'
    // files. What was restored, for the user.
    std::string restore_from_entry_files() {
        // In one transaction, inserts a kept row for each readable entry file named after its own
        // id, so "12.json" must hold id 12. A copy entry is left out when its copy file is gone;
        // otherwise its stored bytes are that file's size on disk. Rows take the ids of their
        // files, so entries keep their numbers across a rebuild.
        std::size_t restored = 0, missing = 0, unreadable = 0;
        transaction t(db);
        statement insert(db, (std::string("INSERT OR REPLACE INTO entries (id, state, ") +
                              "record, time_ms, programmer_name, programmer_serial, system, "
                              "cartridge, slot, range_offset, kind, game, size, crc32, sha1, "
                              "operation, outcome, note, file, verdict, stored) VALUES (?, "
                              "'kept', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                                 .c_str());
        for (const std::string& name : names_in(entries)) {
            if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0)
                continue;
            std::optional<history_entry> e = read_entry_file(entries + "/" + name);
            // A file whose id differs from its name is counted as unreadable, not inserted.
            if (!e || std::to_string(e->id) + ".json" != name) {
                ++unreadable;
                continue;
            }
            if (e->record == history_record::copy) {
                struct stat info;
                if (::stat(copy_file(e->content.sha1).c_str(), &info) != 0) {
                    ++missing;
                    continue;
                }
                e->stored_bytes = static_cast<std::uint64_t>(info.st_size);
            }
            insert.bind(1, e->id);
            bind_fields(insert, 2, *e);
            insert.step();
            // reset lets the one prepared statement take the next entry's bindings.
            insert.reset();
            ++restored;
        }
        t.commit();
        std::string text = "the " + std::to_string(restored) + " entries kept in " + files;
        if (missing)
            text += "; " + std::to_string(missing) + " entries whose copy is gone were left out";
        if (unreadable)
            text += "; " + std::to_string(unreadable) + " entry files could not be read";
        return text;
    }

    // The database file at its path is still the one this connection uses:
    // another program may have set a damaged one aside and rebuilt it.
    void ensure_current() {
        // Compares the path's device and inode with those noted at open. A different file (rebuilt
        // by another program) or none at all makes this connection reopen. The check is repeated
        // under the mutex, so of threads arriving together only the first reopens and the rest
        // find the new identity.
        struct stat info;
        if (::stat(db_path.c_str(), &info) == 0 && info.st_dev == db_device &&
            info.st_ino == db_inode)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        if (::stat(db_path.c_str(), &info) == 0 && info.st_dev == db_device &&
            info.st_ino == db_inode)
            return;
        try {
            open();
        } catch (const std::exception& e) {
            throw std::runtime_error("Unable to open the history in " + folder + ": " + e.what());
        }
    }

    // -- Rows --

    std::int64_t insert_storing(const history_entry& e) {
        // The row starts as storing with the fields given and an id chosen by SQLite. The restore
        // object puts synchronous back to FULL on every exit, a throw included.
        std::lock_guard<std::mutex> lock(mutex);
        // A row being stored need not last a power cut (its files are tidied
        // like a killed store's): it goes to the disk with the commit that
        // marks it kept.
        exec(db, "PRAGMA synchronous = NORMAL");
        struct restore {
            sqlite3* db;
            ~restore() { sqlite3_exec(db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr); }
        } full{db};
        transaction t(db);
        statement insert(db, "INSERT INTO entries (state, record, time_ms, programmer_name, "
                             "programmer_serial, system, cartridge, slot, range_offset, kind, "
                             "game, size, crc32, sha1, operation, outcome, note, file, verdict, "
                             "stored) VALUES ('storing', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
                             "?, ?, ?, ?, ?)");
        bind_fields(insert, 1, e);
        insert.step();
        const std::int64_t id = sqlite3_last_insert_rowid(db);
        t.commit();
        return id;
    }

    // Marks the row kept with these fields; false when it is not (or no
    // longer) being stored.
    bool mark_kept(const history_entry& e) {
        // One statement writes every field and flips the state, guarded by state = 'storing';
        // exactly one changed row means success. So a row dropped by a tidy, or replaced by a
        // rebuild, is left as it is.
        std::lock_guard<std::mutex> lock(mutex);
        transaction t(db);
        statement update(db, (std::string("UPDATE entries SET state = 'kept', ") + SET_FIELDS +
                              " WHERE id = ? AND state = 'storing'")
                                 .c_str());
        bind_fields(update, 1, e);
        update.bind(20, e.id);
        update.step();
        const bool changed = sqlite3_changes(db) == 1;
        t.commit();
        return changed;
    }

    // Only kept rows are visible, so rows being stored or deleted are hidden from get and list
    // alike.
    std::optional<history_entry> find(std::int64_t id) const {
        std::lock_guard<std::mutex> lock(mutex);
        statement select(db, (std::string("SELECT ") + ENTRY_COLUMNS +
                              " FROM entries WHERE id = ? AND state = 'kept'")
                                 .c_str());
        select.bind(1, id);
        if (!select.step())
            return std::nullopt;
        return entry_of_row(select);
    }

    // Whether an entry that is kept holds the content.
    bool content_used(const std::string& sha1) const {
        // Rows storing or deleting do not count, so discard and finish_remove can ask about the
        // content of the very row they are dropping.
        std::lock_guard<std::mutex> lock(mutex);
        statement select(
            db, "SELECT 1 FROM entries WHERE sha1 = ? AND record = 'copy' AND state = 'kept'");
        select.bind(1, sha1);
        return select.step();
    }

    // Deletes the row unless it has reached unless_state. discard passes "kept", so a row adopted
    // meanwhile survives.
    void delete_row(std::int64_t id, const char* unless_state) {
        std::lock_guard<std::mutex> lock(mutex);
        transaction t(db);
        statement del(db, "DELETE FROM entries WHERE id = ? AND state <> ?");
        del.bind(1, id).bind(2, std::string(unless_state));
        del.step();
        t.commit();
    }

    // -- Entries' files --

    // Writes the entry's details beside its copy: a temporary file, synced,
    // renamed in place.
    // replace: the entry's details are there and change (else it is new).
    void write_entry_file(const history_entry& e, bool replace) {
        // The temporary file lives in tmp as "ID.SUFFIX.json", so tidy recognises it by its id.
        // The steps are: write, fsync, close with its result checked, rename, then fsync the
        // entries folder so the new name lasts. A failure before the rename removes the temporary
        // file. The step hooks fire only for new entries.
        const bool hooked = !replace;
        if (hooked)
            step(history_step::write_entry);
        const std::string temp = tmp + "/" + std::to_string(e.id) + "." + unique_suffix() + ".json";
        const std::string bytes =
            json_of(e).dump(4, ' ', false, json::error_handler_t::replace) + "\n";
        try {
            unique_fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (fd.get() < 0)
                throw std::runtime_error("unable to write " + temp + " (" + reason(errno) + ")");
            write_all(fd.get(), bytes, temp);
            sync_file(fd.get(), temp);
            if (!fd.close())
                throw std::runtime_error("unable to write " + temp + " (" + reason(errno) + ")");
            if (hooked)
                step(history_step::rename_entry);
            if (!replace) {
                // A new entry never takes the place of another's details.
                if (!rename_no_replace(temp, entry_file(e.id)))
                    throw std::runtime_error("unable to rename " + temp + " to " +
                                             entry_file(e.id) + " (" + reason(errno) + ")");
            } else {
                rename_file(temp, entry_file(e.id));
            }
        } catch (...) {
            ::unlink(temp.c_str());
            throw;
        }
        sync_folder(entries);
    }

    // -- Tidying; each holds the lock exclusively --

    // Drops a row that was being stored and what it left: its details, and
    // the copy it named when no kept entry uses that. A row that is no longer
    // being stored (the database was rebuilt meanwhile) is not this store's.
    void discard(std::int64_t id, const std::string& sha1) {
        {
            // Only a row still storing is dropped. The details go before the row, so a crash
            // between them leaves a storing row without details, which the next tidy discards
            // again. The copy goes only when sha1 is given and no kept entry uses it.
            std::lock_guard<std::mutex> lock(mutex);
            statement select(db, "SELECT 1 FROM entries WHERE id = ? AND state = 'storing'");
            select.bind(1, id);
            if (!select.step())
                return;
        }
        ::unlink(entry_file(id).c_str());
        sync_folder(entries);
        if (!sha1.empty() && !content_used(sha1)) {
            ::unlink(copy_file(sha1).c_str());
            sync_folder(copies);
        }
        delete_row(id, "kept");
    }

    // Makes a row whose store stopped after its details were in place an
    // entry; false when they are not.
    bool adopt(std::int64_t id) {
        // The file must hold this id, and for a copy the copy file must exist; its size on disk
        // becomes stored_bytes. mark_kept then writes the file's fields, which are those the dead
        // store had put in place.
        std::optional<history_entry> e = read_entry_file(entry_file(id));
        if (!e || e->id != id)
            return false;
        if (e->record == history_record::copy) {
            struct stat info;
            if (::stat(copy_file(e->content.sha1).c_str(), &info) != 0)
                return false;
            e->stored_bytes = static_cast<std::uint64_t>(info.st_size);
        }
        return mark_kept(*e);
    }

    // Deletes a row marked deleting, its details and its copy when no other
    // entry uses it. The bytes freed.
    std::uint64_t finish_remove(std::int64_t id) {
        // Reads the row whatever its state, and returns 0 when it is already gone. Removing the
        // details before the row means a crash leaves a deleting row for tidy to finish. The copy
        // goes only for a copy record with a valid SHA-1 that no kept entry shares, and its stored
        // size counts as freed only when unlink succeeds.
        std::string record, sha1;
        std::uint64_t stored = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            statement select(db, "SELECT record, sha1, stored FROM entries WHERE id = ?");
            select.bind(1, id);
            if (!select.step())
                return 0;
            record = select.text(0);
            sha1 = select.text(1);
            stored = static_cast<std::uint64_t>(select.integer(2));
        }
        ::unlink(entry_file(id).c_str());
        sync_folder(entries);
        std::uint64_t freed = 0;
        if (record == history_record_name(history_record::copy) && is_sha1_text(sha1) &&
            !content_used(sha1)) {
            if (::unlink(copy_file(sha1).c_str()) == 0)
                freed = stored;
            sync_folder(copies);
        }
        std::lock_guard<std::mutex> lock(mutex);
        transaction t(db);
        statement del(db, "DELETE FROM entries WHERE id = ?");
        del.bind(1, id);
        del.step();
        t.commit();
        return freed;
    }

    // Marking the row deleting and committing first makes the delete resumable by tidy. A row that
    // is not kept (already deleting, being stored, or absent) gives 0 without touching any file.
    std::uint64_t remove_locked(std::int64_t id) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            transaction t(db);
            statement mark(db,
                           "UPDATE entries SET state = 'deleting' WHERE id = ? AND state = 'kept'");
            mark.bind(1, id);
            mark.step();
            const bool marked = sqlite3_changes(db) == 1;
            t.commit();
            if (!marked)
                return 0;
        }
        return finish_remove(id);
    }

    // Run at every opening: any temporary file, or any row not kept, means a tidy is needed.
    bool has_leftovers() const {
        if (!names_in(tmp).empty())
            return true;
        std::lock_guard<std::mutex> lock(mutex);
        statement select(db, "SELECT 1 FROM entries WHERE state <> 'kept' LIMIT 1");
        return select.step();
    }

    // "ID.lock" in tmp, the file a live store keeps flocked.
    std::string store_lock_file(std::int64_t id) const {
        return tmp + "/" + std::to_string(id) + ".lock";
    }

    // Whether the store of the row is still going on: its process holds the
    // lock of its own file as long as it writes.
    bool store_alive(std::int64_t id) const {
        // A missing file means no store. A non-blocking exclusive flock that fails with
        // EWOULDBLOCK means another descriptor holds it, so the store is alive. One that succeeds
        // finds nobody, and the lock goes when fd closes.
        unique_fd fd(::open(store_lock_file(id).c_str(), O_RDWR | O_CLOEXEC));
        if (fd.get() < 0)
            return false;
        int result;
        do
            result = ::flock(fd.get(), LOCK_EX | LOCK_NB);
        while (result != 0 && errno == EINTR);
        return result != 0 && errno == EWOULDBLOCK;
    }

    // What killed processes left: rows being stored (made entries when their
    // details are in place, dropped otherwise), deletes half done, temporary
    // files, and copies no entry uses. Holding the lock exclusively: stores
    // still writing their copies are left alone.
    void tidy() {
        // Collects the rows not kept first, then acts on them outside the mutex, since each action
        // takes it. Deleting rows are finished. Storing rows with a live store are spared along
        // with their temporary files. Dead ones are adopted when their details reached the disk,
        // and otherwise discarded without naming a copy.
        std::vector<std::pair<std::int64_t, std::string>> rows;
        {
            std::lock_guard<std::mutex> lock(mutex);
            statement select(db, "SELECT id, state FROM entries WHERE state <> 'kept'");
            while (select.step())
                rows.emplace_back(select.integer(0), select.text(1));
        }
        // Ids are kept as text to compare with the part of a temporary name before its first dot.
        std::set<std::string> alive;
        bool dropped = false;
        for (const auto& row : rows) {
            if (row.second != "storing") {
                finish_remove(row.first);
            } else if (store_alive(row.first)) {
                alive.insert(std::to_string(row.first));
            } else if (!adopt(row.first)) {
                discard(row.first, std::string());
                dropped = true;
            }
        }
        // Temporary files are named after their entry: "ID.gz", "ID.lock",
        // "ID.SUFFIX.json".
        for (const std::string& name : names_in(tmp))
            if (!alive.count(name.substr(0, name.find('.'))))
                ::unlink((tmp + "/" + name).c_str());
        // A discarded row may have left its copy behind, so the sweep removes every copy no kept
        // entry names. It runs only when something was dropped.
        if (dropped)
            remove_unused_copies();
    }

    void remove_unused_copies() {
        // Only names of exactly 40 lower-case hex digits plus .gz are considered, so no other file
        // in copies is removed. The folder is synced only if something went.
        std::set<std::string> used;
        {
            std::lock_guard<std::mutex> lock(mutex);
            statement select(db, "SELECT DISTINCT sha1 FROM entries WHERE record = 'copy' AND "
                                 "state = 'kept'");
            while (select.step())
                used.insert(select.text(0));
        }
        bool removed = false;
        for (const std::string& name : names_in(copies)) {
            if (name.size() != 43 || name.compare(40, 3, ".gz") != 0 ||
                !is_sha1_text(name.substr(0, 40)) || used.count(name.substr(0, 40)))
                continue;
            removed = ::unlink((copies + "/" + name).c_str()) == 0 || removed;
        }
        if (removed)
            sync_folder(copies);
    }

    std::uint64_t space_used() const {
        // A copy shared by several entries counts once: grouping by sha1 and taking MAX(stored)
        // gives one size per file. Two entries of one 100-byte copy and one entry of a 40-byte
        // copy give 140.
        std::lock_guard<std::mutex> lock(mutex);
        statement select(db,
                         "SELECT COALESCE(SUM(stored), 0) FROM (SELECT MAX(stored) AS stored "
                         "FROM entries WHERE record = 'copy' AND state = 'kept' GROUP BY sha1)");
        select.step();
        return static_cast<std::uint64_t>(select.integer(0));
    }

    // Removes the oldest game copies, then the oldest save copies, until the
    // copies fit the budget; never the entry kept (nor another of its
    // content, which would free nothing).
    void prune(std::int64_t kept, const std::string& kept_sha1) {
        // Returns before locking when there is no budget or the copies fit. Candidates are listed
        // oldest first with games before saves, since kind = 'save' is false for games. The entry
        // just kept and every entry of its content are left out. Each removal lowers used by the
        // bytes actually freed; an entry whose copy is shared frees 0. The loop stops once used
        // fits.
        const std::uint64_t limit = budget;
        if (limit == 0 || space_used() <= limit)
            return;
        folder_lock lock(lock_path, LOCK_EX, true);
        std::vector<std::int64_t> candidates;
        {
            std::lock_guard<std::mutex> guard(mutex);
            statement select(db, "SELECT id FROM entries WHERE state = 'kept' AND record = 'copy' "
                                 "AND id <> ? AND sha1 <> ? ORDER BY kind = 'save', time_ms, id");
            select.bind(1, kept).bind(2, kept_sha1);
            while (select.step())
                candidates.push_back(select.integer(0));
        }
        std::uint64_t used = space_used();
        for (std::int64_t id : candidates) {
            if (used <= limit)
                break;
            const std::uint64_t freed = remove_locked(id);
            used = freed < used ? used - freed : 0;
        }
    }
};

// --- Keeping a copy ---------------------------------------------------------

namespace {

// Passes what is written to the compressor in large pieces. A failure throws
// the store's error, which the stream passes on (its badbit is an exception).
class keeper_buffer : public std::streambuf {
public:
    // The put area is the whole buffer, so bytes reach sink in blocks of COPY_BUFFER_BYTES.
    explicit keeper_buffer(std::function<void(const char*, std::size_t)> sink)
        : sink(std::move(sink)), buffer(COPY_BUFFER_BYTES) {
        setp(buffer.chars(), buffer.chars() + buffer.size());
    }
    // The put area is reset before sink runs, so a sink that throws leaves no bytes to be sent
    // twice.
    void flush_all() {
        const std::size_t n = static_cast<std::size_t>(pptr() - pbase());
        setp(buffer.chars(), buffer.chars() + buffer.size());
        if (n > 0)
            sink(buffer.chars(), n);
    }

protected:
    // Called when the buffer is full: empties it, then stores c as the first byte of the fresh
    // buffer. eof only flushes.
    int_type overflow(int_type c) override {
        flush_all();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    // A write at least as long as the buffer skips the copy: pending bytes go first to keep the
    // order, then s goes straight to sink. Shorter writes take the default path, which fills the
    // buffer and calls overflow.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::streambuf::xsputn(s, n);
        flush_all();
        sink(s, static_cast<std::size_t>(n));
        return n;
    }
    // Reached through ostream::flush.
    int sync() override {
        flush_all();
        return 0;
    }

private:
    std::function<void(const char*, std::size_t)> sink;
    byte_buffer buffer;
};

} // namespace

// One store in progress, from its reserved row to its commit or its abandonment.
struct history_keeper::state {
    history_store::impl* store = nullptr;
    // Held while this store goes on: a tidy leaves its row and files alone.
    folder_lock alive;
    history_entry entry;
    // Cleared once the copy is renamed into copies, so abandon never deletes a file already in
    // place.
    std::string temp; // the copy's temporary file
    unique_fd fd;
    std::unique_ptr<gzip_file_writer> writer;
    std::unique_ptr<keeper_buffer> buffer;
    std::unique_ptr<std::ostream> out;
    // The copy this store put in place where none was: removed again on failure.
    std::string new_content;
    // Set once by fail. Afterwards write and commit rethrow it, and the destructor skips abandon
    // because fail already ran it.
    std::string failure;
    bool committed = false;

    // The store's lock file is unlinked while still held, and only then is the lock released.
    void end_alive() {
        if (alive.held())
            ::unlink(store->store_lock_file(entry.id).c_str());
        alive.release();
    }

    // Leaves nothing of this store behind. Never throws: what cannot be
    // removed now is a row being stored that the next open tidies.
    void abandon() noexcept {
        // Closes and deletes the temporary copy. Then, under the exclusive lock, it drops the row,
        // its details and the copy this store put in place. Errors are swallowed, leaving a
        // storing row for the next tidy. The alive lock is released last, whatever happened.
        try {
            fd.reset();
            if (!temp.empty())
                ::unlink(temp.c_str());
            temp.clear();
            if (entry.id != 0) {
                // Another store may use the copy meanwhile: decide holding the lock.
                folder_lock exclusive(store->lock_path, LOCK_EX, true);
                store->discard(entry.id, new_content);
                end_alive();
            }
        } catch (...) {
        }
        alive.release();
    }

    // The message is recorded before cleaning up, so any later call sees it, and the throw carries
    // the KEEP_FAILED prefix.
    [[noreturn]] void fail(const std::exception& e) {
        failure = std::string(KEEP_FAILED) + e.what();
        abandon();
        throw std::runtime_error(failure);
    }

    // Bytes go through the writer, which digests and compresses them. After a failure, every write
    // throws the same message at once.
    void write(const char* data, std::size_t n) {
        if (!failure.empty())
            throw std::runtime_error(failure);
        try {
            writer->write(reinterpret_cast<const unsigned char*>(data), n);
        } catch (const std::exception& e) {
            fail(e);
        }
    }
};

history_keeper::history_keeper(std::unique_ptr<state> s) : d(std::move(s)) {}

// A keeper dropped without a commit or a failure is abandoned, so nothing half stored remains.
history_keeper::~history_keeper() {
    if (!d->committed && d->failure.empty())
        d->abandon();
}

std::ostream& history_keeper::stream() {
    return *d->out;
}

// The copy is finished and synced in tmp, and its digest decides its final name. Only then, under
// the shared lock, is it renamed into copies, the details written and the copies folder synced,
// before the row turns kept. A crash before mark_kept leaves a storing row that tidy adopts when
// the details exist. Pruning runs outside the first try, so its failure is only a warning and the
// id is still returned. A second commit returns the same id.
std::int64_t history_keeper::commit() {
    if (d->committed)
        return d->entry.id;
    if (!d->failure.empty())
        throw std::runtime_error(d->failure);
    history_store::impl& s = *d->store;
    try {
        d->buffer->flush_all();
        if (d->out->bad())
            throw std::runtime_error("the bytes to keep could not all be written");
        d->writer->finish();
        s.step(history_step::sync_copy);
        sync_file(d->fd.get(), d->temp);
        if (!d->fd.close())
            throw std::runtime_error("unable to write " + d->temp + " (" + reason(errno) + ")");
        d->entry.content = d->writer->digest();
        d->entry.stored_bytes = d->writer->compressed_size();

        // From here to the commit no copy may go (a delete, the budget, a
        // tidy), for this store may name one that is already there.
        folder_lock shared(s.lock_path, LOCK_SH, true);
        // Each content once: a copy already kept under its SHA-1 is replaced
        // by this one, byte for byte the same once decompressed.
        s.step(history_step::rename_copy);
        const std::string copy = s.copy_file(d->entry.content.sha1);
        // An existing copy is overwritten by identical content. new_content is set only when this
        // store created the file, so a failure never deletes a copy other entries use.
        const bool existed = file_exists(copy);
        rename_file(d->temp, copy);
        d->temp.clear();
        if (!existed)
            d->new_content = d->entry.content.sha1;

        s.write_entry_file(d->entry, false);
        // After the details' folder: one journal commit of the file system
        // usually makes both renames last.
        sync_folder(s.copies);
        s.step(history_step::commit);
        // A database failure is rethrown with the database's path in its message.
        try {
            if (!s.mark_kept(d->entry))
                throw std::runtime_error("its row in " + s.db_path + " is gone");
        } catch (const sqlite_failure& e) {
            throw std::runtime_error(s.database_error(e));
        }
        d->committed = true;
        // Once the row is kept, the store's lock file is no longer needed.
        d->end_alive();
    } catch (const std::exception& e) {
        d->fail(e);
    }
    try {
        s.step(history_step::prune);
        s.prune(d->entry.id, d->entry.content.sha1);
    } catch (const std::exception& e) {
        s.add_warning(std::string("Older copies could not be removed to keep the history within "
                                  "its size: ") +
                      e.what());
    }
    return d->entry.id;
}

// --- history_store ----------------------------------------------------------

std::string history_store::default_folder() {
    // XDG_DATA_HOME counts only when it is absolute; otherwise .local/share under HOME is used.
    // With neither, the result is empty, and the constructor refuses an empty folder.
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home && data_home[0] == '/')
        return (fs::path(data_home) / "neotandro").lexically_normal().string();
    if (home && home[0] != '\0')
        return (fs::path(home) / ".local/share/neotandro").lexically_normal().string();
    return std::string();
}

// The folder is made absolute and normalized so every derived path is stable. Opening errors are
// fatal. Tidying errors only become a warning, since the history can still be used.
history_store::history_store(const std::string& folder, std::uint64_t budget) : d(new impl) {
    d->owner = this;
    d->budget = budget;
    try {
        if (folder.empty())
            throw std::runtime_error("there is no data folder");
        std::error_code ec;
        const fs::path absolute = fs::absolute(folder, ec);
        d->folder = (ec ? fs::path(folder) : absolute).lexically_normal().string();
        // lexically_normal keeps a trailing separator, so "/x/hist/" is cut to "/x/hist"; a lone
        // "/" is kept.
        while (d->folder.size() > 1 && d->folder.back() == '/')
            d->folder.pop_back();
        d->db_path = d->folder + "/" + DATABASE_NAME;
        d->files = d->folder + "/history";
        d->copies = d->files + "/copies";
        d->entries = d->files + "/entries";
        d->tmp = d->files + "/tmp";
        d->lock_path = d->files + "/lock";
        for (const std::string* f : {&d->copies, &d->entries, &d->tmp})
            make_folder(*f);

        d->open();
    } catch (const std::exception& e) {
        throw std::runtime_error("Unable to open the history in " +
                                 (d->folder.empty() ? folder : d->folder) + ": " + e.what());
    }
    try {
        if (d->has_leftovers()) {
            // Stores hold the lock shared only for a moment at their start
            // and end; one that is still writing its copy is left alone.
            folder_lock exclusive(d->lock_path, LOCK_EX, true);
            d->tidy();
        }
    } catch (const std::exception& e) {
        d->add_warning("The history in " + d->folder +
                       " could not be tidied after a program stopped half way: " + e.what());
    }
}

history_store::~history_store() = default;

const std::string& history_store::folder() const {
    return d->folder;
}

std::string history_store::database_path() const {
    return d->db_path;
}

std::string history_store::copies_folder() const {
    return d->copies;
}

std::string history_store::warning() const {
    std::lock_guard<std::mutex> lock(d->note_mutex);
    return d->note;
}

std::uint64_t history_store::budget() const {
    return d->budget;
}

void history_store::set_budget(std::uint64_t bytes) {
    d->budget = bytes;
}

// The keeper owns the state from the start, so any failure below goes through fail and abandon.
// The caller's fields are cleaned, then the store sets id, record, time and outcome, and clears
// digest, file, verdict and stored bytes. Under the shared lock the storing row is inserted and
// its store lock taken without waiting; a lock already taken fails the keep. The temporary "ID.gz"
// is opened with O_EXCL and wrapped in writer, buffer and an ostream that throws on badbit.
std::unique_ptr<history_keeper> history_store::begin_keep(const history_entry& details) {
    auto s = std::make_unique<history_keeper::state>();
    s->store = d.get();
    history_keeper::state& k = *s;
    std::unique_ptr<history_keeper> keeper(new history_keeper(std::move(s)));
    try {
        k.entry = cleaned(details);
        k.entry.id = 0;
        k.entry.record = history_record::copy;
        k.entry.time = now();
        k.entry.content = dump_digest();
        k.entry.outcome = history_outcome::unfinished;
        k.entry.file.clear();
        k.entry.verdict.clear();
        k.entry.stored_bytes = 0;
        d->ensure_current();
        {
            // Between the row and its lock no tidy may take the row for a
            // killed store's.
            folder_lock shared(d->lock_path, LOCK_SH, true);
            d->step(history_step::reserve);
            try {
                k.entry.id = d->insert_storing(k.entry);
            } catch (const sqlite_failure& e) {
                throw std::runtime_error(d->database_error(e));
            }
            k.alive = folder_lock(d->store_lock_file(k.entry.id), LOCK_EX, false);
            if (!k.alive.held())
                throw std::runtime_error("the lock " + d->store_lock_file(k.entry.id) +
                                         " is taken");
        }
        d->step(history_step::write_copy);
        k.temp = d->tmp + "/" + std::to_string(k.entry.id) + ".gz";
        k.fd.reset(::open(k.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (k.fd.get() < 0) {
            // errno is saved before anything can change it. temp is cleared so abandon does not
            // unlink a file this call did not create.
            const int error = errno;
            k.temp.clear();
            throw std::runtime_error("unable to write " + d->tmp + "/" +
                                     std::to_string(k.entry.id) + ".gz (" + reason(error) + ")");
        }
        k.writer = std::make_unique<gzip_file_writer>(k.fd.get(), k.temp);
        // The lambda holds k by reference. k lives in the state the keeper owns, which outlasts
        // the stream.
        k.buffer = std::make_unique<keeper_buffer>(
            [&k](const char* data, std::size_t n) { k.write(data, n); });
        k.out = std::make_unique<std::ostream>(k.buffer.get());
        k.out->exceptions(std::ios::badbit);
    } catch (const std::exception& e) {
        k.fail(e);
    }
    return keeper;
}

// Reads blocks until the stream stops. A stop at end of file is normal; any other stop (bad, or
// fail without eof) fails the keep. A failure while writing has already abandoned the store, and
// any other exception before commit leaves the abandoning to the keeper's destructor.
std::int64_t history_store::keep(std::istream& bytes, const history_entry& details) {
    std::unique_ptr<history_keeper> keeper = begin_keep(details);
    byte_buffer chunk(COPY_BUFFER_BYTES);
    while (bytes) {
        bytes.read(chunk.chars(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = bytes.gcount();
        if (got > 0)
            keeper->stream().write(chunk.chars(), got);
    }
    if (bytes.bad() || !bytes.eof())
        keeper->d->fail(std::runtime_error("unable to read the contents to keep"));
    return keeper->commit();
}

std::int64_t history_store::keep_file(const std::string& path, const history_entry& details) {
    // A file that cannot be opened fails before any row is reserved.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(KEEP_FAILED +
                                 ("unable to read " + path + " (" + reason(errno) + ")"));
    return keep(in, details);
}

// A backup has no copy, only a row and its details. It follows the same storing-then-kept order
// under the shared lock. On failure the row is discarded under the exclusive lock; if that fails
// too, the next tidy handles it. Database failures get the database's path in the message.
std::int64_t history_store::record_backup(const history_entry& details) {
    const char* const failed = "Unable to record the backup in the history: ";
    history_entry e;
    try {
        e = cleaned(details);
    } catch (const std::exception& error) {
        throw std::runtime_error(failed + std::string(error.what()));
    }
    e.id = 0;
    e.record = history_record::backup;
    e.time = now();
    e.outcome = history_outcome::unfinished;
    e.stored_bytes = 0;
    try {
        d->ensure_current();
        folder_lock lock(d->lock_path, LOCK_SH, true);
        d->step(history_step::reserve);
        e.id = d->insert_storing(e);
        d->write_entry_file(e, false);
        d->step(history_step::commit);
        if (!d->mark_kept(e))
            throw std::runtime_error("its row in " + d->db_path + " is gone");
        return e.id;
    } catch (const std::exception& error) {
        const std::string text =
            failed + (dynamic_cast<const sqlite_failure*>(&error) ? d->database_error(error)
                                                                  : std::string(error.what()));
        if (e.id != 0) {
            try {
                folder_lock exclusive(d->lock_path, LOCK_EX, true);
                d->discard(e.id, std::string());
            } catch (...) {
                // left for the next open's tidy
            }
        }
        throw std::runtime_error(text);
    }
}

namespace {

[[noreturn]] void no_entry(std::int64_t id) {
    throw std::runtime_error("There is no entry " + std::to_string(id) + " in the history");
}

} // namespace

// Only kept entries are found; anything else throws "There is no entry".
history_entry history_store::get(std::int64_t id) const {
    d->ensure_current();
    std::optional<history_entry> e = d->find(id);
    if (!e)
        no_entry(id);
    return *e;
}

// The details file is rewritten before the row, so a failure between the two leaves the file ahead
// of the database, which is what a rebuild reads. The shared lock keeps a delete away between find
// and the update.
void history_store::set_outcome(std::int64_t id, history_outcome outcome) {
    d->ensure_current();
    // No delete meanwhile.
    folder_lock lock(d->lock_path, LOCK_SH, true);
    std::optional<history_entry> found = d->find(id);
    if (!found)
        no_entry(id);
    history_entry e = *found;
    e.outcome = outcome;
    try {
        d->write_entry_file(e, true);
        std::lock_guard<std::mutex> guard(d->mutex);
        transaction t(d->db);
        statement update(d->db, "UPDATE entries SET outcome = ? WHERE id = ? AND state = 'kept'");
        update.bind(1, history_outcome_name(outcome)).bind(2, id);
        update.step();
        t.commit();
    } catch (const std::exception& error) {
        throw std::runtime_error("Unable to record the outcome of entry " + std::to_string(id) +
                                 " in the history: " + error.what());
    }
}

// Same order and locking as set_outcome. The note is cleaned to UTF-8 as at a store.
void history_store::set_note(std::int64_t id, const std::string& note) {
    d->ensure_current();
    // No delete meanwhile.
    folder_lock lock(d->lock_path, LOCK_SH, true);
    std::optional<history_entry> found = d->find(id);
    if (!found)
        no_entry(id);
    history_entry e = *found;
    e.note = utf8_clean(note);
    try {
        d->write_entry_file(e, true);
        std::lock_guard<std::mutex> guard(d->mutex);
        transaction t(d->db);
        statement update(d->db, "UPDATE entries SET note = ? WHERE id = ? AND state = 'kept'");
        update.bind(1, e.note).bind(2, id);
        update.step();
        t.commit();
    } catch (const std::exception& error) {
        throw std::runtime_error("Unable to record the note of entry " + std::to_string(id) +
                                 " in the history: " + error.what());
    }
}

// Newest first, ties broken by id. With a filter, the one pattern ?1 is matched against game,
// programmer name, serial, file and note, so "abc" finds an entry holding it inside any of them.
std::vector<history_entry> history_store::list(const std::string& filter) const {
    d->ensure_current();
    std::lock_guard<std::mutex> lock(d->mutex);
    std::string sql = std::string("SELECT ") + ENTRY_COLUMNS + " FROM entries WHERE state = 'kept'";
    if (!filter.empty())
        sql += " AND (game LIKE ?1 ESCAPE '\\' OR programmer_name LIKE ?1 ESCAPE '\\' OR "
               "programmer_serial LIKE ?1 ESCAPE '\\' OR file LIKE ?1 ESCAPE '\\' OR note LIKE ?1 "
               "ESCAPE '\\')";
    sql += " ORDER BY time_ms DESC, id DESC";
    statement select(d->db, sql.c_str());
    if (!filter.empty())
        select.bind(1, like_pattern(filter));
    std::vector<history_entry> result;
    while (select.step())
        result.push_back(entry_of_row(select));
    return result;
}

namespace {

// A backup holds no copy, so it throws here. The SHA-1 is checked because it becomes a file name.
const history_entry& with_copy(const history_entry& e) {
    if (e.record != history_record::copy)
        throw std::runtime_error("Entry " + std::to_string(e.id) +
                                 " of the history is a record of a backup (" + e.file +
                                 "); the history holds no copy of its bytes");
    // The name of its file comes from the database: nothing but a SHA-1.
    if (!is_sha1_text(e.content.sha1))
        throw std::runtime_error("Entry " + std::to_string(e.id) +
                                 " of the history names no copy (its record is damaged)");
    return e;
}

} // namespace

// The copy's path, computed from the entry without opening the file.
std::string history_store::copy_path(std::int64_t id) const {
    return d->copy_file(with_copy(get(id)).content.sha1);
}

// Writes to a temporary file beside the target, trying up to 100 names when one is taken. The
// reader checks every byte, and a mismatch throws at the last read, before the rename, so a
// damaged copy never replaces the target. The temporary file is then synced and renamed over the
// file the links lead to, and that folder is synced.
void history_store::export_copy(std::int64_t id, const std::string& path) const {
    const history_entry e = with_copy(get(id));
    const std::string failed =
        "Unable to export entry " + std::to_string(id) + " of the history to " + path + ": ";
    const fs::path target = link_target(path);
    std::string temp;
    try {
        gzip_file_reader reader(d->copy_file(e.content.sha1), e.content);
        unique_fd fd;
        for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
            temp = target.string() + ".part-" + unique_suffix();
            fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            // Any error other than a taken name stops at once.
            if (fd.get() < 0 && errno != EEXIST) {
                const int error = errno;
                temp.clear();
                throw std::runtime_error("unable to write in the folder of " + target.string() +
                                         " (" + reason(error) + ")");
            }
        }
        if (fd.get() < 0) {
            temp.clear();
            throw std::runtime_error("no temporary name is free beside " + target.string());
        }
        byte_buffer chunk(COPY_BUFFER_BYTES);
        while (const std::size_t n = reader.read(chunk.data(), chunk.size()))
            write_all(fd.get(), std::string(chunk.chars(), n), temp);
        sync_file(fd.get(), temp);
        if (!fd.close())
            throw std::runtime_error("unable to write " + temp + " (" + reason(errno) + ")");
        rename_file(temp, target.string());
        temp.clear();
        // A bare file name has an empty parent, so "." syncs the working folder.
        sync_folder(target.parent_path().empty() ? "." : target.parent_path().string());
    } catch (const std::exception& error) {
        if (!temp.empty())
            ::unlink(temp.c_str());
        throw std::runtime_error(failed + error.what());
    }
}

// The stream checks as it is read; a mismatch makes it bad when the last byte is reached.
std::unique_ptr<std::istream> history_store::open_copy(std::int64_t id) const {
    const history_entry e = with_copy(get(id));
    try {
        return open_gzip_file(d->copy_file(e.content.sha1), e.content);
    } catch (const std::exception& error) {
        throw std::runtime_error("Unable to open the copy of entry " + std::to_string(id) +
                                 " of the history: " + error.what());
    }
}

// Decompresses to nowhere. The reader throws at the end if size, CRC-32 or SHA-1 differ.
void history_store::check_copy(std::int64_t id) const {
    const history_entry e = with_copy(get(id));
    try {
        gzip_file_reader reader(d->copy_file(e.content.sha1), e.content);
        byte_buffer chunk(COPY_BUFFER_BYTES);
        while (reader.read(chunk.data(), chunk.size()) > 0) {
        }
    } catch (const std::exception& error) {
        throw std::runtime_error("The copy of entry " + std::to_string(id) +
                                 " of the history cannot be used: " + error.what());
    }
}

// get throws for an entry that is not kept before any lock is taken. Under the exclusive lock, no
// store can be between naming an existing copy and committing.
void history_store::remove(std::int64_t id) {
    get(id);
    try {
        folder_lock lock(d->lock_path, LOCK_EX, true);
        d->remove_locked(id);
    } catch (const std::exception& error) {
        throw std::runtime_error("Unable to delete entry " + std::to_string(id) +
                                 " of the history: " + error.what());
    }
}

// The bytes of distinct copies kept, as prune compares them with the budget.
std::uint64_t history_store::space_used() const {
    d->ensure_current();
    return d->space_used();
}

// --- Learned games ----------------------------------------------------------

namespace {

// The size column is narrowed to 32 bits for num_bytes.
learned_game learned_of_row(const statement& s) {
    learned_game g;
    g.system = system_of(s.text(0));
    g.key = static_cast<std::uint64_t>(s.integer(1));
    g.name = s.text(2);
    g.publisher = s.text(3);
    g.num_bytes = static_cast<std::uint32_t>(s.integer(4));
    g.crc32 = s.text(5);
    g.sha1 = s.text(6);
    return g;
}

// INSERT OR REPLACE: a game with the same system and key replaces the earlier one. Its texts are
// cleaned to UTF-8 first.
void insert_learned(sqlite3* db, const learned_game& g) {
    statement insert(db, "INSERT OR REPLACE INTO learned_games (system, key, name, publisher, "
                         "size, crc32, sha1) VALUES (?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, system_text(g.system))
        .bind(2, static_cast<std::int64_t>(g.key))
        .bind(3, utf8_clean(g.name))
        .bind(4, utf8_clean(g.publisher))
        .bind(5, static_cast<std::int64_t>(g.num_bytes))
        .bind(6, utf8_clean(g.crc32))
        .bind(7, utf8_clean(g.sha1));
    insert.step();
}

} // namespace

// Ordered by the system's text, then by key.
std::vector<learned_game> history_store::learned_games() const {
    d->ensure_current();
    std::lock_guard<std::mutex> lock(d->mutex);
    statement select(d->db, "SELECT system, key, name, publisher, size, crc32, sha1 FROM "
                            "learned_games ORDER BY system, key");
    std::vector<learned_game> games;
    while (select.step())
        games.push_back(learned_of_row(select));
    return games;
}

// The key as a 64-bit integer, with the system as text, as insert_learned stored them.
std::optional<learned_game> history_store::find_learned_game(system_type system,
                                                             std::uint64_t key) const {
    d->ensure_current();
    std::lock_guard<std::mutex> lock(d->mutex);
    statement select(d->db, "SELECT system, key, name, publisher, size, crc32, sha1 FROM "
                            "learned_games WHERE system = ? AND key = ?");
    select.bind(1, system_text(system)).bind(2, static_cast<std::int64_t>(key));
    if (!select.step())
        return std::nullopt;
    return learned_of_row(select);
}

std::size_t history_store::learned_game_count() const {
    d->ensure_current();
    std::lock_guard<std::mutex> lock(d->mutex);
    statement select(d->db, "SELECT COUNT(*) FROM learned_games");
    select.step();
    return static_cast<std::size_t>(select.integer(0));
}

// A game of no known system is refused before the database is touched.
void history_store::learn_game(const learned_game& game) {
    if (game.system != SYSTEM_NEO_GEO_POCKET && game.system != SYSTEM_WONDERSWAN)
        throw std::invalid_argument("A learned game needs a system");
    try {
        d->ensure_current();
        std::lock_guard<std::mutex> lock(d->mutex);
        transaction t(d->db);
        insert_learned(d->db, game);
        t.commit();
    } catch (const std::exception& e) {
        throw std::runtime_error("Unable to write the learned game catalog " + d->db_path + ": " +
                                 e.what());
    }
}

// Imports only into an empty catalog: if any row exists, this returns false without writing. Games
// of unknown systems are skipped; the rest go in one transaction.
bool history_store::import_learned_games(const std::vector<learned_game>& games) {
    try {
        d->ensure_current();
        std::lock_guard<std::mutex> lock(d->mutex);
        transaction t(d->db);
        statement count(d->db, "SELECT 1 FROM learned_games LIMIT 1");
        if (count.step())
            return false;
        for (const learned_game& g : games)
            if (g.system == SYSTEM_NEO_GEO_POCKET || g.system == SYSTEM_WONDERSWAN)
                insert_learned(d->db, g);
        t.commit();
        return true;
    } catch (const std::exception& e) {
        throw std::runtime_error("Unable to write the learned game catalog " + d->db_path + ": " +
                                 e.what());
    }
}
