#pragma once

#include "support/random_bytes.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdlib.h>
#include <string>

// A folder of its own for each test, removed with what is in it.
struct temp_folder {
    std::string path;
    temp_folder() {
        char name[] = "/tmp/operations-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~temp_folder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
