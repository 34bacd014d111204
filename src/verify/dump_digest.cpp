/*
 * Computes a digest over a whole dump, digests of its leading bytes at a set of prefix sizes, and
 * a header scan of every byte. dump_digester takes bytes in any chunking, splits each chunk at the
 * next prefix boundary and records a snapshot of the running digest exactly there. digest_stream
 * feeds it from an istream read in blocks; digesting_ostream feeds it with the bytes written
 * through it, counting only the bytes its target stream accepted.
 */
#include "verify/dump_digest.h"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace {

constexpr std::size_t READ_CHUNK = 0x10000;

} // namespace

// Powers of two from 0x10000 to 0x4000000, eleven sizes, built once on first use.
const std::vector<std::uint64_t>& default_prefix_sizes() {
    static const std::vector<std::uint64_t> sizes = [] {
        std::vector<std::uint64_t> v;
        for (std::uint64_t s = 0x10000; s <= 0x4000000; s <<= 1)
            v.push_back(s);
        return v;
    }();
    return sizes;
}

// Sorted ascending with duplicates and zeros removed, so pending.front() is always the next
// boundary above the bytes seen so far.
dump_digester::dump_digester(std::vector<std::uint64_t> prefix_sizes)
    : pending(std::move(prefix_sizes)) {
    std::sort(pending.begin(), pending.end());
    pending.erase(std::unique(pending.begin(), pending.end()), pending.end());
    pending.erase(std::remove(pending.begin(), pending.end(), 0u), pending.end());
}

dump_digester::~dump_digester() = default;

void dump_digester::update(const unsigned char* data, std::size_t n) {
    // The header scanner sees every byte before any splitting.
    scanner.update(data, n);
    // Example: prefixes {0x10000, 0x20000}, 0xF000 bytes already seen, 0x12000 bytes given; 0x1000
    // bytes reach 0x10000 and are recorded, 0x10000 more reach 0x20000 and are recorded, and the
    // last 0x1000 go in whole once pending is empty.
    while (n > 0) {
        if (pending.empty()) {
            current.update(data, n);
            return;
        }
        // Never negative, because each part stops at the boundary and a reached boundary is
        // removed at once.
        const std::uint64_t to_prefix = pending.front() - current.size();
        const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(n, to_prefix));
        current.update(data, part);
        data += part;
        n -= part;
        if (current.size() == pending.front()) {
            // Snapshots are appended in ascending prefix order; a prefix longer than the data is
            // never recorded.
            reached.push_back(result());
            pending.erase(pending.begin());
        }
    }
}

dump_digest dump_digester::result() const {
    return current.result();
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
    // Digests only the count the target accepted, so after a short write the digest still matches
    // what actually reached the target.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        if (!target || n <= 0)
            return 0;
        const std::streamsize taken = target->sputn(s, n);
        if (taken > 0)
            digester.update(reinterpret_cast<const unsigned char*>(s),
                            static_cast<std::size_t>(taken));
        return taken;
    }

    // No put area is ever set, so every single character written arrives here; an eof argument is
    // a flush request and reports success.
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

    // Without a target, -1 makes the stream report the sync as failed.
    int sync() override { return target ? target->pubsync() : -1; }

private:
    std::streambuf* target;
    dump_digester digester;
};

// The base gets a null buffer because buf is not built yet when the base is constructed.
digesting_ostream::digesting_ostream(std::ostream& target, std::vector<std::uint64_t> prefix_sizes)
    : std::ostream(nullptr), buf(new buffer(target.rdbuf(), std::move(prefix_sizes))) {
    // Attaching the buffer clears the stream state, so the badbit for a failed target has to be
    // set after this call.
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

// Rewinds before reading, clearing any earlier eof or fail, so the whole stream is digested
// wherever it was positioned.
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
        // The last read stops at the end of the file but still yields its bytes, so they are
        // digested before the loop ends.
        const std::streamsize got = in.gcount();
        if (got > 0)
            digester.update(reinterpret_cast<const unsigned char*>(chunk.data()),
                            static_cast<std::size_t>(got));
    }
    // Only the end of the file may stop the reading.
    if (in.bad() || !in.eof())
        throw std::runtime_error("Unable to read the file");
    // Rewinds again, so the caller can read the stream from the start.
    in.clear();
    in.seekg(0, std::ios::beg);
    if (prefixes)
        *prefixes = digester.prefixes();
    if (header)
        *header = digester.header();
    return digester.result();
}

dump_digest digest_file(const std::string& path) {
    // Binary mode, so the bytes digested are the file's exact bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Unable to read the file");
    return digest_stream(in);
}
