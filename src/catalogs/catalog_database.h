#pragma once

#include <cstdint>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

// Read-only access to a catalog file, shared by the two catalogs.
class catalog_database {
public:
    // Opens the file read-only; a missing file is not created. Throws
    // std::runtime_error "Unable to open database" when it cannot be opened.
    static sqlite3* open(const char* path);
    static void close(sqlite3* db);

    // One row of a lookup: two columns, each possibly NULL.
    struct row {
        std::string first;
        bool second_is_null = true;
        std::string second_text;
        std::int64_t second_integer = 0;
    };

    // Runs a query with the named parameter ":hash" bound to the key and reads
    // the first row. False when the query cannot be prepared or bound, or yields
    // no row.
    static bool lookup(sqlite3* db, const char* query, std::int64_t key, row& result);
};
