/*
 * Packs and unpacks the programmer's 64-byte packets for both ends of the link, writing into or
 * reading from a buffer the caller owns. One private table of byte offsets fixes where each field
 * sits. put_address and take_address are the single place where a byte address is split into a
 * word address plus bit 0 and joined again, so every addressed builder and parser shares that
 * layout except the EEPROM write. Payload builders check their count before touching the buffer.
 */
#include "devices/ws_tandro_messages.h"

#include <cstring>
#include <stdexcept>
#include <string>

namespace wsmsg {

namespace {

// Field offsets within a packet, all below DATA_OFFSET, so header fields never reach the payload;
// bytes 1 and 2 also carry the masks of the set-unset-lines command.
const unsigned int ADDRESS_HIGH = 1;
const unsigned int ADDRESS_MIDDLE = 2;
const unsigned int ADDRESS_LOW = 3;
const unsigned int DATA_HIGH = 4;
const unsigned int DATA_LOW = 5;
const unsigned int PACKET_COUNT = 6;
const unsigned int BYTE_COUNT = 7;
const unsigned int ADDRESS_BIT0 = 9;
const unsigned int MEMORY = 10;

// Word address in bytes 1-3, address bit 0 in byte 9.
void put_address(unsigned char* buffer, unsigned int address) {
    // For example, 0x12345 masks to itself, halves to word 0x91A2 and is stored as 0x00, 0x91,
    // 0xA2 with bit 0 as 1; 0x2000001 loses bit 25 and encodes like 1.
    address &= ADDRESS_MASK;
    const unsigned int word = address >> 1;
    buffer[ADDRESS_HIGH] = static_cast<unsigned char>(word >> 16);
    buffer[ADDRESS_MIDDLE] = static_cast<unsigned char>(word >> 8);
    buffer[ADDRESS_LOW] = static_cast<unsigned char>(word);
    buffer[ADDRESS_BIT0] = static_cast<unsigned char>(address & 1);
}

// Inverse of put_address; only the low bit of byte 9 is kept, so the result never exceeds 25 bits.
unsigned int take_address(const unsigned char* buffer) {
    const unsigned int word = static_cast<unsigned int>(buffer[ADDRESS_HIGH]) << 16 |
                              static_cast<unsigned int>(buffer[ADDRESS_MIDDLE]) << 8 |
                              buffer[ADDRESS_LOW];
    return word << 1 | (buffer[ADDRESS_BIT0] & 1u);
}

// Hands back the three raw word-address bytes without joining them.
void take_word_address(const unsigned char* buffer, unsigned char* high, unsigned char* middle,
                       unsigned char* low) {
    *high = buffer[ADDRESS_HIGH];
    *middle = buffer[ADDRESS_MIDDLE];
    *low = buffer[ADDRESS_LOW];
}

void take_address_parts(const unsigned char* buffer, unsigned char* high, unsigned char* middle,
                        unsigned char* low, unsigned char* bit0) {
    take_word_address(buffer, high, middle, low);
    *bit0 = buffer[ADDRESS_BIT0];
}

// The count is checked before anything is written, so a rejected command leaves the buffer as it
// was; n of 33 throws with the text "at most 32 data bytes, not 33". With n of 0, memcpy is
// skipped, so data may then be null.
void put_payload(unsigned char* buffer, const unsigned char* data, unsigned char n,
                 const char* what) {
    if (n > MAX_DATA_BYTES) {
        throw std::invalid_argument(std::string(what) + ": at most 32 data bytes, not " +
                                    std::to_string(n));
    }
    if (n > 0) {
        std::memcpy(buffer + DATA_OFFSET, data, n);
    }
}

} // namespace

// ---- Host side: command builders ----

void build_getversion_command(unsigned char* buffer) {
    // Sets only byte 0; the rest of the packet keeps whatever the caller left, which is why the
    // device code zeroes its packets first.
    buffer[0] = CMD_GETVERSION;
}

void build_getcartinfo_command(unsigned char* buffer) {
    buffer[0] = CMD_GETCARTINFO;
}

// The slot rides in byte 5.
void build_set_cartslot_command(unsigned char* buffer, unsigned char slot) {
    buffer[0] = CMD_SET_CARTSLOT;
    buffer[DATA_LOW] = slot;
}

void build_read8_command(unsigned char* buffer, unsigned int address, unsigned char memory) {
    buffer[0] = CMD_READ8;
    put_address(buffer, address);
    buffer[MEMORY] = memory;
}

void build_read8_SRAM_command(unsigned char* buffer, unsigned int address) {
    build_read8_command(buffer, address, MEMORY_SRAM);
}

// Laid out like the read-byte command except for the code, which is why the programmer parses both
// with get_read_message.
void build_read16_command(unsigned char* buffer, unsigned int address, unsigned char memory) {
    buffer[0] = CMD_READ16;
    put_address(buffer, address);
    buffer[MEMORY] = memory;
}

// The data uses byte 5 only; byte 4 is left untouched.
void build_write8_command(unsigned char* buffer, unsigned int address, unsigned char data,
                          unsigned char memory) {
    buffer[0] = CMD_WRITE8;
    put_address(buffer, address);
    buffer[DATA_LOW] = data;
    buffer[MEMORY] = memory;
}

void build_write8_SRAM_command(unsigned char* buffer, unsigned int address, unsigned char data) {
    build_write8_command(buffer, address, data, MEMORY_SRAM);
}

// The value goes big-endian: 0xABCD puts 0xAB in byte 4 and 0xCD in byte 5.
void build_write16_command(unsigned char* buffer, unsigned int address, unsigned short data,
                           unsigned char memory) {
    buffer[0] = CMD_WRITE16;
    put_address(buffer, address);
    buffer[DATA_HIGH] = static_cast<unsigned char>(data >> 8);
    buffer[DATA_LOW] = static_cast<unsigned char>(data);
    buffer[MEMORY] = memory;
}

// The packet count fits one byte, so one command asks for at most 255 packets, or 16320 bytes.
void build_read64xN_command(unsigned char* buffer, unsigned int address, unsigned char n,
                            unsigned char memory) {
    buffer[0] = CMD_READ64XN;
    put_address(buffer, address);
    buffer[PACKET_COUNT] = n;
    buffer[MEMORY] = memory;
}

// A bulk read of a single packet.
void build_read64_command(unsigned char* buffer, unsigned int address, unsigned char memory) {
    build_read64xN_command(buffer, address, 1, memory);
}

// Always copies 32 bytes from data, so the caller must have that many readable; unlike program-N,
// it writes no count byte.
void build_flash_write_32_command(unsigned char* buffer, unsigned int address,
                                  const unsigned char* data) {
    buffer[0] = CMD_FLASH_WRITE_32;
    put_address(buffer, address);
    std::memcpy(buffer + DATA_OFFSET, data, MAX_DATA_BYTES);
}

// put_payload runs first, so a count above 32 throws before the buffer changes.
void build_flash_write_N_command(unsigned char* buffer, unsigned int address,
                                 const unsigned char* data, unsigned char n) {
    put_payload(buffer, data, n, "program-N command");
    buffer[0] = CMD_FLASH_WRITE_N;
    put_address(buffer, address);
    buffer[BYTE_COUNT] = n;
}

// Only announces the run; the n data packets follow as separate packets built by the data-packet
// builders.
void build_flash_write64xN_command(unsigned char* buffer, unsigned int address, unsigned char n) {
    buffer[0] = CMD_FLASH_WRITE64XN;
    put_address(buffer, address);
    buffer[PACKET_COUNT] = n;
}

void build_sram_write64xN_command(unsigned char* buffer, unsigned int address, unsigned char n) {
    buffer[0] = CMD_SRAM_WRITE64XN;
    put_address(buffer, address);
    buffer[PACKET_COUNT] = n;
}

// Overwrites all 64 bytes, byte 0 included, since a data packet carries no code.
void build_flash_write64xN_data_packet(unsigned char* buffer, const unsigned char* data) {
    std::memcpy(buffer, data, PACKET_SIZE);
}

void build_sram_write64xN_data_packet(unsigned char* buffer, const unsigned char* data) {
    build_flash_write64xN_data_packet(buffer, data);
}

void build_set_addr_command(unsigned char* buffer, unsigned int address) {
    buffer[0] = CMD_SET_ADDR;
    put_address(buffer, address);
}

// Carries no address; only bytes 0, 4 and 5 change.
void build_set_data16_command(unsigned char* buffer, unsigned short data) {
    buffer[0] = CMD_SET_DATA16;
    buffer[DATA_HIGH] = static_cast<unsigned char>(data >> 8);
    buffer[DATA_LOW] = static_cast<unsigned char>(data);
}

// The masks use bytes 1 and 2 raw, the same slots the address fields use elsewhere.
void build_set_unset_lines_command(unsigned char* buffer, unsigned char lines_to_set,
                                   unsigned char lines_to_unset) {
    buffer[0] = CMD_SET_UNSET_LINES;
    buffer[1] = lines_to_set;
    buffer[2] = lines_to_unset;
}

void build_blink_led_command(unsigned char* buffer, unsigned char value) {
    buffer[0] = CMD_BLINK_LED;
    buffer[DATA_LOW] = value;
}

// Unlike every other addressed builder, the address is neither masked nor halved and byte 9 is not
// written: 0x012345 becomes 0x01, 0x23, 0x45, and bits above 23 are lost in the casts.
void build_eeprom_write_N_command(unsigned char* buffer, unsigned int address,
                                  const unsigned char* data, unsigned char n) {
    put_payload(buffer, data, n, "EEPROM write command");
    buffer[0] = CMD_EEPROM_WRITE_N;
    buffer[ADDRESS_HIGH] = static_cast<unsigned char>(address >> 16);
    buffer[ADDRESS_MIDDLE] = static_cast<unsigned char>(address >> 8);
    buffer[ADDRESS_LOW] = static_cast<unsigned char>(address);
    buffer[BYTE_COUNT] = n;
}

// ---- Host side: reply parsers ----

void get_getversion_reply(const unsigned char* buffer, unsigned char* major, unsigned char* minor) {
    // A packet with another code yields major and minor of 0 instead of throwing.
    if (buffer[0] != REPLY_GETVERSION) {
        *major = 0;
        *minor = 0;
        return;
    }
    *major = buffer[1];
    *minor = buffer[2];
}

void get_getcartinfo_reply(const unsigned char* buffer, unsigned char* slot_count_flag,
                           unsigned char* slot_size_flag, unsigned char* num_slots,
                           unsigned char* slot_size_exponent) {
    // Any other code gives 0xFF in all four outputs, which the device code reads as both flags
    // invalid.
    if (buffer[0] != REPLY_GETCARTINFO) {
        *slot_count_flag = 0xFF;
        *slot_size_flag = 0xFF;
        *num_slots = 0xFF;
        *slot_size_exponent = 0xFF;
        return;
    }
    *slot_count_flag = buffer[1];
    *slot_size_flag = buffer[2];
    *num_slots = buffer[3];
    *slot_size_exponent = buffer[4];
}

// Checks only byte 0; the address is rebuilt through take_address, so it comes back as a byte
// address.
bool get_read8_reply(const unsigned char* buffer, unsigned int* address, unsigned char* data) {
    if (buffer[0] != REPLY_READ) {
        return false;
    }
    *address = take_address(buffer);
    *data = buffer[DATA_LOW];
    return true;
}

// The data is rebuilt big-endian from bytes 4 and 5.
bool get_read16_reply(const unsigned char* buffer, unsigned int* address, unsigned short* data) {
    if (buffer[0] != REPLY_READ) {
        return false;
    }
    *address = take_address(buffer);
    *data = static_cast<unsigned short>(buffer[DATA_HIGH] << 8 | buffer[DATA_LOW]);
    return true;
}

void get_result_reply(const unsigned char* buffer, unsigned char* code) {
    *code = buffer[0];
}

// Reads the code and, from byte 6, the count of packets the programmer accepted, with no check of
// either; the caller compares them.
void get_write64xN_reply(const unsigned char* buffer, unsigned char* code, unsigned char* count) {
    *code = buffer[0];
    *count = buffer[PACKET_COUNT];
}

// ---- Programmer side: reply builders ----

void build_getversion_reply(unsigned char* buffer, unsigned char major, unsigned char minor) {
    // Programmer-side builders write the same offsets that the matching host parsers above read.
    buffer[0] = REPLY_GETVERSION;
    buffer[1] = major;
    buffer[2] = minor;
}

void build_getcartinfo_reply(unsigned char* buffer, unsigned char slot_count_flag,
                             unsigned char slot_size_flag, unsigned char num_slots,
                             unsigned char slot_size_exponent) {
    buffer[0] = REPLY_GETCARTINFO;
    buffer[1] = slot_count_flag;
    buffer[2] = slot_size_flag;
    buffer[3] = num_slots;
    buffer[4] = slot_size_exponent;
}

void build_read8_reply(unsigned char* buffer, unsigned char address_high,
                       unsigned char address_middle, unsigned char address_low,
                       unsigned char address_bit0, unsigned char data) {
    // Takes the address already split, as the command parsers return it, so it can be echoed
    // unchanged.
    buffer[0] = REPLY_READ;
    buffer[ADDRESS_HIGH] = address_high;
    buffer[ADDRESS_MIDDLE] = address_middle;
    buffer[ADDRESS_LOW] = address_low;
    buffer[ADDRESS_BIT0] = address_bit0;
    buffer[DATA_LOW] = data;
}

void build_read16_reply(unsigned char* buffer, unsigned char address_high,
                        unsigned char address_middle, unsigned char address_low,
                        unsigned char data_high, unsigned char data_low) {
    buffer[0] = REPLY_READ;
    buffer[ADDRESS_HIGH] = address_high;
    buffer[ADDRESS_MIDDLE] = address_middle;
    buffer[ADDRESS_LOW] = address_low;
    // With bit 0 cleared, take_address on the host always yields an even address for this reply.
    buffer[ADDRESS_BIT0] = 0;
    buffer[DATA_HIGH] = data_high;
    buffer[DATA_LOW] = data_low;
}

// The count goes in byte 6, where get_write64xN_reply reads it.
void build_write64xN_reply(unsigned char* buffer, unsigned char count) {
    buffer[0] = REPLY_WRITE64XN;
    buffer[PACKET_COUNT] = count;
}

// Sets byte 0 only, which is all get_result_reply reads.
void build_reply_success(unsigned char* buffer) {
    buffer[0] = REPLY_SUCCESS;
}

void build_reply_fail(unsigned char* buffer) {
    buffer[0] = REPLY_FAIL;
}

// ---- Programmer side: command parsers ----

void get_read_message(const unsigned char* buffer, unsigned char* address_high,
                      unsigned char* address_middle, unsigned char* address_low,
                      unsigned char* address_bit0, unsigned char* memory) {
    // Command parsers hand out raw address bytes instead of a joined address, leaving the
    // programmer to combine them.
    take_address_parts(buffer, address_high, address_middle, address_low, address_bit0);
    *memory = buffer[MEMORY];
}

void get_write8_message(const unsigned char* buffer, unsigned char* address_high,
                        unsigned char* address_middle, unsigned char* address_low,
                        unsigned char* address_bit0, unsigned char* data, unsigned char* memory) {
    take_address_parts(buffer, address_high, address_middle, address_low, address_bit0);
    *data = buffer[DATA_LOW];
    *memory = buffer[MEMORY];
}

void get_write16_message(const unsigned char* buffer, unsigned char* address_high,
                         unsigned char* address_middle, unsigned char* address_low,
                         unsigned char* data_high, unsigned char* data_low, unsigned char* memory) {
    // Byte 9 is not read, so the word-address bytes are the whole address returned.
    take_word_address(buffer, address_high, address_middle, address_low);
    *data_high = buffer[DATA_HIGH];
    *data_low = buffer[DATA_LOW];
    *memory = buffer[MEMORY];
}

void get_read64xN_message(const unsigned char* buffer, unsigned char* address_high,
                          unsigned char* address_middle, unsigned char* address_low,
                          unsigned char* address_bit0, unsigned char* n, unsigned char* memory) {
    take_address_parts(buffer, address_high, address_middle, address_low, address_bit0);
    *n = buffer[PACKET_COUNT];
    *memory = buffer[MEMORY];
}

void get_flash_write64xN_message(const unsigned char* buffer, unsigned char* address_high,
                                 unsigned char* address_middle, unsigned char* address_low,
                                 unsigned char* address_bit0, unsigned char* n) {
    take_address_parts(buffer, address_high, address_middle, address_low, address_bit0);
    *n = buffer[PACKET_COUNT];
}

void get_sram_write64xN_message(const unsigned char* buffer, unsigned char* address_high,
                                unsigned char* address_middle, unsigned char* address_low,
                                unsigned char* address_bit0, unsigned char* n) {
    // Both bulk program commands share one layout, so the SRAM parser reuses the flash one.
    get_flash_write64xN_message(buffer, address_high, address_middle, address_low, address_bit0, n);
}

const unsigned char* get_flash_write_32_command(const unsigned char* buffer,
                                                unsigned char* address_high,
                                                unsigned char* address_middle,
                                                unsigned char* address_low,
                                                unsigned char* address_bit0) {
    take_address_parts(buffer, address_high, address_middle, address_low, address_bit0);
    // The returned pointer points into buffer and is valid only while that buffer is.
    return buffer + DATA_OFFSET;
}

const unsigned char* get_flash_write_N_command(const unsigned char* buffer,
                                               unsigned char* address_high,
                                               unsigned char* address_middle,
                                               unsigned char* address_low,
                                               unsigned char* address_bit0, unsigned char* n) {
    take_address_parts(buffer, address_high, address_middle, address_low, address_bit0);
    *n = buffer[BYTE_COUNT];
    return buffer + DATA_OFFSET;
}

const unsigned char* get_eeprom_write_N_command(const unsigned char* buffer,
                                                unsigned char* address_high,
                                                unsigned char* address_middle,
                                                unsigned char* address_low, unsigned char* n) {
    // No bit-0 byte is read, matching the EEPROM builder's plain 24-bit address.
    take_word_address(buffer, address_high, address_middle, address_low);
    *n = buffer[BYTE_COUNT];
    return buffer + DATA_OFFSET;
}

void get_set_addr_message(const unsigned char* buffer, unsigned char* address_high,
                          unsigned char* address_middle, unsigned char* address_low,
                          unsigned char* address_bit0) {
    take_address_parts(buffer, address_high, address_middle, address_low, address_bit0);
}

void get_set_data16_message(const unsigned char* buffer, unsigned char* data_high,
                            unsigned char* data_low) {
    *data_high = buffer[DATA_HIGH];
    *data_low = buffer[DATA_LOW];
}

void get_set_unset_lines_command(const unsigned char* buffer, unsigned char* lines_to_set,
                                 unsigned char* lines_to_unset) {
    *lines_to_set = buffer[1];
    *lines_to_unset = buffer[2];
}

void get_blink_led_message(const unsigned char* buffer, unsigned char* value) {
    *value = buffer[DATA_LOW];
}

// The slot comes from byte 5, where build_set_cartslot_command writes it.
void get_set_cartslot_command(const unsigned char* buffer, unsigned char* slot) {
    *slot = buffer[DATA_LOW];
}

} // namespace wsmsg
