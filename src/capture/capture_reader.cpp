/*
 * Reads USB monitor events out of pcap or pcapng captures, plain or gzip-compressed, one event per
 * call to next(). The constructor opens the file, and read_file_header() settles the format and
 * byte order. next() then hands off to next_pcap() or next_pcapng(), which read each record whole
 * into the shared block buffer through read_block() and read_exactly(), and pass USB packets to
 * decode_packet(). The swapped flag, set per file or per section, governs every u16() and u32()
 * read. The interfaces list turns a packet's interface number into its link type. Every kind of
 * damage goes through fail(), which throws with the file's path.
 */
#include "capture/capture_reader.h"

#include "capture/pcapng_format.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace usb {

namespace {

// No block of a USB capture comes near this; a larger one is damage.
constexpr std::uint32_t MAX_BLOCK = 64u * 1024 * 1024;

// Covers both the 64-byte header type and the type cut after 48 bytes.
bool is_usb(std::uint16_t link_type) {
    return link_type == LINKTYPE_USB_LINUX_MMAPPED || link_type == LINKTYPE_USB_LINUX;
}

// Reverses the four bytes: 0xD4C3B2A1 becomes 0xA1B2C3D4. This is how a magic number written in
// the other byte order is recognised.
std::uint32_t swap32(std::uint32_t v) {
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

} // namespace

// Because `in` is a member that already exists, a throw later in the constructor still runs this
// destructor and closes the handle.
struct capture_reader::file {
    gzFile handle = nullptr;
    ~file() {
        if (handle)
            gzclose(handle);
    }
};

capture_reader::capture_reader(const std::string& path) : path(path), in(new file) {
    // zlib reads plain files as they are and gzip files decompressed.
    in->handle = gzopen(path.c_str(), "rb");
    // gzopen does not always set errno, so a zero errno gets a general reason instead of
    // strerror(0).
    if (!in->handle)
        throw std::runtime_error(path + ": " + (errno ? std::strerror(errno) : "cannot be opened"));
    gzbuffer(in->handle, 64 * 1024);
    read_file_header();
}

capture_reader::~capture_reader() = default;

void capture_reader::fail(const std::string& why) const {
    throw std::runtime_error(path + ": " + why);
}

// memcpy reads from any alignment; the value is then turned into host order when the file's byte
// order differs.
std::uint32_t capture_reader::u32(const unsigned char* p) const {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return swapped ? swap32(v) : v;
}

std::uint16_t capture_reader::u16(const unsigned char* p) const {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return swapped ? static_cast<std::uint16_t>((v >> 8) | (v << 8)) : v;
}

// Reads exactly `size` bytes. False when the file ends before the first byte
// at the start of a block (a clean end); a file that ends later was cut off.
bool capture_reader::read_exactly(void* buffer, std::size_t size, bool at_block_start) {
    // gzread may return fewer bytes than asked, so the read goes on until `size` bytes are in or
    // the file ends.
    std::size_t done = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    while (done < size) {
        const int n = gzread(in->handle, bytes + done, static_cast<unsigned int>(size - done));
        if (n < 0) {
            int code = 0;
            const char* text = gzerror(in->handle, &code);
            fail(std::string("cannot be read: ") + (text ? text : "unknown error"));
        }
        // End of file. Only an end before the first byte of a block is clean; an end anywhere else
        // sets ended_early, which cut_off() reports.
        if (n == 0) {
            if (done == 0 && at_block_start)
                return false;
            ended_early = true;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads `size` bytes into the block buffer, which grows only as far as the
// file really goes: a damaged length cannot make it take more memory than
// the file holds.
bool capture_reader::read_block(std::size_t size) {
    // Growing by pieces means a damaged length of, say, 60 MiB in a 1 KiB file allocates only one
    // 64 KiB piece before the read runs dry.
    constexpr std::size_t PIECE = 64 * 1024;
    // The one buffer is reused for every block. After a false return it holds a partial piece that
    // no caller uses.
    block.clear();
    while (block.size() < size) {
        const std::size_t at = block.size();
        const std::size_t piece = std::min(PIECE, size - at);
        block.resize(at + piece);
        if (!read_exactly(block.data() + at, piece, false))
            return false;
    }
    return true;
}

void capture_reader::read_file_header() {
    unsigned char head[8];
    // The first 4 bytes alone decide the format: they are either pcapng's block type or pcap's
    // magic.
    if (!read_exactly(head, 4, false))
        fail("not a capture file (it is empty)");
    std::uint32_t magic;
    std::memcpy(&magic, head, 4);
    // The section header type reads the same in either byte order, so it can be compared before
    // the byte order is known.
    if (magic == PCAPNG_SECTION_HEADER_BLOCK) {
        pcapng = true;
        // `head` now holds the type and the total length; read_section() decodes the length only
        // once the byte-order mark has set `swapped`.
        if (!read_exactly(head + 4, 4, false) || !read_section(head))
            fail("not a capture file (its section header is cut short)");
        return;
    }
    if (magic == PCAP_MICROSECONDS || magic == PCAP_NANOSECONDS) {
        swapped = false;
    } else if (swap32(magic) == PCAP_MICROSECONDS || swap32(magic) == PCAP_NANOSECONDS) {
        swapped = true;
    } else {
        fail("not a capture file (neither pcapng nor pcap)");
    }
    // The rest of the 24-byte pcap header: version, time zone and accuracy come first, the
    // snapshot length is at 12 and the link type at 16. Only the link type's low 16 bits are kept.
    unsigned char rest[20];
    if (!read_exactly(rest, sizeof rest, false))
        fail("not a capture file (its header is cut short)");
    interface_info interface;
    interface.snap_length = u32(rest + 12);
    interface.link_type = static_cast<std::uint16_t>(u32(rest + 16) & 0xFFFF);
    if (!is_usb(interface.link_type))
        fail("not a capture of USB traffic (link type " + std::to_string(interface.link_type) +
             ")");
    // A pcap file has exactly one interface, checked here. next_pcap() always uses interfaces[0].
    usb_interface_seen = true;
    interfaces.push_back(interface);
}

// The rest of a section header block whose type and length are in `head`:
// its byte-order mark sets the byte order of the section.
bool capture_reader::read_section(const unsigned char* head) {
    unsigned char order[4];
    if (!read_exactly(order, 4, false))
        return false;
    std::uint32_t mark;
    std::memcpy(&mark, order, 4);
    if (mark == PCAPNG_BYTE_ORDER_MAGIC)
        swapped = false;
    else if (swap32(mark) == PCAPNG_BYTE_ORDER_MAGIC)
        swapped = true;
    else
        fail("damaged section header (no byte-order mark)");
    // Read only after the mark has set `swapped`, since the length is in the section's byte order.
    // The minimum of 28 is 8 head bytes, 4 mark, 4 version, 8 section length and 4 trailing
    // length.
    const std::uint32_t total = u32(head + 4);
    if (total < 28 || total % 4 != 0 || total > MAX_BLOCK)
        fail("damaged section header (length " + std::to_string(total) + ")");
    // Version, section length and options are of no use here.
    if (!read_block(total - 12))
        return false;
    if (u32(block.data() + block.size() - 4) != total)
        fail("damaged section header (lengths differ)");
    // Interface numbers start again in each section.
    interfaces.clear();
    return true;
}

// The body starts with a 16-bit link type, 16 reserved bits and a 32-bit snapshot length.
// Interfaces of other link types are kept too, so the numbering stays right; decode_packet() skips
// their packets.
void capture_reader::read_interface(const unsigned char* body, std::size_t size) {
    if (size < 8)
        fail("damaged interface description");
    interface_info interface;
    interface.link_type = u16(body);
    interface.snap_length = u32(body + 4);
    usb_interface_seen = usb_interface_seen || is_usb(interface.link_type);
    interfaces.push_back(interface);
}

// At the end of the file, clean or cut off, a file that never described a USB interface throws
// instead of yielding nothing.
bool capture_reader::next(captured_event& out) {
    if (pcapng ? next_pcapng(out) : next_pcap(out))
        return true;
    if (!usb_interface_seen)
        fail("not a capture of USB traffic (no interface of link type 220 or 189)");
    return false;
}

bool capture_reader::next_pcap(captured_event& out) {
    for (;;) {
        unsigned char head[16];
        // Record header: seconds, microseconds, included length at 8, original length at 12. An
        // end before it is the file's clean end.
        if (!read_exactly(head, sizeof head, true))
            return false;
        const std::uint32_t captured = u32(head + 8);
        if (captured > MAX_BLOCK)
            fail("damaged packet record (length " + std::to_string(captured) + ")");
        if (!read_block(captured))
            return false;
        ++frames;
        if (decode_packet(interfaces[0].link_type, block.data(), captured, out))
            return true;
    }
}

bool capture_reader::next_pcapng(captured_event& out) {
    for (;;) {
        unsigned char head[8];
        // Every pcapng block starts with its type and total length.
        if (!read_exactly(head, sizeof head, true))
            return false;
        std::uint32_t type;
        // The type is compared raw first, because a new section header is recognised in either
        // byte order and may switch `swapped`.
        std::memcpy(&type, head, 4);
        if (type == PCAPNG_SECTION_HEADER_BLOCK) {
            // A new section, perhaps in the other byte order.
            if (!read_section(head))
                return false;
            continue;
        }
        type = u32(head);
        const std::uint32_t total = u32(head + 4);
        // 12 is the least a block holds: type, length and trailing length. The 8 head bytes are
        // already read, hence total - 8.
        if (total < 12 || total % 4 != 0 || total > MAX_BLOCK)
            fail("damaged block of type " + std::to_string(type) + " (length " +
                 std::to_string(total) + ")");
        if (!read_block(total - 8))
            return false;
        if (u32(block.data() + block.size() - 4) != total)
            fail("damaged block of type " + std::to_string(type) + " (lengths differ)");
        // The body excludes the trailing length copy.
        const std::size_t body = block.size() - 4;
        const unsigned char* b = block.data();

        if (type == PCAPNG_INTERFACE_DESCRIPTION_BLOCK) {
            read_interface(b, body);
            continue;
        }
        std::uint32_t interface = 0;
        std::size_t captured = 0;
        std::size_t offset = 0;
        // Interface number (32 bits), timestamp high and low, captured length at 12, original
        // length at 16, data from 20.
        if (type == PCAPNG_ENHANCED_PACKET_BLOCK) {
            if (body < 20)
                fail("damaged packet block");
            interface = u32(b);
            captured = u32(b + 12);
            offset = 20;
        } else if (type == PCAPNG_OBSOLETE_PACKET_BLOCK) {
            if (body < 20)
                fail("damaged packet block");
            interface = u16(b);
            captured = u32(b + 12);
            offset = 20;
        } else if (type == PCAPNG_SIMPLE_PACKET_BLOCK) {
            if (body < 4)
                fail("damaged packet block");
            captured = u32(b);
            if (!interfaces.empty() && interfaces[0].snap_length != 0 &&
                captured > interfaces[0].snap_length)
                captured = interfaces[0].snap_length;
            offset = 4;
        } else {
            continue; // statistics, name resolution, comments, custom blocks...
        }
        // body >= offset holds by the size checks above, so the subtraction cannot wrap.
        if (captured > body - offset)
            fail("damaged packet block (its data runs past its end)");
        // The number must name an interface described in the current section, since read_section()
        // clears the list.
        if (interface >= interfaces.size())
            fail("packet of interface " + std::to_string(interface) +
                 ", which the file does not describe");
        ++frames;
        if (decode_packet(interfaces[interface].link_type, b + offset, captured, out))
            return true;
    }
}

bool capture_reader::decode_packet(std::uint16_t link_type, const unsigned char* bytes,
                                   std::size_t captured, captured_event& out) {
    if (!is_usb(link_type))
        return false;
    // The header size follows the link type: the short type lacks the last 16 header bytes.
    const std::size_t header =
        link_type == LINKTYPE_USB_LINUX ? USBMON_SHORT_HEADER_BYTES : USBMON_HEADER_BYTES;
    if (captured < header)
        fail("frame " + std::to_string(frames) + " is too short for a USB event header");
    out.frame = frames;
    out.event = decode_usbmon_header(bytes, swapped);
    // The header's captured_length and the bytes present may disagree. If the header says 64 but
    // 40 remain, 40 are copied and cut_short is set. Surplus bytes are ignored.
    const std::size_t available = captured - header;
    const std::size_t expected = out.event.captured_length;
    out.cut_short = available < expected;
    out.data.assign(bytes + header, bytes + header + std::min(available, expected));
    return true;
}

} // namespace usb
