#pragma once

// Packets of the WonderSwan programmer's protocol. Every packet in either
// direction is 64 bytes; byte 0 is the message code (a bulk data packet has no
// code). Builders write the code and their own fields and leave every other byte
// as it was; parsers copy fields out through pointers.
//
// Addresses (all messages but the EEPROM write) are byte addresses of up to 25
// bits: bytes 1-3 hold the 16-bit-word address (address >> 1) big-endian, byte 9
// holds address bit 0. Bits above 24 are dropped. Byte 10, where present, is the
// memory select: 0 = flash ROM, 1 = save SRAM.
//
// The host uses the command builders and the reply parsers; the programmer uses
// the reply builders and the command parsers. Codes 0x10 and 0x11 mean different
// things in each direction (see the code constants).

namespace wsmsg {

const unsigned int PACKET_SIZE = 64;

// Offset of the payload of the program-32, program-N and EEPROM write commands.
const unsigned int DATA_OFFSET = 32;
// Most data bytes that a program-N or EEPROM write command carries.
const unsigned int MAX_DATA_BYTES = 32;

// Address bits that survive the encoding.
const unsigned int ADDRESS_MASK = 0x1FFFFFF;

const unsigned char MEMORY_FLASH = 0;
const unsigned char MEMORY_SRAM = 1;

// Host to programmer.
const unsigned char CMD_GETVERSION = 0x00;
const unsigned char CMD_READ8 = 0x01;
const unsigned char CMD_WRITE8 = 0x02;
const unsigned char CMD_READ64XN = 0x04;
const unsigned char CMD_FLASH_WRITE_32 = 0x05;
const unsigned char CMD_FLASH_WRITE_N = 0x06;
const unsigned char CMD_FLASH_WRITE64XN = 0x07;
const unsigned char CMD_BLINK_LED = 0x09;
const unsigned char CMD_SET_UNSET_LINES = 0x0B;
const unsigned char CMD_SET_ADDR = 0x0C;
const unsigned char CMD_SET_DATA16 = 0x0D;
const unsigned char CMD_WRITE16 = 0x0E;
const unsigned char CMD_READ16 = 0x0F;
const unsigned char CMD_SRAM_WRITE64XN = 0x10;
const unsigned char CMD_GETCARTINFO = 0x11;
const unsigned char CMD_SET_CARTSLOT = 0x12;
const unsigned char CMD_EEPROM_WRITE_N = 0x80;

// Programmer to host.
const unsigned char REPLY_GETVERSION = 0x00;
const unsigned char REPLY_READ = 0x03;
const unsigned char REPLY_WRITE64XN = 0x08;
const unsigned char REPLY_FAIL = 0x10;
const unsigned char REPLY_GETCARTINFO = 0x11;
const unsigned char REPLY_SUCCESS = 0x11;

// ---- Host side: command builders ----

void build_getversion_command(unsigned char* buffer);
void build_getcartinfo_command(unsigned char* buffer);
void build_set_cartslot_command(unsigned char* buffer, unsigned char slot);
void build_read8_command(unsigned char* buffer, unsigned int address, unsigned char memory);
void build_read8_SRAM_command(unsigned char* buffer, unsigned int address);
void build_read16_command(unsigned char* buffer, unsigned int address, unsigned char memory);
void build_write8_command(unsigned char* buffer, unsigned int address, unsigned char data,
                          unsigned char memory);
void build_write8_SRAM_command(unsigned char* buffer, unsigned int address, unsigned char data);
void build_write16_command(unsigned char* buffer, unsigned int address, unsigned short data,
                           unsigned char memory);
void build_read64xN_command(unsigned char* buffer, unsigned int address, unsigned char n,
                            unsigned char memory);
void build_read64_command(unsigned char* buffer, unsigned int address, unsigned char memory);
// Copies exactly 32 bytes to offset 32.
void build_flash_write_32_command(unsigned char* buffer, unsigned int address,
                                  const unsigned char* data);
// Copies n bytes to offset 32; throws std::invalid_argument when n exceeds 32.
void build_flash_write_N_command(unsigned char* buffer, unsigned int address,
                                 const unsigned char* data, unsigned char n);
void build_flash_write64xN_command(unsigned char* buffer, unsigned int address, unsigned char n);
void build_sram_write64xN_command(unsigned char* buffer, unsigned int address, unsigned char n);
// The data packets of the two bulk program commands: 64 raw bytes, no code.
void build_flash_write64xN_data_packet(unsigned char* buffer, const unsigned char* data);
void build_sram_write64xN_data_packet(unsigned char* buffer, const unsigned char* data);
void build_set_addr_command(unsigned char* buffer, unsigned int address);
void build_set_data16_command(unsigned char* buffer, unsigned short data);
void build_set_unset_lines_command(unsigned char* buffer, unsigned char lines_to_set,
                                   unsigned char lines_to_unset);
void build_blink_led_command(unsigned char* buffer, unsigned char value);
// The address is a plain 24-bit byte address (not halved, no bit-0 byte).
// Throws std::invalid_argument when n exceeds 32.
void build_eeprom_write_N_command(unsigned char* buffer, unsigned int address,
                                  const unsigned char* data, unsigned char n);

// ---- Host side: reply parsers ----

// Major and minor version; both 0 when the packet is not a get-version reply.
void get_getversion_reply(const unsigned char* buffer, unsigned char* major, unsigned char* minor);
// Bytes 1-4; all 0xFF when the packet is not a get-cartridge-info reply.
void get_getcartinfo_reply(const unsigned char* buffer, unsigned char* slot_count_flag,
                           unsigned char* slot_size_flag, unsigned char* num_slots,
                           unsigned char* slot_size_exponent);
// False, with the outputs untouched, unless the packet is a read reply.
bool get_read8_reply(const unsigned char* buffer, unsigned int* address, unsigned char* data);
bool get_read16_reply(const unsigned char* buffer, unsigned int* address, unsigned short* data);
// REPLY_SUCCESS or REPLY_FAIL (or whatever else arrived).
void get_result_reply(const unsigned char* buffer, unsigned char* code);
void get_write64xN_reply(const unsigned char* buffer, unsigned char* code, unsigned char* count);

// ---- Programmer side: reply builders ----

void build_getversion_reply(unsigned char* buffer, unsigned char major, unsigned char minor);
void build_getcartinfo_reply(unsigned char* buffer, unsigned char slot_count_flag,
                             unsigned char slot_size_flag, unsigned char num_slots,
                             unsigned char slot_size_exponent);
void build_read8_reply(unsigned char* buffer, unsigned char address_high,
                       unsigned char address_middle, unsigned char address_low,
                       unsigned char address_bit0, unsigned char data);
// Writes 0 to the bit-0 byte.
void build_read16_reply(unsigned char* buffer, unsigned char address_high,
                        unsigned char address_middle, unsigned char address_low,
                        unsigned char data_high, unsigned char data_low);
void build_write64xN_reply(unsigned char* buffer, unsigned char count);
void build_reply_success(unsigned char* buffer);
void build_reply_fail(unsigned char* buffer);

// ---- Programmer side: command parsers ----
// Addresses come back as the three word-address bytes and the bit-0 byte.

// Serves the read-byte and the read-word commands alike.
void get_read_message(const unsigned char* buffer, unsigned char* address_high,
                      unsigned char* address_middle, unsigned char* address_low,
                      unsigned char* address_bit0, unsigned char* memory);
void get_write8_message(const unsigned char* buffer, unsigned char* address_high,
                        unsigned char* address_middle, unsigned char* address_low,
                        unsigned char* address_bit0, unsigned char* data, unsigned char* memory);
// A word write ignores address bit 0.
void get_write16_message(const unsigned char* buffer, unsigned char* address_high,
                         unsigned char* address_middle, unsigned char* address_low,
                         unsigned char* data_high, unsigned char* data_low, unsigned char* memory);
void get_read64xN_message(const unsigned char* buffer, unsigned char* address_high,
                          unsigned char* address_middle, unsigned char* address_low,
                          unsigned char* address_bit0, unsigned char* n, unsigned char* memory);
void get_flash_write64xN_message(const unsigned char* buffer, unsigned char* address_high,
                                 unsigned char* address_middle, unsigned char* address_low,
                                 unsigned char* address_bit0, unsigned char* n);
void get_sram_write64xN_message(const unsigned char* buffer, unsigned char* address_high,
                                unsigned char* address_middle, unsigned char* address_low,
                                unsigned char* address_bit0, unsigned char* n);
// Both return the data at offset 32 of the buffer. The count of a program-N
// command is the sender's claim: the receiver checks it against 32.
const unsigned char* get_flash_write_32_command(const unsigned char* buffer,
                                                unsigned char* address_high,
                                                unsigned char* address_middle,
                                                unsigned char* address_low,
                                                unsigned char* address_bit0);
const unsigned char* get_flash_write_N_command(const unsigned char* buffer,
                                               unsigned char* address_high,
                                               unsigned char* address_middle,
                                               unsigned char* address_low,
                                               unsigned char* address_bit0, unsigned char* n);
const unsigned char* get_eeprom_write_N_command(const unsigned char* buffer,
                                                unsigned char* address_high,
                                                unsigned char* address_middle,
                                                unsigned char* address_low, unsigned char* n);
void get_set_addr_message(const unsigned char* buffer, unsigned char* address_high,
                          unsigned char* address_middle, unsigned char* address_low,
                          unsigned char* address_bit0);
void get_set_data16_message(const unsigned char* buffer, unsigned char* data_high,
                            unsigned char* data_low);
void get_set_unset_lines_command(const unsigned char* buffer, unsigned char* lines_to_set,
                                 unsigned char* lines_to_unset);
void get_blink_led_message(const unsigned char* buffer, unsigned char* value);
void get_set_cartslot_command(const unsigned char* buffer, unsigned char* slot);

} // namespace wsmsg
