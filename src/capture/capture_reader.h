#pragma once

#include "capture/usbmon_event.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usb {

// One USB event read from a capture.
struct captured_event {
    // The packet's number in the file, counted from 1 as Wireshark counts.
    std::uint64_t frame = 0;
    usbmon_event event;
    std::vector<unsigned char> data;
    // The file holds fewer data bytes than the event says (a capture made
    // with a small snapshot length).
    bool cut_short = false;
};

// Reads the USB events of a capture file: pcapng or pcap, in either byte
// order, plain or gzip-compressed, of link type 220 or 189 (the Linux USB
// monitor with or without its last 16 header bytes). Packets of interfaces
// of other link types are skipped. Throws std::runtime_error, with the file's
// name, when it cannot be read, is not a capture, holds no USB interface, or
// is damaged; a file that ends part way through its last block (a recording
// cut off) ends there, and cut_off() says so.
class capture_reader {
public:
    explicit capture_reader(const std::string& path);
    capture_reader(const capture_reader&) = delete;
    capture_reader& operator=(const capture_reader&) = delete;
    ~capture_reader();

    // The next event; false at the end of the file.
    bool next(captured_event& out);
    bool cut_off() const { return ended_early; }

private:
    struct interface_info {
        std::uint16_t link_type = 0;
        std::uint32_t snap_length = 0;
    };
    struct file;

    bool read_exactly(void* buffer, std::size_t size, bool at_block_start);
    bool read_block(std::size_t size);
    void read_file_header();
    bool next_pcap(captured_event& out);
    bool next_pcapng(captured_event& out);
    bool read_section(const unsigned char* head);
    void read_interface(const unsigned char* body, std::size_t size);
    bool decode_packet(std::uint16_t link_type, const unsigned char* bytes, std::size_t captured,
                       captured_event& out);
    std::uint32_t u32(const unsigned char* p) const;
    std::uint16_t u16(const unsigned char* p) const;
    [[noreturn]] void fail(const std::string& why) const;

    std::string path;
    std::unique_ptr<file> in;
    bool pcapng = false;
    bool swapped = false;
    bool ended_early = false;
    bool usb_interface_seen = false;
    std::vector<interface_info> interfaces;
    std::uint64_t frames = 0;
    std::vector<unsigned char> block;
};

} // namespace usb
