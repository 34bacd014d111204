#pragma once

// Checksums of contents: CRC-32 (zlib) and SHA-1 (OpenSSL) of exactly the
// bytes fed, computed while they stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct dump_digest {
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    // 40 lower-case hexadecimal digits.
    std::string sha1;

    // 8 lower-case hexadecimal digits, as the lists of known dumps write them.
    std::string crc32_text() const;
    bool operator==(const dump_digest& other) const;
    bool operator!=(const dump_digest& other) const { return !(*this == other); }
};

// The size, CRC-32 and SHA-1 of bytes fed in order.
class content_digester {
public:
    content_digester();
    content_digester(const content_digester&) = delete;
    content_digester& operator=(const content_digester&) = delete;
    ~content_digester();

    void update(const unsigned char* data, std::size_t n);
    // Of everything fed so far; feeding may go on afterwards.
    dump_digest result() const;
    std::uint64_t size() const;

private:
    struct state;
    std::unique_ptr<state> current;
};

// The CRC-32 of 8 hexadecimal digits (either case); false for anything else.
bool parse_crc32_text(const std::string& text, std::uint32_t& crc32);
// 40 lower-case hexadecimal digits.
bool is_sha1_text(const std::string& text);
