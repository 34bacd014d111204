#pragma once

// The Neo Geo Pocket save file: an 8-byte header (the marker 0x0053, the
// number of records and the file's whole length) and its records, each an
// 8-byte header (the address of its bytes and their number) followed by the
// bytes, all numbers little-endian. The addresses place the first chip of
// the file's range of chips at 0x200000 and each further chip 0x600000
// higher.

#include <cstddef>
#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

struct cartridge_descriptor;

constexpr unsigned int NGP_SAVE_HEADER_SIZE = 8;
constexpr unsigned int NGP_SAVE_RECORD_HEADER_SIZE = 8;

// Where the bytes of a record go: a chip of the cartridge and an address in it.
struct ngp_save_record {
    unsigned int chip;
    unsigned int offset;
    unsigned int num_bytes;
};

// Reads the whole save file's structure before anything is touched: the header
// must state the file's real length, and every record must lie inside the
// blocks of one chip (whole_blocks, for a comparison: be exactly one block).
// Records are placed from the range's first chip on, so a whole-cartridge
// file brought to slot 0 reaches chip 1 as well; a record past the last chip
// is refused. Returns the records, and in *payload the bytes they hold.
std::vector<ngp_save_record> check_ngp_save_file(std::istream& in,
                                                 const cartridge_descriptor& layout,
                                                 unsigned int first_chip, bool whole_blocks,
                                                 uint32_t* payload);

// The file's header, for `records` records of `payload` bytes in all.
void write_ngp_save_header(std::ostream& out, std::size_t records, uint32_t payload);
// A record's header; first_chip is the first chip of the file's range.
void write_ngp_save_record_header(std::ostream& out, const ngp_save_record& record,
                                  unsigned int first_chip);

// Where the bytes of each record start in its file: after the file header,
// the records before it and its own record header.
std::vector<uint64_t> ngp_save_record_data_offsets(const std::vector<ngp_save_record>& records);
