/*
 * Converts a usbmon_event to and from the fixed 64-byte record header. Encoding writes each field
 * at its offset in this machine's byte order. Decoding reads the same offsets and reverses the
 * multi-byte fields when the header came from a machine of the other byte order. The setup packet
 * sits at offsets 40 to 47, so decoding needs only the first 48 bytes, the short header's length.
 */
#include "capture/usbmon_event.h"

#include <cstring>

namespace usb {

namespace {

template <typename T> void put(unsigned char* out, std::size_t offset, T value) {
    std::memcpy(out + offset, &value, sizeof value);
}

// Copies through memcpy, so the offset need not be aligned. When swapped, the bytes are mirrored;
// a 4-byte value has bytes 0 and 3 exchanged, then 1 and 2.
template <typename T> T get(const unsigned char* in, std::size_t offset, bool swapped) {
    T value;
    std::memcpy(&value, in + offset, sizeof value);
    if (swapped) {
        unsigned char* bytes = reinterpret_cast<unsigned char*>(&value);
        for (std::size_t i = 0; i < sizeof value / 2; ++i) {
            unsigned char b = bytes[i];
            bytes[i] = bytes[sizeof value - 1 - i];
            bytes[sizeof value - 1 - i] = b;
        }
    }
    return value;
}

} // namespace

void encode_usbmon_header(const usbmon_event& e, unsigned char* out) {
    // Zeroing first leaves every field not written below at 0, including bytes 48 to 63 and the
    // setup bytes when there is no setup packet.
    std::memset(out, 0, USBMON_HEADER_BYTES);
    put<std::uint64_t>(out, 0, e.urb_id);
    out[8] = static_cast<unsigned char>(e.type);
    out[9] = e.transfer_type;
    out[10] = e.endpoint;
    out[11] = e.device;
    put<std::uint16_t>(out, 12, e.bus);
    // Byte 14 is 0 when a setup packet follows; the decoder reads any other byte as no setup.
    out[14] = e.has_setup ? 0 : '-';
    // No data on an IN submit or an OUT completion: the flag tells which.
    char data_flag = 0;
    // When captured_length is nonzero the flag stays 0, meaning data follows the header.
    if (e.captured_length == 0) {
        if (e.type == 'S' && e.is_in())
            data_flag = '<';
        else if (e.type == 'C' && !e.is_in())
            data_flag = '>';
    }
    out[15] = static_cast<unsigned char>(data_flag);
    put<std::int64_t>(out, 16, e.seconds);
    put<std::int32_t>(out, 24, e.microseconds);
    put<std::int32_t>(out, 28, e.status);
    put<std::uint32_t>(out, 32, e.length);
    put<std::uint32_t>(out, 36, e.captured_length);
    if (e.has_setup)
        std::memcpy(out + 40, e.setup.data(), e.setup.size());
    // Interval, start frame, transfer flags and descriptor count stay 0.
}

usbmon_event decode_usbmon_header(const unsigned char* in, bool swapped) {
    usbmon_event e;
    e.urb_id = get<std::uint64_t>(in, 0, swapped);
    e.type = static_cast<char>(in[8]);
    e.transfer_type = in[9];
    e.endpoint = in[10];
    e.device = in[11];
    e.bus = get<std::uint16_t>(in, 12, swapped);
    // A non-zero flag leaves setup all zeros, as default-initialised.
    e.has_setup = in[14] == 0;
    e.seconds = get<std::int64_t>(in, 16, swapped);
    e.microseconds = get<std::int32_t>(in, 24, swapped);
    e.status = get<std::int32_t>(in, 28, swapped);
    e.length = get<std::uint32_t>(in, 32, swapped);
    e.captured_length = get<std::uint32_t>(in, 36, swapped);
    if (e.has_setup)
        std::memcpy(e.setup.data(), in + 40, e.setup.size());
    return e;
}

} // namespace usb
