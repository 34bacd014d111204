#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace usb {

// One transfer of a captured device, its submit and completion joined.
struct captured_transfer {
    // The frame of its submit in the file, as Wireshark numbers it.
    std::uint64_t frame = 0;
    // As the USB monitor numbers the types (usbmon_transfer_type).
    std::uint8_t transfer_type = 0;
    // Bit 7 set for IN.
    std::uint8_t endpoint = 0;
    std::uint32_t requested = 0;
    // The completion was seen (a capture may end while a transfer is in flight).
    bool completed = false;
    std::int32_t status = 0;
    std::uint32_t actual = 0;
    // The bytes sent (OUT) or received (IN).
    std::vector<unsigned char> data;
    // The capture holds fewer data bytes than the transfer moved.
    bool cut_short = false;

    bool is_in() const { return (endpoint & 0x80) != 0; }
};

// Everything a capture shows of one device (one bus number and device
// number): the descriptors that were read from it and its transfers other
// than those on the control endpoint, in the order they were submitted.
struct captured_device {
    unsigned int bus = 0;
    unsigned int address = 0;
    std::vector<std::uint8_t> device_descriptor;
    // By configuration index; empty where none was captured whole.
    std::vector<std::vector<std::uint8_t>> configurations;
    // String descriptors by index (index 0: the languages).
    std::map<unsigned int, std::vector<std::uint8_t>> strings;
    std::vector<captured_transfer> transfers;

    // "bus 1 device 2"
    std::string name() const;
};

// A capture file read whole.
struct usb_capture {
    std::string path;
    // In the order of their first event.
    std::vector<captured_device> devices;
    // The file ended part way through a block.
    bool cut_off = false;

    // Reads a capture (see capture_reader). Throws std::runtime_error naming
    // the file when it cannot be read or holds no USB event.
    static std::shared_ptr<const usb_capture> load(const std::string& path);
};

} // namespace usb
