/*
 * Encodes and decodes the programmer's 64-byte packets for both sides of the link. Host builders
 * fill a command and the programmer reads it with the matching get_*_message or get_*_command; the
 * programmer answers with a build_*_reply and the host reads it with get_*_reply. Each message
 * uses fixed byte offsets from a private table, so only the code byte and the message's own fields
 * are written. Program data lives from offset 32, away from every header field.
 */
#include "devices/ngp_tandro_messages.h"

#include <cstring>
#include <stdexcept>

namespace ngpmsg {

namespace {

// Header offsets within a packet: code, three address bytes, data, chip, packet count, byte count
// and bypass flag, all within the first 9 bytes, so they never reach the program data at offset
// 32.
constexpr unsigned int CODE = 0;
constexpr unsigned int ADDRESS_HIGH = 1;
constexpr unsigned int ADDRESS_MIDDLE = 2;
constexpr unsigned int ADDRESS_LOW = 3;
constexpr unsigned int DATA = 4;
constexpr unsigned int CHIP = 5;
constexpr unsigned int PACKETS = 6; // bulk read/program packet count, bulk program reply count
constexpr unsigned int BYTES = 7;   // program-N byte count
constexpr unsigned int BYPASS = 8;
// The get-version reply puts major and minor in bytes 1 and 2, the same places as the high and
// middle address bytes of other messages.
constexpr unsigned int VERSION_MAJOR = 1;
constexpr unsigned int VERSION_MINOR = 2;

// Address 0x123456 becomes bytes 0x12, 0x34, 0x56; any bits above the low 24 are dropped.
void put_address(unsigned char* buffer, unsigned int address) {
    buffer[ADDRESS_HIGH] = static_cast<unsigned char>((address >> 16) & 0xFF);
    buffer[ADDRESS_MIDDLE] = static_cast<unsigned char>((address >> 8) & 0xFF);
    buffer[ADDRESS_LOW] = static_cast<unsigned char>(address & 0xFF);
}

// Hands back the three address bytes without joining them, for the programmer side.
void get_address(const unsigned char* buffer, unsigned char* high, unsigned char* middle,
                 unsigned char* low) {
    *high = buffer[ADDRESS_HIGH];
    *middle = buffer[ADDRESS_MIDDLE];
    *low = buffer[ADDRESS_LOW];
}

} // namespace

void build_getversion_command(unsigned char* buffer) {
    buffer[CODE] = MSG_GETVERSION;
}

// The read command fills only code, address and chip; the data, count and bypass bytes keep
// whatever the buffer held.
void build_read_command(unsigned char* buffer, unsigned int address, unsigned char chip) {
    buffer[CODE] = MSG_READ;
    put_address(buffer, address);
    buffer[CHIP] = chip;
}

void build_write_command(unsigned char* buffer, unsigned int address, unsigned char data,
                         unsigned char chip) {
    buffer[CODE] = MSG_WRITE;
    put_address(buffer, address);
    buffer[DATA] = data;
    buffer[CHIP] = chip;
}

void build_read64xN_command(unsigned char* buffer, unsigned int address, unsigned char chip,
                            unsigned char n) {
    buffer[CODE] = MSG_READ64XN;
    put_address(buffer, address);
    buffer[CHIP] = chip;
    buffer[PACKETS] = n;
}

// A single-packet bulk read, which is the N form with a count of 1.
void build_read64_command(unsigned char* buffer, unsigned int address, unsigned char chip) {
    build_read64xN_command(buffer, address, chip, 1);
}

void build_flash_write_32_command(unsigned char* buffer, unsigned int address,
                                  const unsigned char* data, unsigned char chip,
                                  unsigned char bypass) {
    buffer[CODE] = MSG_FLASH_WRITE_32;
    put_address(buffer, address);
    buffer[CHIP] = chip;
    buffer[BYPASS] = bypass;
    // 32 header bytes plus 32 data bytes fill the packet exactly, so data must have 32 readable
    // bytes.
    std::memcpy(buffer + PROGRAM_DATA_OFFSET, data, PROGRAM_MAX_BYTES);
}

void build_flash_write_N_command(unsigned char* buffer, unsigned int address,
                                 const unsigned char* data, unsigned char chip, unsigned char n,
                                 unsigned char bypass) {
    // More than 32 bytes would run past the end of the packet.
    if (n == 0 || n > PROGRAM_MAX_BYTES)
        throw std::invalid_argument("program-N command carries 1 to 32 bytes");
    buffer[CODE] = MSG_FLASH_WRITE_N;
    put_address(buffer, address);
    buffer[CHIP] = chip;
    buffer[BYTES] = n;
    buffer[BYPASS] = bypass;
    std::memcpy(buffer + PROGRAM_DATA_OFFSET, data, n);
}

void build_flash_write64xN_command(unsigned char* buffer, unsigned int address, unsigned char chip,
                                   unsigned char n, unsigned char bypass) {
    buffer[CODE] = MSG_FLASH_WRITE64XN;
    put_address(buffer, address);
    buffer[CHIP] = chip;
    buffer[PACKETS] = n;
    buffer[BYPASS] = bypass;
}

// A data packet has no code byte or header: all 64 bytes are data, which is why it follows a bulk
// program command rather than standing alone.
void build_flash_write64xN_data_packet(unsigned char* buffer, const unsigned char* data) {
    std::memcpy(buffer, data, PACKET_SIZE);
}

// The LED value and SPI byte both travel in the data byte at offset 4.
void build_blink_led_command(unsigned char* buffer, unsigned char value) {
    buffer[CODE] = MSG_BLINK_LED;
    buffer[DATA] = value;
}

void build_SPI_send_recv_command(unsigned char* buffer, unsigned char byte) {
    buffer[CODE] = MSG_SPI_SEND_RECV;
    buffer[DATA] = byte;
}

void get_getversion_reply(const unsigned char* buffer, unsigned char* major, unsigned char* minor) {
    if (buffer[CODE] != MSG_GETVERSION) {
        *major = 0;
        *minor = 0;
        return;
    }
    *major = buffer[VERSION_MAJOR];
    *minor = buffer[VERSION_MINOR];
}

// Rebuilds the 24-bit address from its three bytes, so 0x12, 0x34, 0x56 gives 0x123456, the
// inverse of put_address.
bool get_read_reply(const unsigned char* buffer, unsigned int* address, unsigned char* data) {
    if (buffer[CODE] != MSG_READ_REPLY)
        return false;
    *address = (static_cast<unsigned int>(buffer[ADDRESS_HIGH]) << 16) |
               (static_cast<unsigned int>(buffer[ADDRESS_MIDDLE]) << 8) | buffer[ADDRESS_LOW];
    *data = buffer[DATA];
    return true;
}

// Copies the code without checking it, so any value other than the two result codes passes through
// for the caller to compare.
void get_result_reply(const unsigned char* buffer, unsigned char* code) {
    *code = buffer[CODE];
}

// The code is copied unchecked; callers compare it with MSG_FLASH_WRITE64XN_REPLY and the count
// with the packets sent.
void get_flash_write64xN_reply(const unsigned char* buffer, unsigned char* code,
                               unsigned char* count) {
    *code = buffer[CODE];
    *count = buffer[PACKETS];
}

// Programmer-side builders mirror the host parsers above, writing the same offsets those parsers
// read.
void build_getversion_reply(unsigned char* buffer, unsigned char major, unsigned char minor) {
    buffer[CODE] = MSG_GETVERSION;
    buffer[VERSION_MAJOR] = major;
    buffer[VERSION_MINOR] = minor;
}

// Takes the address as three separate bytes, so a programmer can echo the bytes it received
// without joining them.
void build_read_reply(unsigned char* buffer, unsigned char address_high,
                      unsigned char address_middle, unsigned char address_low, unsigned char data,
                      unsigned char chip) {
    buffer[CODE] = MSG_READ_REPLY;
    buffer[ADDRESS_HIGH] = address_high;
    buffer[ADDRESS_MIDDLE] = address_middle;
    buffer[ADDRESS_LOW] = address_low;
    buffer[DATA] = data;
    buffer[CHIP] = chip;
}

// The count goes in the same packet-count byte the bulk command used.
void build_flash_write64xN_reply(unsigned char* buffer, unsigned char count) {
    buffer[CODE] = MSG_FLASH_WRITE64XN_REPLY;
    buffer[PACKETS] = count;
}

void build_reply_success(unsigned char* buffer) {
    buffer[CODE] = MSG_REPLY_SUCCESS;
}

void build_reply_fail(unsigned char* buffer) {
    buffer[CODE] = MSG_REPLY_FAIL;
}

// Programmer-side parsers copy fields out but never check the code byte; the caller dispatches on
// it first.
void get_read_message(const unsigned char* buffer, unsigned char* address_high,
                      unsigned char* address_middle, unsigned char* address_low,
                      unsigned char* chip) {
    get_address(buffer, address_high, address_middle, address_low);
    *chip = buffer[CHIP];
}

void get_write_message(const unsigned char* buffer, unsigned char* address_high,
                       unsigned char* address_middle, unsigned char* address_low,
                       unsigned char* data, unsigned char* chip) {
    get_address(buffer, address_high, address_middle, address_low);
    *data = buffer[DATA];
    *chip = buffer[CHIP];
}

void get_read64xN_message(const unsigned char* buffer, unsigned char* address_high,
                          unsigned char* address_middle, unsigned char* address_low,
                          unsigned char* chip, unsigned char* n) {
    get_address(buffer, address_high, address_middle, address_low);
    *chip = buffer[CHIP];
    *n = buffer[PACKETS];
}

void get_flash_write64xN_message(const unsigned char* buffer, unsigned char* address_high,
                                 unsigned char* address_middle, unsigned char* address_low,
                                 unsigned char* chip, unsigned char* n, unsigned char* bypass) {
    get_address(buffer, address_high, address_middle, address_low);
    *chip = buffer[CHIP];
    *n = buffer[PACKETS];
    *bypass = buffer[BYPASS];
}

void get_blink_led_message(const unsigned char* buffer, unsigned char* value) {
    *value = buffer[DATA];
}

void get_SPI_send_recv_message(const unsigned char* buffer, unsigned char* byte) {
    *byte = buffer[DATA];
}

// The returned pointer points into buffer itself, so the data stays valid only as long as that
// buffer does and is not changed.
const unsigned char* get_flash_write_32_command(const unsigned char* buffer,
                                                unsigned char* address_high,
                                                unsigned char* address_middle,
                                                unsigned char* address_low, unsigned char* chip,
                                                unsigned char* bypass) {
    get_address(buffer, address_high, address_middle, address_low);
    *chip = buffer[CHIP];
    *bypass = buffer[BYPASS];
    return buffer + PROGRAM_DATA_OFFSET;
}

// Unlike the builder, this does not check n, so a receiver reading n bytes from the result must
// bound it to 32 itself.
const unsigned char* get_flash_write_N_command(const unsigned char* buffer,
                                               unsigned char* address_high,
                                               unsigned char* address_middle,
                                               unsigned char* address_low, unsigned char* chip,
                                               unsigned char* n, unsigned char* bypass) {
    get_address(buffer, address_high, address_middle, address_low);
    *chip = buffer[CHIP];
    *n = buffer[BYTES];
    *bypass = buffer[BYPASS];
    return buffer + PROGRAM_DATA_OFFSET;
}

} // namespace ngpmsg
