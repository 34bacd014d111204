/*
 * Writes a byte stream into a gzip file through a zlib deflate stream, and reads such a file back
 * through inflate while checking the output against an expected digest. The writer digests the raw
 * bytes as they arrive, stores slices that measure as random without compression, and counts the
 * compressed bytes it puts on disk. Its caller must call finish before the file is a complete gzip
 * stream. The reader fails as soon as its output runs past the expected size, and checks size,
 * CRC-32 and SHA-1 when inflate reaches the stream end. A streambuf and istream pair wrap the
 * reader so callers can consume a file as a std::istream.
 */
#include "history/compressed_file.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <streambuf>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A gzip wrapper around deflate's stream (zlib's windowBits + 16).
constexpr int GZIP_WINDOW = 15 + 16;

std::string reason(int error) {
    return std::strerror(error);
}

// Bytes that look random to the first order (more than 7.95 bits of entropy
// a byte) do not shrink: they are stored as they are, about fifty times
// faster than deflate's fastest level gets nothing out of them.
constexpr std::size_t SLICE_BYTES = 0x40000;

// Measures order-0 entropy in bits per byte by adding -c·log2(c/n) over the byte counts. A slice
// of one repeated value scores 0. A slice where all 256 values occur equally often scores exactly
// 8 and is stored. Slices under 4096 bytes always return false, so they are always deflated.
bool incompressible(const unsigned char* data, std::size_t n) {
    if (n < 0x1000)
        return false;
    std::uint32_t counts[256] = {};
    for (std::size_t i = 0; i < n; ++i)
        ++counts[data[i]];
    double bits = 0;
    for (std::uint32_t c : counts)
        if (c)
            bits -= c * std::log2(static_cast<double>(c) / n);
    return bits / n > 7.95;
}

} // namespace

// out receives one round of deflate output at a time. level records the level in force so
// set_level can skip a change that changes nothing.
struct gzip_file_writer::stream {
    z_stream z{};
    bool open = false;
    int level = Z_BEST_SPEED;
    byte_buffer out = byte_buffer(COPY_BUFFER_BYTES);
};

gzip_file_writer::gzip_file_writer(int fd, std::string path)
    : z(new stream), fd(fd), path(std::move(path)) {
    if (deflateInit2(&z->z, Z_BEST_SPEED, Z_DEFLATED, GZIP_WINDOW, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("unable to compress " + this->path + " (zlib cannot start)");
    z->open = true;
}

gzip_file_writer::~gzip_file_writer() {
    if (z->open)
        deflateEnd(&z->z);
}

// write may accept fewer bytes than asked, so this loops until all n bytes of the output buffer
// reach fd. EINTR retries, and a zero return throws instead of spinning. written counts compressed
// bytes, which compressed_size reports.
void gzip_file_writer::write_out(std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        const ssize_t w = ::write(fd, z->out.data() + done, n - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            throw std::runtime_error("unable to write " + path + " (" + reason(errno) + ")");
        if (w == 0)
            throw std::runtime_error("unable to write " + path + " (nothing was written)");
        done += static_cast<std::size_t>(w);
    }
    written += n;
}

// Each round hands deflate the whole output buffer and writes whatever it produced. With
// Z_NO_FLUSH the loop goes on only while deflate filled the buffer, since more output may be
// pending. With Z_FINISH it goes on until Z_STREAM_END, because the rest of the stream and the
// trailer may need several rounds.
void gzip_file_writer::deflate_to_file(int flush) {
    do {
        z->z.next_out = z->out.data();
        z->z.avail_out = static_cast<uInt>(z->out.size());
        const int result = deflate(&z->z, flush);
        if (result == Z_STREAM_ERROR)
            throw std::runtime_error("unable to compress " + path + " (zlib failed)");
        write_out(z->out.size() - z->z.avail_out);
        if (flush == Z_FINISH && result == Z_STREAM_END)
            return;
    } while (z->z.avail_out == 0 || flush == Z_FINISH);
}

// The digest covers the uncompressed bytes before any slicing. Input is cut into SLICE_BYTES
// slices and each is judged on its own: a 600 KiB write becomes slices of 256, 256 and 88 KiB, and
// only the random-looking ones switch the stream to level 0. The slice size also keeps avail_in
// within a uInt.
void gzip_file_writer::write(const unsigned char* data, std::size_t n) {
    digester.update(data, n);
    while (n > 0) {
        const std::size_t part = std::min(n, SLICE_BYTES);
        set_level(incompressible(data, part) ? Z_NO_COMPRESSION : Z_BEST_SPEED);
        z->z.next_in = const_cast<unsigned char*>(data);
        z->z.avail_in = static_cast<uInt>(part);
        deflate_to_file(Z_NO_FLUSH);
        data += part;
        n -= part;
    }
}

// deflateParams answers Z_BUF_ERROR when it ran out of output room. What it produced is written
// and the call repeated until Z_OK, and any other answer throws. Returning early for an unchanged
// level means consecutive slices of one kind cost no extra flush.
void gzip_file_writer::set_level(int level) {
    if (level == z->level)
        return;
    // The bytes given so far are compressed at the old level first, which
    // may take more than one round of output.
    for (;;) {
        z->z.next_out = z->out.data();
        z->z.avail_out = static_cast<uInt>(z->out.size());
        const int result = deflateParams(&z->z, level, Z_DEFAULT_STRATEGY);
        write_out(z->out.size() - z->z.avail_out);
        if (result == Z_OK)
            break;
        if (result != Z_BUF_ERROR)
            throw std::runtime_error("unable to compress " + path + " (zlib failed)");
    }
    z->level = level;
}

// With no input left, Z_FINISH only drains what deflate still holds and appends the gzip trailer.
void gzip_file_writer::finish() {
    z->z.next_in = nullptr;
    z->z.avail_in = 0;
    deflate_to_file(Z_FINISH);
}

struct gzip_file_reader::stream {
    z_stream z{};
    bool open = false;
    byte_buffer in = byte_buffer(COPY_BUFFER_BYTES);
};

// The file is opened before inflate starts. If inflateInit2 fails, the descriptor is closed here,
// because a constructor that throws never reaches the destructor. GZIP_WINDOW makes inflate expect
// a gzip header.
gzip_file_reader::gzip_file_reader(const std::string& path, dump_digest expected)
    : z(new stream), path(path), expected(std::move(expected)) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("unable to read " + path + " (" + reason(errno) + ")");
    if (inflateInit2(&z->z, GZIP_WINDOW) != Z_OK) {
        ::close(fd);
        throw std::runtime_error("unable to read " + path + " (zlib cannot start)");
    }
    z->open = true;
}

gzip_file_reader::~gzip_file_reader() {
    if (z->open)
        inflateEnd(&z->z);
    if (fd >= 0)
        ::close(fd);
}

// Calls inflate until at least one byte lands in data or the stream ends, refilling the input
// buffer from fd whenever it is empty. End of file before Z_STREAM_END means a truncated file, and
// Z_BUF_ERROR just means more input is needed. n is capped at the uInt maximum because avail_out
// is a uInt. Each call's output joins the digest: at the stream end the whole digest must equal
// expected, and before it a running size above expected.size already throws. Once ended, later
// calls return 0.
std::size_t gzip_file_reader::read(unsigned char* data, std::size_t n) {
    if (ended || n == 0)
        return 0;
    n = std::min<std::size_t>(n, std::numeric_limits<uInt>::max());
    z->z.next_out = data;
    z->z.avail_out = static_cast<uInt>(n);
    while (z->z.avail_out == n) {
        if (z->z.avail_in == 0) {
            ssize_t got;
            do
                got = ::read(fd, z->in.data(), z->in.size());
            while (got < 0 && errno == EINTR);
            if (got < 0)
                throw std::runtime_error("unable to read " + path + " (" + reason(errno) + ")");
            if (got == 0)
                throw std::runtime_error(path + " is damaged (it is cut short)");
            z->z.next_in = z->in.data();
            z->z.avail_in = static_cast<uInt>(got);
        }
        const int result = inflate(&z->z, Z_NO_FLUSH);
        if (result == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR)
            throw std::runtime_error(path + " is damaged (" +
                                     (z->z.msg ? z->z.msg : "it is not a gzip file") + ")");
    }
    const std::size_t got = n - z->z.avail_out;
    digester.update(data, got);
    if (ended && digester.result() != expected)
        throw std::runtime_error(path + " is damaged (its bytes are not those it was kept with)");
    if (!ended && digester.size() > expected.size)
        throw std::runtime_error(path + " is damaged (it holds more bytes than it was kept with)");
    return got;
}

namespace {

// Refills its get area from the reader one COPY_BUFFER_BYTES block at a time. Damage and read
// failures throw out of the reader.
class gzip_buffer : public std::streambuf {
public:
    gzip_buffer(const std::string& path, const dump_digest& expected)
        : reader(path, expected), buffer(COPY_BUFFER_BYTES) {}

protected:
    // An exception here makes the stream bad (istream's rule).
    int_type underflow() override {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        const std::size_t n = reader.read(buffer.data(), buffer.size());
        if (n == 0)
            return traits_type::eof();
        setg(buffer.chars(), buffer.chars(), buffer.chars() + n);
        return traits_type::to_int_type(*gptr());
    }

private:
    gzip_file_reader reader;
    byte_buffer buffer;
};

// Bases are built before members, so the istream base receives the raw pointer before buf owns it.
// The destructor detaches the buffer before buf destroys it.
class gzip_istream : public std::istream {
public:
    explicit gzip_istream(std::unique_ptr<gzip_buffer> b)
        : std::istream(b.get()), buf(std::move(b)) {}
    ~gzip_istream() override { rdbuf(nullptr); }

private:
    std::unique_ptr<gzip_buffer> buf;
};

} // namespace

// Building gzip_buffer opens the file, so open and zlib failures throw here rather than showing up
// as a failed stream.
std::unique_ptr<std::istream> open_gzip_file(const std::string& path, const dump_digest& expected) {
    return std::make_unique<gzip_istream>(std::make_unique<gzip_buffer>(path, expected));
}
