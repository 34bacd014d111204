#pragma once

// The 64-byte packets of the Neo Geo Pocket programmers, both sides.
//
// Every function takes the 64-byte packet buffer first. Builders write the
// message code and their own fields and leave every other byte as it was;
// parsers copy fields out. Addresses are 24 bits, big-endian in bytes 1-3.

namespace ngpmsg {

constexpr unsigned int PACKET_SIZE = 64;
// Offset of the data bytes in the program-32 and program-N commands.
constexpr unsigned int PROGRAM_DATA_OFFSET = 32;
constexpr unsigned int PROGRAM_MAX_BYTES = 32;

enum message_code : unsigned char {
    MSG_GETVERSION = 0x00,
    MSG_READ = 0x01,
    MSG_WRITE = 0x02,
    MSG_READ_REPLY = 0x03,
    MSG_READ64XN = 0x04,
    MSG_FLASH_WRITE_32 = 0x05,
    MSG_FLASH_WRITE_N = 0x06,
    MSG_FLASH_WRITE64XN = 0x07,
    MSG_FLASH_WRITE64XN_REPLY = 0x08,
    MSG_BLINK_LED = 0x09,
    MSG_SPI_SEND_RECV = 0x0A,
    MSG_REPLY_FAIL = 0x10,
    MSG_REPLY_SUCCESS = 0x11,
};

// Host side: commands.
void build_getversion_command(unsigned char* buffer);
void build_read_command(unsigned char* buffer, unsigned int address, unsigned char chip);
void build_write_command(unsigned char* buffer, unsigned int address, unsigned char data,
                         unsigned char chip);
void build_read64xN_command(unsigned char* buffer, unsigned int address, unsigned char chip,
                            unsigned char n);
void build_read64_command(unsigned char* buffer, unsigned int address, unsigned char chip);
// Copies exactly 32 bytes from data to offset 32.
void build_flash_write_32_command(unsigned char* buffer, unsigned int address,
                                  const unsigned char* data, unsigned char chip,
                                  unsigned char bypass);
// Copies n bytes to offset 32; throws std::invalid_argument unless 1 <= n <= 32.
void build_flash_write_N_command(unsigned char* buffer, unsigned int address,
                                 const unsigned char* data, unsigned char chip, unsigned char n,
                                 unsigned char bypass);
void build_flash_write64xN_command(unsigned char* buffer, unsigned int address, unsigned char chip,
                                   unsigned char n, unsigned char bypass);
// Copies 64 bytes from data to offset 0.
void build_flash_write64xN_data_packet(unsigned char* buffer, const unsigned char* data);
void build_blink_led_command(unsigned char* buffer, unsigned char value);
void build_SPI_send_recv_command(unsigned char* buffer, unsigned char byte);

// Host side: replies.
// Both outputs are 0 when the packet is not a get-version reply.
void get_getversion_reply(const unsigned char* buffer, unsigned char* major, unsigned char* minor);
// False, outputs untouched, unless the packet is a read reply.
bool get_read_reply(const unsigned char* buffer, unsigned int* address, unsigned char* data);
// The code byte: MSG_REPLY_SUCCESS or MSG_REPLY_FAIL.
void get_result_reply(const unsigned char* buffer, unsigned char* code);
void get_flash_write64xN_reply(const unsigned char* buffer, unsigned char* code,
                               unsigned char* count);

// Programmer side: replies.
void build_getversion_reply(unsigned char* buffer, unsigned char major, unsigned char minor);
void build_read_reply(unsigned char* buffer, unsigned char address_high,
                      unsigned char address_middle, unsigned char address_low, unsigned char data,
                      unsigned char chip);
void build_flash_write64xN_reply(unsigned char* buffer, unsigned char count);
void build_reply_success(unsigned char* buffer);
void build_reply_fail(unsigned char* buffer);

// Programmer side: commands. The address comes back as its three bytes.
void get_read_message(const unsigned char* buffer, unsigned char* address_high,
                      unsigned char* address_middle, unsigned char* address_low,
                      unsigned char* chip);
void get_write_message(const unsigned char* buffer, unsigned char* address_high,
                       unsigned char* address_middle, unsigned char* address_low,
                       unsigned char* data, unsigned char* chip);
void get_read64xN_message(const unsigned char* buffer, unsigned char* address_high,
                          unsigned char* address_middle, unsigned char* address_low,
                          unsigned char* chip, unsigned char* n);
void get_flash_write64xN_message(const unsigned char* buffer, unsigned char* address_high,
                                 unsigned char* address_middle, unsigned char* address_low,
                                 unsigned char* chip, unsigned char* n, unsigned char* bypass);
void get_blink_led_message(const unsigned char* buffer, unsigned char* value);
void get_SPI_send_recv_message(const unsigned char* buffer, unsigned char* byte);
// Return the data at offset 32 of the buffer. A program-N command's n is
// passed on as received: the receiver must check it against 1..32.
const unsigned char* get_flash_write_32_command(const unsigned char* buffer,
                                                unsigned char* address_high,
                                                unsigned char* address_middle,
                                                unsigned char* address_low, unsigned char* chip,
                                                unsigned char* bypass);
const unsigned char* get_flash_write_N_command(const unsigned char* buffer,
                                               unsigned char* address_high,
                                               unsigned char* address_middle,
                                               unsigned char* address_low, unsigned char* chip,
                                               unsigned char* n, unsigned char* bypass);

} // namespace ngpmsg
