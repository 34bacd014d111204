// Checksums of dumps, computed while the bytes stream.
#include "verify/dump_digest.h"

#include "support/random_bytes.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// Digests a whole string through digest_stream with no prefix lengths; every other digest in these
// tests is compared against this one.
dump_digest of(const std::string& bytes) {
    std::istringstream in(bytes);
    return digest_stream(in);
}

// Takes at most `room` bytes, like a full disk.
struct limited_sink : std::streambuf {
    // Models a file that can hold only `room` more bytes; what it accepted is kept in `kept` so
    // the test can compare it with the data.
    explicit limited_sink(std::size_t room) : room(room) {}
    // Stores as many of the n bytes as room still allows and reports that count; once room reaches
    // 0 each write returns 0, so the wrapping ostream sees a short write. For example, with room
    // 1234 a 5000-byte write keeps 1234 bytes and leaves room at 0.
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const std::size_t take = std::min<std::size_t>(room, static_cast<std::size_t>(n));
        kept.append(s, take);
        room -= take;
        return static_cast<std::streamsize>(take);
    }
    // Single characters go through xsputn so they count against room too; returning eof when
    // nothing fits makes the stream fail.
    int_type overflow(int_type c) override {
        const char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }
    std::size_t room;
    std::string kept;
};

} // namespace

TEST(dump_digest, known_values) {
    struct case_ {
        std::string bytes;
        const char* crc32;
        const char* sha1;
    };
    // The CRC is compared as eight hex digits through crc32_text, and the empty input must give a
    // CRC of 00000000, not an empty string.
    const case_ cases[] = {
        {"", "00000000", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "352441c2", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"The quick brown fox jumps over the lazy dog", "414fa339",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
    };
    for (const case_& c : cases) {
        const dump_digest d = of(c.bytes);
        EXPECT_EQ(d.size, c.bytes.size());
        EXPECT_EQ(d.crc32_text(), c.crc32);
        EXPECT_EQ(d.sha1, c.sha1);
    }
}

TEST(dump_digest, the_stream_passes_every_byte_and_digests_them_however_they_are_written) {
    const std::string data = random_bytes(200000, 7);
    const dump_digest whole = of(data);
    // Chunks of 1, 63, 65536 and all 200000 bytes show that the result does not depend on how the
    // writes are split, including writes that straddle the 64 KiB and 128 KiB prefix boundaries.
    for (std::size_t chunk : {std::size_t(1), std::size_t(63), std::size_t(65536), data.size()}) {
        std::ostringstream file;
        digesting_ostream out(file);
        for (std::size_t at = 0; at < data.size(); at += chunk)
            out.write(data.data() + at,
                      static_cast<std::streamsize>(std::min(chunk, data.size() - at)));
        // A single put reaches the stream buffer through overflow rather than xsputn, so this path
        // must also reach the file and the digest.
        out.put('x');
        out.flush();
        ASSERT_TRUE(out.good());
        EXPECT_EQ(file.str(), data + "x");
        dump_digest expected = of(data + "x");
        EXPECT_EQ(out.digest(), expected) << "chunk " << chunk;
        // The leading parts reached: 64 KiB and 128 KiB, each the digest of its own bytes.
        ASSERT_EQ(out.prefix_digests().size(), 2u);
        EXPECT_EQ(out.prefix_digests()[0], of(data.substr(0, 0x10000)));
        EXPECT_EQ(out.prefix_digests()[1], of(data.substr(0, 0x20000)));
    }
    EXPECT_EQ(whole.size, data.size());
}

TEST(dump_digest, only_the_bytes_the_file_took_are_digested_and_the_stream_fails) {
    const std::string data = random_bytes(5000, 3);
    limited_sink sink(1234);
    std::ostream file(&sink);
    digesting_ostream out(file);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Only 1234 of 5000 bytes fit, so the stream goes bad, and the digest covers just the bytes
    // the sink took, not everything handed to write.
    EXPECT_TRUE(out.bad());
    EXPECT_EQ(sink.kept, data.substr(0, 1234));
    EXPECT_EQ(out.digest(), of(data.substr(0, 1234)));
}

TEST(dump_digest, a_stream_is_digested_from_its_start_and_left_there) {
    const std::string data = random_bytes(70000, 5);
    std::istringstream in(data);
    // The read position starts at 100, yet the digest covers the stream from offset 0 and tellg
    // afterwards is 0, so digest_stream works from the start and leaves the stream there.
    in.seekg(100);
    std::vector<dump_digest> prefixes;
    // With boundaries 0x10000 and 0x20000, a 70000-byte stream reaches only the first (65536 ≤
    // 70000 < 131072), so exactly one prefix digest comes back.
    const dump_digest d = digest_stream(in, {0x10000, 0x20000}, &prefixes);
    EXPECT_EQ(d, of(data));
    ASSERT_EQ(prefixes.size(), 1u);
    EXPECT_EQ(prefixes[0], of(data.substr(0, 0x10000)));
    EXPECT_EQ(in.tellg(), std::streampos(0));
    // A path that cannot be opened throws runtime_error rather than yielding an empty digest.
    EXPECT_THROW(digest_file("/nonexistent/file.ngp"), std::runtime_error);
}
