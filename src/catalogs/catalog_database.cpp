/*
 * Runs the catalogs' single-row lookups on a read-only SQLite connection. open and close bracket
 * the connection's life. lookup prepares its query again on each call through the statement
 * wrapper, binds the key to :hash, and copies the first row's two columns out before the statement
 * is finalized.
 */
#include "catalogs/catalog_database.h"

#include <sqlite3.h>

#include <stdexcept>

namespace {

// A prepared statement that is finalized when it leaves scope. handle stays null when preparing
// fails, and finalizing null does nothing.
class statement {
public:
    statement(sqlite3* db, const char* query) {
        if (sqlite3_prepare_v2(db, query, -1, &handle, nullptr) != SQLITE_OK)
            handle = nullptr;
    }
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;
    ~statement() { sqlite3_finalize(handle); }

    sqlite3_stmt* handle = nullptr;
};

std::string column_text(sqlite3_stmt* stmt, int column) {
    const unsigned char* text = sqlite3_column_text(stmt, column);
    if (!text)
        return std::string();
    // The byte count is read after the text pointer, so a text with embedded NULs keeps its full
    // length.
    return std::string(reinterpret_cast<const char*>(text),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

} // namespace

sqlite3* catalog_database::open(const char* path) {
    sqlite3* db = nullptr;
    int rc = path ? sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY, nullptr) : SQLITE_CANTOPEN;
    if (rc != SQLITE_OK) {
        // A failed open can still leave a connection handle, so it is released before throwing.
        sqlite3_close_v2(db);
        throw std::runtime_error("Unable to open database");
    }
    return db;
}

void catalog_database::close(sqlite3* db) {
    sqlite3_close_v2(db);
}

bool catalog_database::lookup(sqlite3* db, const char* query, std::int64_t key, row& result) {
    if (!db)
        return false;
    statement stmt(db, query);
    if (!stmt.handle)
        return false;
    int index = sqlite3_bind_parameter_index(stmt.handle, ":hash");
    if (index == 0 || sqlite3_bind_int64(stmt.handle, index, key) != SQLITE_OK)
        return false;
    if (sqlite3_step(stmt.handle) != SQLITE_ROW)
        return false;
    result.first = column_text(stmt.handle, 0);
    result.second_is_null = sqlite3_column_type(stmt.handle, 1) == SQLITE_NULL;
    if (!result.second_is_null) {
        // The second column is kept both as an integer and as text, and each catalog reads the
        // form it stores.
        result.second_integer = sqlite3_column_int64(stmt.handle, 1);
        result.second_text = column_text(stmt.handle, 1);
    }
    return true;
}
