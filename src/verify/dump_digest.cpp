#include "verify/dump_digest.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <stdexcept>

namespace {

constexpr std::size_t READ_CHUNK = 0x10000;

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

md_context new_context() {
    md_context ctx(EVP_MD_CTX_new());
    if (!ctx)
        throw std::bad_alloc();
    return ctx;
}

[[noreturn]] void digest_failed() {
    throw std::runtime_error("Unable to compute the SHA-1 of the data");
}

} // namespace

std::string dump_digest::crc32_text() const {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned int>(crc32));
    return text;
}

bool dump_digest::operator==(const dump_digest& other) const {
    return size == other.size && crc32 == other.crc32 && sha1 == other.sha1;
}

const std::vector<std::uint64_t>& default_prefix_sizes() {
    static const std::vector<std::uint64_t> sizes = [] {
        std::vector<std::uint64_t> v;
        for (std::uint64_t s = 0x10000; s <= 0x4000000; s <<= 1)
            v.push_back(s);
        return v;
    }();
    return sizes;
}

struct dump_digester::state {
    std::uint64_t size = 0;
    uLong crc = 0;
    md_context sha1 = new_context();

    state() {
        crc = ::crc32(0L, Z_NULL, 0);
        if (EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1)
            digest_failed();
    }
};

dump_digester::dump_digester(std::vector<std::uint64_t> prefix_sizes)
    : current(new state), pending(std::move(prefix_sizes)) {
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    pending.erase(std::remove(pending.begin(), pending.end(), 0u), pending.end());
}

dump_digester::~dump_digester() = default;

void dump_digester::feed(const unsigned char* data, std::size_t n) {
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

void dump_digester::update(const unsigned char* data, std::size_t n) {
    scanner.update(data, n);
    while (n > 0) {
        if (pending.empty()) {
            feed(data, n);
            return;
        }
        const std::uint64_t to_prefix = pending.front() - current->size;
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, to_prefix));
        feed(data, part);
        data += part;
        n -= part;
        if (current->size == pending.front()) {
            reached.push_back(result());
            pending.erase(pending.begin());
        }
    }
}

dump_digest dump_digester::finish(const state& s) const {
    md_context copy = new_context();
    if (EVP_MD_CTX_copy_ex(copy.get(), s.sha1.get()) != 1)
        digest_failed();
    unsigned char sha1[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(copy.get(), sha1, &length) != 1)
        digest_failed();
    dump_digest d;
    d.size = s.size;
    d.crc32 = static_cast<std::uint32_t>(s.crc);
    d.sha1 = hex(sha1, length);
    return d;
}

dump_digest dump_digester::result() const {
    return finish(*current);
}

// Passes every byte straight on to the target buffer; only what the target
// took is digested.
class digesting_ostream::buffer : public std::streambuf {
public:
    buffer(std::streambuf* target, std::vector<std::uint64_t> prefix_sizes)
        : target(target), digester(std::move(prefix_sizes)) {}

    dump_digester& digests() { return digester; }
    const dump_digester& digests() const { return digester; }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!target || n <= 0)
            return 0;
        const std::streamsize taken = target->sputn(s, n);
        if (taken > 0)
            digester.update(reinterpret_cast<const unsigned char*>(s),
                            static_cast<std::size_t>(taken));
        return taken;
    }

    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

    int sync() override { return target ? target->pubsync() : -1; }

private:
    std::streambuf* target;
    dump_digester digester;
};

digesting_ostream::digesting_ostream(std::ostream& target, std::vector<std::uint64_t> prefix_sizes)
    : std::ostream(nullptr), buf(new buffer(target.rdbuf(), std::move(prefix_sizes))) {
    rdbuf(buf.get());
    if (!target.good())
        setstate(std::ios::badbit);
}

digesting_ostream::~digesting_ostream() {
    // The base's destructor must not see a freed buffer.
    rdbuf(nullptr);
}

dump_digest digesting_ostream::digest() const {
    return buf->digests().result();
}

const std::vector<dump_digest>& digesting_ostream::prefix_digests() const {
    return buf->digests().prefixes();
}

const header_scanner& digesting_ostream::header() const {
    return buf->digests().header();
}

dump_digest digest_stream(std::istream& in, std::vector<std::uint64_t> prefix_sizes,
                          std::vector<dump_digest>* prefixes, header_scanner* header) {
    in.clear();
    in.seekg(0, std::ios::beg);
    if (!in)
        throw std::runtime_error("Unable to read the file");
    dump_digester digester(std::move(prefix_sizes));
    std::vector<char> chunk(READ_CHUNK);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        const std::streamsize got = in.gcount();
        if (got > 0)
            digester.update(reinterpret_cast<const unsigned char*>(chunk.data()),
                            static_cast<std::size_t>(got));
    }
    // Only the end of the file may stop the reading.
    if (in.bad() || !in.eof())
        throw std::runtime_error("Unable to read the file");
    in.clear();
    in.seekg(0, std::ios::beg);
    if (prefixes)
        *prefixes = digester.prefixes();
    if (header)
        *header = digester.header();
    return digester.result();
}

dump_digest digest_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Unable to read the file");
    return digest_stream(in);
}
