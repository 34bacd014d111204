#pragma once

#include <array>
#include <deque>
#include <vector>

class sim_ws_cartridge;

// The packet handling of the emulated WonderSwan programmer: it takes the
// packets that the host sends (one OUT transfer at a time) and queues the
// packets that it sends back, driving the cartridge's flash and save SRAM on
// its bus. It is the programmer side of the wsmsg protocol.
//
// Answers, by command code:
//   0x00 get-version        version reply
//   0x11 get-cartridge-info cartridge-info reply (slot flags, count, size exponent)
//   0x12 set-slot           success when the slot exists, else failure
//   0x01 read-byte          read reply (byte form) echoing the address;
//   0x0F read-word          read reply (word form); failure for a memory select above 1
//   0x02 write-byte         one bus write cycle; success (failure for memory select above 1)
//   0x0E write-word         two bus write cycles, low byte to the even address, then
//                           high byte to the odd one; success
//   0x04 bulk read          N data packets of 64 bytes in address order, no reply
//   0x05 program-32         programs 32 bytes, answers after they are programmed
//   0x06 program-N          programs N bytes (failure when N exceeds 32)
//   0x07 bulk flash program receives N data packets, programs each as it arrives,
//                           then answers 0x08 with the number of packets processed
//   0x10 bulk SRAM program  as 0x07, into the save SRAM
//   0x80 EEPROM write       writes N bytes into the programmer's own EEPROM; success,
//                           or failure when N exceeds 32 or the range is outside it
//   0x09 blink-LED, 0x0B set/unset lines, 0x0C set-address, 0x0D set-data
//                           take effect and send nothing back
//   anything else           failure reply
// A transfer shorter than 64 bytes is a short packet: as a command it gets a
// failure reply; as a bulk data packet it is consumed but not programmed and not
// counted as processed. A longer transfer is split into 64-byte packets, as USB
// does.
//
// Flash programming runs the chip's byte program sequence, (0xAAA, 0xAA),
// (0x555, 0x55), (0xAAA, 0xA0), (address, data), for each byte; the chip does not
// verify, so a byte programmed over unerased flash reads back wrong afterwards.
class sim_ws_firmware {
public:
    using packet = std::array<unsigned char, 64>;

    static constexpr unsigned char DEFAULT_MAJOR = 1;
    static constexpr unsigned char DEFAULT_MINOR = 3;
    static constexpr unsigned int EEPROM_SIZE = 0x10000;

    explicit sim_ws_firmware(sim_ws_cartridge& cartridge, unsigned char major = DEFAULT_MAJOR,
                             unsigned char minor = DEFAULT_MINOR);

    // One OUT transfer of the host; the packets to send back are appended to `out`.
    void receive(const unsigned char* data, unsigned int size, std::deque<packet>& out);

    // True while the data packets of a bulk program command are awaited.
    bool expecting_data() const { return data_packets_left_ > 0; }
    // Gives up the bulk program in progress; returns the data packets it still awaited.
    unsigned int abandon_data();
    // Forgets a half-received bulk program (the host closed the device).
    void reset() { abandon_data(); }

    unsigned char major() const { return major_; }
    unsigned char minor() const { return minor_; }

    // Effects of the commands that send nothing back.
    unsigned int led_blinks() const { return led_blinks_; }
    unsigned char led_value() const { return led_value_; }
    unsigned int latched_address() const { return latched_address_; }
    unsigned short latched_data() const { return latched_data_; }
    unsigned char control_lines() const { return control_lines_; }
    const std::vector<unsigned char>& eeprom() const { return eeprom_; }

private:
    void command(const unsigned char* p, unsigned int size, std::deque<packet>& out);
    void data_packet(const unsigned char* p, unsigned int size, std::deque<packet>& out);

    sim_ws_cartridge& cartridge_;
    unsigned char major_;
    unsigned char minor_;

    // Bulk program in progress.
    bool data_to_sram_ = false;
    unsigned int data_address_ = 0;
    unsigned int data_packets_left_ = 0;
    unsigned int data_packets_done_ = 0;

    unsigned int led_blinks_ = 0;
    unsigned char led_value_ = 0;
    unsigned int latched_address_ = 0;
    unsigned short latched_data_ = 0;
    unsigned char control_lines_ = 0;
    std::vector<unsigned char> eeprom_;
};
