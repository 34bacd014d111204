/*
 * Builds a ustar archive in memory and gzips it. Each add checks the member name and splits a long
 * one at a '/' into the prefix and name fields. It then fills a 512-byte header, computes the
 * checksum last over the finished block, and appends the contents padded to a block boundary.
 * finish returns the stored bytes plus the two zero blocks that end an archive, leaving the object
 * unchanged, and gzip_bytes compresses any buffer in a single deflate call.
 */
#include "services/tar_archive.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace {

constexpr std::size_t BLOCK = 512;

// An octal field of `size` bytes: size - 1 digits, then a NUL.
void put_octal(char* field, std::size_t size, std::uint64_t value) {
    field[size - 1] = '\0';
    for (std::size_t i = size - 1; i-- > 0; value >>= 3)
        field[i] = static_cast<char>('0' + (value & 7));
    if (value != 0)
        throw std::invalid_argument("Too large a file for an archive member");
}

} // namespace

void tar_archive::add(const std::string& name, const std::string& contents, std::int64_t mtime) {
    if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos)
        throw std::invalid_argument("Not a name for an archive member: " + name);
    std::string prefix;
    std::string rest = name;
    // A name over 100 bytes is split at the last '/' at or before offset 155, so the prefix fits
    // its 155 bytes; the remainder must fit 100.
    if (rest.size() > 100) {
        const std::size_t slash = name.rfind('/', 155);
        if (slash == std::string::npos || name.size() - slash - 1 > 100)
            throw std::invalid_argument("Too long a name for an archive member: " + name);
        prefix = name.substr(0, slash);
        rest = name.substr(slash + 1);
    }

    char header[BLOCK] = {};
    std::memcpy(header, rest.data(), rest.size());
    put_octal(header + 100, 8, 0644);
    put_octal(header + 108, 8, 0);
    put_octal(header + 116, 8, 0);
    put_octal(header + 124, 12, contents.size());
    put_octal(header + 136, 12, static_cast<std::uint64_t>(mtime < 0 ? 0 : mtime));
    header[156] = '0';
    std::memcpy(header + 257, "ustar", 6);
    std::memcpy(header + 263, "00", 2);
    std::memcpy(header + 345, prefix.data(), prefix.size());
    // The checksum is summed with its own field as eight spaces.
    std::memset(header + 148, ' ', 8);
    unsigned int sum = 0;
    for (unsigned char c : header)
        sum += c;
    // Six octal digits then a NUL, with the space put after them; 512 bytes of 255 sum to at most
    // 377000 octal, so six digits suffice.
    std::snprintf(header + 148, 8, "%06o", sum);
    header[155] = ' ';

    bytes.append(header, BLOCK);
    bytes += contents;
    // Pads to a whole block: 700 bytes of contents take 324 zeros, and an exact multiple takes
    // none.
    bytes.append((BLOCK - contents.size() % BLOCK) % BLOCK, '\0');
    added.push_back(name);
}

std::string tar_archive::finish() const {
    return bytes + std::string(2 * BLOCK, '\0');
}

std::string gzip_bytes(const std::string& bytes) {
    z_stream z{};
    // 15 bits of window, plus 16: a gzip header and trailer.
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("Unable to start compressing");
    // deflateBound sizes the buffer so one Z_FINISH call can complete the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&z, Z_FINISH);
    const std::size_t written = z.total_out;
    deflateEnd(&z);
    if (result != Z_STREAM_END)
        throw std::runtime_error("Unable to compress the report");
    out.resize(written);
    return out;
}
