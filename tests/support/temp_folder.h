/*
 * Creates a unique folder under /tmp when constructed and deletes it, with everything in it, when
 * destroyed, so each test gets its own place for files. operator/ builds paths inside the folder,
 * and names() or the static list() report what it holds.
 */
#pragma once

#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

// A fresh folder below /tmp, removed with everything in it.
class temp_folder {
public:
    temp_folder() {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/neotandro_test_XXXXXX";
        if (!mkdtemp(pattern))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    // Copying is disabled so that two objects never own, and remove, the same folder.
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    ~temp_folder() {
        // The error_code overload keeps remove_all from throwing inside a destructor; a failure is
        // only reported on stderr.
        std::error_code error;
        std::filesystem::remove_all(path, error);
        if (error)
            std::fprintf(stderr, "could not remove %s: %s\n", path.c_str(),
                         error.message().c_str());
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

    // The names in the folder, "." and ".." left out.
    std::set<std::string> names() const { return list(path); }
    static std::set<std::string> list(const std::string& folder) {
        std::set<std::string> result;
        // A folder that cannot be opened gives an empty set rather than an error.
        if (DIR* d = opendir(folder.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    result.insert(e->d_name);
            closedir(d);
        }
        return result;
    }

    std::string path;
};
