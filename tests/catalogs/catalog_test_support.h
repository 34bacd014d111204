#pragma once

#include <sqlite3.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>

// A catalog file in a fresh temporary folder, made from SQL text and removed
// with the folder afterwards.
class temp_catalog {
public:
    explicit temp_catalog(const std::string& sql) {
        char pattern[] = "/tmp/catalog_test_XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        folder = pattern;
        path = folder + "/games.db";
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
            throw std::runtime_error("cannot create test catalog");
        char* error = nullptr;
        int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
        std::string message = error ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        if (rc != SQLITE_OK)
            throw std::runtime_error("test catalog SQL failed: " + message);
    }
    temp_catalog(const temp_catalog&) = delete;
    temp_catalog& operator=(const temp_catalog&) = delete;
    ~temp_catalog() {
        unlink(path.c_str());
        rmdir(folder.c_str());
    }

    std::string folder;
    std::string path;
};

// The folder of the running test program, whose parent holds the catalogs
// built with the program.
inline std::string test_program_folder() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return ".";
    std::string exe(buffer, static_cast<std::size_t>(n));
    return exe.substr(0, exe.rfind('/'));
}
