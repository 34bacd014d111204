/*
 * Computes the size, CRC-32 and SHA-1 of a byte stream in one pass, using zlib for the CRC and an
 * OpenSSL digest context for SHA-1. Results are rendered as lower-case hexadecimal text. result
 * works on a copy of the context, so a digester can report a digest and keep being fed. The
 * parsers check the text forms read back from files and the database.
 */
#include "history/content_digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>

namespace {

// Two characters per byte, high nibble first: the byte 0xA7 becomes "a7".
std::string hex(const unsigned char* data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        text[2 * i] = digits[data[i] >> 4];
        text[2 * i + 1] = digits[data[i] & 0x0F];
    }
    return text;
}

struct md_context_deleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using md_context = std::unique_ptr<EVP_MD_CTX, md_context_deleter>;

// Owns a fresh OpenSSL digest context, freed by md_context_deleter. A null context from
// EVP_MD_CTX_new is reported as bad_alloc.
md_context new_context() {
    md_context ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    return ctx;
}

[[noreturn]] void digest_failed() {
    throw std::runtime_error("Unable to compute the SHA-1 of the data");
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

// Zero-padded to eight digits: a CRC of 255 becomes "000000ff".
std::string dump_digest::crc32_text() const {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(crc32));
    return text;
}

bool dump_digest::operator==(const dump_digest& other) const {
    return size == other.size && crc32 == other.crc32 && sha1 == other.sha1;
}

struct content_digester::state {
    std::uint64_t size = 0;
    uLong crc = ::crc32(0L, Z_NULL, 0);
    md_context sha1 = new_context();
};

content_digester::content_digester() : current(new state) {
    if (EVP_DigestInit_ex(current->sha1.get(), EVP_sha1(), nullptr) != 1)
        digest_failed();
}

content_digester::~content_digester() = default;

// Each part updates the CRC, the SHA-1 context and the byte count together, so all three always
// describe the same bytes.
void content_digester::update(const unsigned char* data, std::size_t n) {
    // zlib takes at most a uInt at a time.
    while (n > 0) {
        const std::size_t part = std::min<std::size_t>(n, std::numeric_limits<uInt>::max());
        current->crc = ::crc32(current->crc, data, static_cast<uInt>(part));
        if (EVP_DigestUpdate(current->sha1.get(), data, part) != 1)
            digest_failed();
        current->size += part;
        data += part;
        n -= part;
    }
}

// Finalizing a digest context ends it. The SHA-1 is therefore taken from a copy, and the live
// context keeps accepting update.
dump_digest content_digester::result() const {
    md_context copy = new_context();
    if (EVP_MD_CTX_copy_ex(copy.get(), current->sha1.get()) != 1)
        digest_failed();
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.get(), sha1, &length) != 1)
        digest_failed();
    dump_digest d;
    d.size = current->size;
    d.crc32 = static_cast<std::uint32_t>(current->crc);
    d.sha1 = hex(sha1, length);
    return d;
}

std::uint64_t content_digester::size() const {
    return current->size;
}

// Accepts exactly eight digits in either case and shifts each one in. Both "000000FF" and
// "000000ff" give 255. On false, crc32 is left untouched.
bool parse_crc32_text(const std::string& text, std::uint32_t& crc32) {
    if (text.size() != 8)
        return false;
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0)
            return false;
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    crc32 = value;
    return true;
}

// Unlike parse_crc32_text, only lower-case digits pass, the form hex writes. A SHA-1 text that
// passes is used as a file name.
bool is_sha1_text(const std::string& text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}
