#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A tar archive (POSIX ustar) built in memory: regular files only, each
// readable by everyone, owned by nobody in particular.
class tar_archive {
public:
    // Adds a file. Throws std::invalid_argument for a name that does not fit
    // a ustar header (100 bytes, or 255 split at a '/') or is not relative.
    void add(const std::string& name, const std::string& contents, std::int64_t mtime);
    // The archive: the files, then the two zero blocks that end it.
    std::string finish() const;
    // The names added, in order.
    const std::vector<std::string>& names() const { return added; }

private:
    std::string bytes;
    std::vector<std::string> added;
};

// The bytes as a gzip member (RFC 1952), without a name or time in the
// header. Throws std::runtime_error when zlib fails.
std::string gzip_bytes(const std::string& bytes);
