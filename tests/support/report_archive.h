#pragma once

// Reading the problem reports the tests write: a gzip-compressed tar archive.

#include <zlib.h>

#include <cstring>
#include <map>
#include <string>

// The whole of a gzip file, uncompressed; empty when it cannot be opened.
inline std::string gunzip(const std::string& path) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in)
        return std::string();
    std::string out;
    char buffer[65536];
    int n = 0;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    gzclose(in);
    return out;
}

// The members of a tar archive, by name.
inline std::map<std::string, std::string> members_of(const std::string& tar) {
    std::map<std::string, std::string> members;
    std::size_t at = 0;
    while (at + 512 <= tar.size() && tar[at] != '\0') {
        const char* header = tar.data() + at;
        std::string name(header, strnlen(header, 100));
        const std::string prefix(header + 345, strnlen(header + 345, 155));
        if (!prefix.empty())
            name = prefix + "/" + name;
        const std::size_t size = std::stoull(std::string(header + 124, 11), nullptr, 8);
        members[name] = tar.substr(at + 512, size);
        at += 512 + (size + 511) / 512 * 512;
    }
    return members;
}
