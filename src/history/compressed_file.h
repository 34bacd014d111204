#pragma once

// Copies on disk: gzip files (zlib at its fastest level) written and read as
// the bytes stream, with the digest of the bytes they hold.

#include "history/content_digest.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <string>

// n bytes, left as they are: each is written before it is read. (Filling
// the buffers of every store with zeros costs more than the store itself
// under the sanitizers.)
class byte_buffer {
public:
    explicit byte_buffer(std::size_t n) : bytes(new unsigned char[n]), n(n) {}
    unsigned char* data() { return bytes.get(); }
    char* chars() { return reinterpret_cast<char*>(bytes.get()); }
    std::size_t size() const { return n; }

private:
    std::unique_ptr<unsigned char[]> bytes;
    std::size_t n;
};

// The size of the pieces copies are read and written in.
constexpr std::size_t COPY_BUFFER_BYTES = 0x10000;

// Compresses bytes into an open file, at zlib's fastest level, and stores
// the parts that would not shrink as they are. Throws std::runtime_error
// "unable to write PATH (reason)" when a write fails.
class gzip_file_writer {
public:
    // fd stays the caller's to sync and close; path names it in errors.
    gzip_file_writer(int fd, std::string path);
    ~gzip_file_writer();
    gzip_file_writer(const gzip_file_writer&) = delete;
    gzip_file_writer& operator=(const gzip_file_writer&) = delete;

    void write(const unsigned char* data, std::size_t n);
    // Ends the gzip stream: the file is then whole (not yet synced).
    void finish();
    // Of the bytes written (before compression).
    dump_digest digest() const { return digester.result(); }
    std::uint64_t compressed_size() const { return written; }

private:
    void deflate_to_file(int flush);
    void set_level(int level);
    void write_out(std::size_t n);

    struct stream;
    std::unique_ptr<stream> z;
    int fd;
    std::string path;
    content_digester digester;
    std::uint64_t written = 0;
};

// Reads a gzip file back and checks that it gives exactly the expected
// bytes. Throws std::runtime_error naming the file: "unable to read PATH
// (reason)", "PATH is damaged (reason)".
class gzip_file_reader {
public:
    gzip_file_reader(const std::string& path, dump_digest expected);
    ~gzip_file_reader();
    gzip_file_reader(const gzip_file_reader&) = delete;
    gzip_file_reader& operator=(const gzip_file_reader&) = delete;

    // Up to n bytes; 0 at the end, once every byte has been checked.
    std::size_t read(unsigned char* data, std::size_t n);

private:
    struct stream;
    std::unique_ptr<stream> z;
    int fd = -1;
    std::string path;
    dump_digest expected;
    content_digester digester;
    bool ended = false;
};

// The file's bytes as an input stream; a damaged file makes it fail (bad()).
std::unique_ptr<std::istream> open_gzip_file(const std::string& path, const dump_digest& expected);
