/*
 * Builds known-dump catalogs in temporary files for the verify tests. One SQL script creates a
 * Dumps table and adds one INSERT per row, with each text escaped by sql_text. digest_of hashes an
 * in-memory buffer through digest_stream, the same routine a streamed file goes through. The
 * expected digests in a list therefore match those of a dump read from a stream.
 */
#pragma once

#include "catalogs/catalog_test_support.h"
#include "support/temp_folder.h"
#include "verify/dump_digest.h"
#include "verify/known_good_list.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

// A list of known dumps in a temporary file, with the rows a test needs.
struct known_dump_row {
    std::string name;
    std::string publisher;
    std::string year;
    std::string list;
    dump_digest digest;
};

inline std::string sql_text(const std::string& s) {
    std::string quoted = "'";
    // Doubles each single quote, so it's becomes 'it''s' and a text cannot close the SQL literal
    // early; an empty text gives ''.
    for (char c : s)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

inline std::unique_ptr<temp_catalog> known_dumps_file(const std::vector<known_dump_row>& rows) {
    std::string sql = "CREATE TABLE Dumps (Name TEXT NOT NULL, Publisher TEXT, Year TEXT, "
                      "Serial TEXT, Size INTEGER NOT NULL, Crc32 TEXT NOT NULL, Sha1 TEXT NOT "
                      "NULL, System TEXT NOT NULL, Entry TEXT);";
    // Serial and Entry are always NULL; the row's list name goes into the System column.
    for (const known_dump_row& r : rows)
        sql += "INSERT INTO Dumps VALUES (" + sql_text(r.name) + ", " + sql_text(r.publisher) +
               ", " + sql_text(r.year) + ", NULL, " + std::to_string(r.digest.size) + ", " +
               sql_text(r.digest.crc32_text()) + ", " + sql_text(r.digest.sha1) + ", " +
               sql_text(r.list) + ", NULL);";
    return std::make_unique<temp_catalog>(sql);
}

inline dump_digest digest_of(const std::string& bytes) {
    std::istringstream in(bytes);
    return digest_stream(in);
}

inline dump_digest digest_of(const std::vector<unsigned char>& bytes) {
    return digest_of(std::string(bytes.begin(), bytes.end()));
}
