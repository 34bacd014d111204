#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace usb {

// Transfer types as the Linux USB monitor numbers them (not as endpoint
// descriptors do).
enum usbmon_transfer_type : std::uint8_t {
    USBMON_ISOCHRONOUS = 0,
    USBMON_INTERRUPT = 1,
    USBMON_CONTROL = 2,
    USBMON_BULK = 3,
};

// Statuses the kernel reports in its events, as negative errno values.
constexpr std::int32_t USBMON_IN_PROGRESS = -115; // -EINPROGRESS: every submit
constexpr std::int32_t USBMON_NO_ENTRY = -2;      // -ENOENT: killed (cancelled)
constexpr std::int32_t USBMON_INTERRUPTED = -4;   // -EINTR
constexpr std::int32_t USBMON_BUSY = -16;         // -EBUSY
constexpr std::int32_t USBMON_NO_DEVICE = -19;    // -ENODEV
constexpr std::int32_t USBMON_STALL = -32;        // -EPIPE
constexpr std::int32_t USBMON_PROTOCOL = -71;     // -EPROTO
constexpr std::int32_t USBMON_OVERFLOW = -75;     // -EOVERFLOW
constexpr std::int32_t USBMON_RESET = -104;       // -ECONNRESET: unlinked, as a time-out ends
constexpr std::int32_t USBMON_SHUTDOWN = -108;    // -ESHUTDOWN: the device went away

// The fixed part of one record of link type 220 (LINKTYPE_USB_LINUX_MMAPPED);
// link type 189 (LINKTYPE_USB_LINUX) is the same cut after 48 bytes.
constexpr std::size_t USBMON_HEADER_BYTES = 64;
constexpr std::size_t USBMON_SHORT_HEADER_BYTES = 48;

// One event of the USB monitor: a transfer submitted ('S'), completed ('C')
// or refused at submission ('E'). The data that follows the header is kept
// apart; captured_length says how much there is.
struct usbmon_event {
    std::uint64_t urb_id = 0;
    char type = 'S';
    std::uint8_t transfer_type = USBMON_BULK;
    // Bit 7 set for IN.
    std::uint8_t endpoint = 0;
    std::uint8_t device = 0;
    std::uint16_t bus = 0;
    // The setup packet of a control submit.
    bool has_setup = false;
    std::array<std::uint8_t, 8> setup{};
    std::int64_t seconds = 0;
    std::int32_t microseconds = 0;
    std::int32_t status = 0;
    // Requested on submit, actual on completion.
    std::uint32_t length = 0;
    std::uint32_t captured_length = 0;

    bool is_in() const { return (endpoint & 0x80) != 0; }
};

// The 64-byte header of an event in this machine's byte order, with the data
// and setup flags a kernel gives it.
void encode_usbmon_header(const usbmon_event& event, unsigned char* header);

// Reads a header (its first 48 bytes are enough) written in the other byte
// order when `swapped` is true.
usbmon_event decode_usbmon_header(const unsigned char* header, bool swapped);

} // namespace usb
