/*
 * Answers lookups in the known good dump database through SQLite. The constructor opens it via
 * catalog_database and refuses a file whose Dumps table cannot be counted. After that, find and
 * count each prepare a fresh statement, bind named parameters and read one row. Statements are
 * held by a unique_ptr that finalizes them, so each early return releases them. Failures in
 * preparing, binding or stepping read as no match or a count of zero rather than as exceptions.
 */
#include "verify/known_good_list.h"

#include "catalogs/catalog_database.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace {

struct statement_deleter {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, statement_deleter>;

statement prepare(sqlite3* db, const char* query) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return statement();
    }
    return statement(s);
}

std::string text(sqlite3_stmt* s, int column) {
    // A NULL column reads as the empty text; the byte count is passed so that embedded zero bytes
    // are kept.
    const unsigned char* t = sqlite3_column_text(s, column);
    if (!t)
        return std::string();
    return std::string(reinterpret_cast<const char*>(t),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

bool bind_text(sqlite3_stmt* s, const char* name, const std::string& value) {
    const int index = sqlite3_bind_parameter_index(s, name);
    // An index of 0 means the query has no parameter of that name. SQLITE_TRANSIENT makes SQLite
    // copy the text, so value need not outlive the statement.
    return index != 0 && sqlite3_bind_text(s, index, value.c_str(), static_cast<int>(value.size()),
                                           SQLITE_TRANSIENT) == SQLITE_OK;
}

// :systems is a list of names with a space on each side, e.g. " ngp ngpc ", so instr finds " ngp "
// but not part of a longer name. An empty list matches every system. The rowid order makes the
// earliest entry win among duplicates.
const char* const FIND_QUERY =
    "SELECT Name, Publisher, Year, Serial, Size, Crc32, Sha1, System FROM Dumps "
    "WHERE Sha1 = :sha1 AND Crc32 = :crc32 AND Size = :size "
    "AND (:systems = '' OR instr(:systems, ' ' || System || ' ') > 0) "
    "ORDER BY rowid LIMIT 1";

} // namespace

system_type known_dump::system() const {
    if (list == "ngp" || list == "ngpc")
        return SYSTEM_NEO_GEO_POCKET;
    if (list == "wswan" || list == "wscolor")
        return SYSTEM_WONDERSWAN;
    return SYSTEM_UNKNOWN;
}

known_good_list::known_good_list(const std::string& path)
    : db(catalog_database::open(path.c_str())) {
    // A file that is no list at all (or an empty one left by a failed build)
    // is refused here rather than answering every lookup with "unknown".
    statement check = prepare(db, "SELECT count(*) FROM Dumps");
    // Stepping is what runs the count, so a missing Dumps table or an unreadable file fails here.
    // The statement is finalized before the database is closed.
    if (!check || sqlite3_step(check.get()) != SQLITE_ROW) {
        check.reset();
        catalog_database::close(db);
        throw std::runtime_error("Unable to open database");
    }
}

known_good_list::~known_good_list() {
    catalog_database::close(db);
}

std::optional<known_dump> known_good_list::find(const dump_digest& digest,
                                                system_type system) const {
    statement s = prepare(db, FIND_QUERY);
    if (!s)
        return std::nullopt;
    std::string systems;
    if (system == SYSTEM_NEO_GEO_POCKET)
        systems = " ngp ngpc ";
    else if (system == SYSTEM_WONDERSWAN)
        systems = " wswan wscolor ";
    const int size_index = sqlite3_bind_parameter_index(s.get(), ":size");
    if (!bind_text(s.get(), ":sha1", digest.sha1) ||
        !bind_text(s.get(), ":crc32", digest.crc32_text()) ||
        !bind_text(s.get(), ":systems", systems) || size_index == 0 ||
        sqlite3_bind_int64(s.get(), size_index, static_cast<sqlite3_int64>(digest.size)) !=
            SQLITE_OK)
        return std::nullopt;
    if (sqlite3_step(s.get()) != SQLITE_ROW)
        return std::nullopt;
    known_dump dump;
    dump.name = text(s.get(), 0);
    dump.publisher = text(s.get(), 1);
    dump.year = text(s.get(), 2);
    dump.serial = text(s.get(), 3);
    dump.size = static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 4));
    dump.crc32 = digest.crc32;
    dump.sha1 = text(s.get(), 6);
    dump.list = text(s.get(), 7);
    return dump;
}

std::uint64_t known_good_list::count(const std::string& list) const {
    // An empty :list makes the first test true for every row, so all lists are counted together.
    statement s = prepare(db, "SELECT count(*) FROM Dumps WHERE :list = '' OR System = :list");
    if (!s || !bind_text(s.get(), ":list", list) || sqlite3_step(s.get()) != SQLITE_ROW)
        return 0;
    return static_cast<std::uint64_t>(sqlite3_column_int64(s.get(), 0));
}
