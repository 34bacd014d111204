/*
 * Reads and writes the save-file layout: a header holding a marker, a 16-bit record count and the
 * total file length, then records that each give a bus address and a byte count, followed by that
 * many data bytes. check_ngp_save_file walks a file, rejects it unless every length agrees and
 * every record lands on the given cartridge layout, and maps each address to a chip and an offset.
 * The two writers build the same layout in reverse. ngp_save_record_data_offsets finds each
 * record's data by the same walk the checker uses.
 */
#include "cartridges/ngp_save_file.h"

#include "cartridges/cartridge_descriptor.h"
#include "cartridges/cartridge_transfer.h"
#include "cartridges/little_endian.h"

#include <stdexcept>

namespace {

using block_descriptor = cartridge_descriptor::chip_descriptor::block_descriptor;
using chip_descriptor = cartridge_descriptor::chip_descriptor;

constexpr uint32_t SAVE_MARKER = 0x0053;
constexpr uint32_t SAVE_BASE_ADDRESS = 0x200000;
constexpr uint32_t SAVE_CHIP_STRIDE = 0x600000;

const char* const UNREADABLE_FILE = "Unable to read the file";

[[noreturn]] void save_does_not_fit() {
    throw std::runtime_error("Save file does not fit on this cartridge");
}

[[noreturn]] void save_file_damaged() {
    throw std::runtime_error("Invalid save file: its length does not match its header");
}

} // namespace

std::vector<ngp_save_record> check_ngp_save_file(std::istream& in,
                                                 const cartridge_descriptor& layout,
                                                 unsigned int first_chip, bool whole_blocks,
                                                 uint32_t* payload) {
    const uint64_t length = stream_length(in, UNREADABLE_FILE);
    if (length < NGP_SAVE_HEADER_SIZE)
        save_file_damaged();
    unsigned char header[NGP_SAVE_HEADER_SIZE];
    read_exactly(in, header, NGP_SAVE_HEADER_SIZE);
    // Bytes 2 and 3 hold the record count, little-endian. Bytes 4 to 7 hold the length the whole
    // file must have.
    const unsigned int count = header[2] | header[3] << 8;
    const uint32_t file_length = get_le32(header + 4);
    // Also keeps every count of the progress inside an int.
    if (file_length != length || length > 0x7FFFFFFF)
        save_file_damaged();

    std::vector<ngp_save_record> records;
    uint64_t position = NGP_SAVE_HEADER_SIZE;
    for (unsigned int i = 0; i < count; ++i) {
        // Each record header, and then the data it announces, must end at or before the file's
        // end.
        if (position + NGP_SAVE_RECORD_HEADER_SIZE > length)
            save_file_damaged();
        in.seekg(static_cast<std::streamoff>(position));
        unsigned char record[NGP_SAVE_RECORD_HEADER_SIZE];
        read_exactly(in, record, NGP_SAVE_RECORD_HEADER_SIZE);
        const uint32_t address = get_le32(record);
        const uint32_t num_bytes = get_le32(record + 4);
        position += NGP_SAVE_RECORD_HEADER_SIZE + uint64_t{num_bytes};
        if (position > length)
            save_file_damaged();

        // Chips are SAVE_CHIP_STRIDE apart from SAVE_BASE_ADDRESS, counted from first_chip. With
        // first_chip 0, address 0x800010 gives relative 0x600010, which is chip 1, offset 0x10.
        // The subtraction is unsigned, so an address below the base wraps to a large value.
        const uint32_t relative = address - SAVE_BASE_ADDRESS;
        const uint64_t chip = uint64_t{first_chip} + relative / SAVE_CHIP_STRIDE;
        const uint32_t offset = relative % SAVE_CHIP_STRIDE;
        if (chip >= layout.num_chips || !layout.chips[chip])
            save_does_not_fit();
        const chip_descriptor* cd = layout.chips[chip];
        bool fits = false;
        for (unsigned int b = 0; b < cd->num_blocks && !fits; ++b) {
            const block_descriptor* block = cd->blocks[b];
            if (!block)
                continue;
            // In whole-block mode a record must start at a block's base and be exactly that
            // block's size. Otherwise it need only start inside some block and end within the
            // chip, so it may run past that block.
            if (whole_blocks)
                fits = block->base_address == offset && block->num_bytes == num_bytes;
            else
                fits = block->base_address <= offset &&
                       offset - block->base_address < block->num_bytes &&
                       uint64_t{offset} + num_bytes <= cd->num_bytes;
        }
        if (!fits)
            save_does_not_fit();
        records.push_back({static_cast<unsigned int>(chip), offset, num_bytes});
    }
    // Bytes left after the last record reject the file. Payload counts only the record data bytes,
    // without any header.
    if (position != length)
        save_file_damaged();
    *payload =
        static_cast<uint32_t>(length - NGP_SAVE_HEADER_SIZE - NGP_SAVE_RECORD_HEADER_SIZE * count);
    return records;
}

// Header bytes 2 and 3 take the low 16 bits of the record count. The length field adds the file
// header, each record header and the payload.
void write_ngp_save_header(std::ostream& out, std::size_t records, uint32_t payload) {
    unsigned char header[NGP_SAVE_HEADER_SIZE] = {};
    header[0] = static_cast<unsigned char>(SAVE_MARKER);
    header[1] = static_cast<unsigned char>(SAVE_MARKER >> 8);
    header[2] = static_cast<unsigned char>(records);
    header[3] = static_cast<unsigned char>(records >> 8);
    put_le32(header + 4, static_cast<uint32_t>(NGP_SAVE_HEADER_SIZE +
                                               NGP_SAVE_RECORD_HEADER_SIZE * records + payload));
    write_all(out, header, NGP_SAVE_HEADER_SIZE);
}

void write_ngp_save_record_header(std::ostream& out, const ngp_save_record& record,
                                  unsigned int first_chip) {
    unsigned char bytes[NGP_SAVE_RECORD_HEADER_SIZE];
    // The address is built by reversing the checker's mapping, so a record read back from a file
    // with the same first_chip gets the same address.
    put_le32(bytes,
             SAVE_BASE_ADDRESS + (record.chip - first_chip) * SAVE_CHIP_STRIDE + record.offset);
    put_le32(bytes + 4, record.num_bytes);
    write_all(out, bytes, NGP_SAVE_RECORD_HEADER_SIZE);
}

// Each record's data begins just after its own header, and the next record starts after that data.
std::vector<uint64_t> ngp_save_record_data_offsets(const std::vector<ngp_save_record>& records) {
    std::vector<uint64_t> starts;
    uint64_t position = NGP_SAVE_HEADER_SIZE;
    for (const ngp_save_record& r : records) {
        position += NGP_SAVE_RECORD_HEADER_SIZE;
        starts.push_back(position);
        position += r.num_bytes;
    }
    return starts;
}
