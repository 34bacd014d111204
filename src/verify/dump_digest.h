#pragma once

// Checksums of dumps: CRC-32 (zlib) and SHA-1 (OpenSSL) of exactly the bytes
// that pass through, computed while they stream (dump_digest and its digester
// are in history/content_digest.h), and what the header checks need
// (dump_header.h).

#include "history/content_digest.h"
#include "verify/dump_header.h"

#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// The sizes of leading parts whose digests a backup keeps besides the
// whole's: every power of two from 64 KiB to 64 MiB. A flash slot holds its
// game at its start (Neo Geo Pocket), so a game smaller than its slot is
// found among them.
const std::vector<std::uint64_t>& default_prefix_sizes();

// Digests bytes fed in order; also keeps the digests of the leading parts
// whose sizes it was given, as soon as they are reached.
class dump_digester {
public:
    explicit dump_digester(std::vector<std::uint64_t> prefix_sizes = {});
    dump_digester(const dump_digester&) = delete;
    dump_digester& operator=(const dump_digester&) = delete;
    ~dump_digester();

    void update(const unsigned char* data, std::size_t n);
    // Of everything fed so far; feeding may go on afterwards.
    dump_digest result() const;
    // Of the leading parts reached so far, smallest first.
    const std::vector<dump_digest>& prefixes() const { return reached; }
    // What the header checks need, of everything fed so far.
    const header_scanner& header() const { return scanner; }

private:
    content_digester current;
    std::vector<std::uint64_t> pending; // prefix sizes not reached yet, ascending
    std::vector<dump_digest> reached;
    header_scanner scanner;
};

// An output stream that passes everything to another stream's buffer and
// digests exactly the bytes that buffer accepted. It has no buffer of its
// own: a short write shows at once as a failed stream. Flush it (and close
// the file under it) before the digest is trusted as the file's.
class digesting_ostream : public std::ostream {
public:
    explicit digesting_ostream(std::ostream& target,
                               std::vector<std::uint64_t> prefix_sizes = default_prefix_sizes());
    ~digesting_ostream() override;

    dump_digest digest() const;
    const std::vector<dump_digest>& prefix_digests() const;
    const header_scanner& header() const;

private:
    class buffer;
    std::unique_ptr<buffer> buf;
};

// Digest of a stream from its start to its end; the stream is left at its
// start again. Throws std::runtime_error "Unable to read the file" when it
// cannot be read to its end. header, when given, gets what the header checks
// need.
dump_digest digest_stream(std::istream& in, std::vector<std::uint64_t> prefix_sizes = {},
                          std::vector<dump_digest>* prefixes = nullptr,
                          header_scanner* header = nullptr);
dump_digest digest_file(const std::string& path);
