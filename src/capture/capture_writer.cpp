/*
 * Writes a pcapng file of USB monitor events in the machine's own byte order. The constructor
 * writes the section header and one interface description block for link type 220. Each write()
 * then builds an enhanced packet block into `pending` under the lock. write_out() sends `pending`
 * to the file when it passes WRITE_SIZE, after an event with an error status, on flush(), and from
 * the destructor. The first failed write is kept in `failure`; after it, events are dropped and
 * nothing more is written.
 */
#include "capture/capture_writer.h"

#include "base/program_info.h"
#include "capture/pcapng_format.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace usb {

namespace {

constexpr std::uint16_t OPTION_END = 0;
constexpr std::uint16_t OPTION_USER_APPLICATION = 4;
// Written out in pieces of about this size.
constexpr std::size_t WRITE_SIZE = 256 * 1024;

// Appends the value's bytes in host order, the order the byte-order mark announces.
template <typename T> void put(std::vector<unsigned char>& out, T value) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void pad(std::vector<unsigned char>& out) {
    while (out.size() % 4 != 0)
        out.push_back(0);
}

// The length field counts the text without padding. For "ab", 2 + 2 + 2 bytes are written plus 2
// zeros, making 8.
void put_option(std::vector<unsigned char>& out, std::uint16_t code, const std::string& text) {
    put<std::uint16_t>(out, code);
    put<std::uint16_t>(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    pad(out);
}

std::int64_t system_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

capture_writer::capture_writer(const std::string& path, clock_function clock)
    : file_path(path), clock(clock ? std::move(clock) : clock_function(system_now_ns)) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        throw std::runtime_error("cannot write the USB capture " + path + ": " +
                                 std::strerror(errno));
    // Room for a full piece plus the block that carries it past WRITE_SIZE.
    pending.reserve(WRITE_SIZE + 4096);

    std::vector<unsigned char> body;
    put<std::uint32_t>(body, PCAPNG_BYTE_ORDER_MAGIC);
    put<std::uint16_t>(body, 1); // version 1.0
    put<std::uint16_t>(body, 0);
    put<std::int64_t>(body, -1); // section length not given
    put_option(body, OPTION_USER_APPLICATION, "NeoTandro " + program_version());
    // A 32-bit zero is the end option: code 0 and length 0 together.
    put<std::uint32_t>(body, OPTION_END);
    append_block(PCAPNG_SECTION_HEADER_BLOCK, body.data(), body.size(), nullptr, 0);

    body.clear();
    // Link type, 16 reserved bits, then the snapshot length.
    put<std::uint16_t>(body, LINKTYPE_USB_LINUX_MMAPPED);
    put<std::uint16_t>(body, 0);
    put<std::uint32_t>(body, 0); // no snapshot length: nothing is cut
    append_block(PCAPNG_INTERFACE_DESCRIPTION_BLOCK, body.data(), body.size(), nullptr, 0);
    // The headers are written at once, so a file that cannot be written throws here instead of
    // turning up later in error().
    write_out();
    if (!failure.empty()) {
        ::close(fd);
        throw std::runtime_error(failure);
    }
}

// Whatever this last flush fails to write is only recorded in `failure`, which nobody can read
// afterwards.
capture_writer::~capture_writer() {
    flush();
    ::close(fd);
}

std::int64_t capture_writer::now_ns() const {
    return clock();
}

// Floor division keeps microseconds within 0 to 999999 for times before 1970. ns = -1 gives
// seconds -1, rest 999999999, microseconds 999999.
void capture_writer::stamp(usbmon_event& event, std::int64_t ns) {
    std::int64_t seconds = ns / 1000000000;
    std::int64_t rest = ns % 1000000000;
    if (rest < 0) {
        rest += 1000000000;
        --seconds;
    }
    event.seconds = seconds;
    event.microseconds = static_cast<std::int32_t>(rest / 1000);
}

void capture_writer::append_block(std::uint32_t type, const unsigned char* body, std::size_t size,
                                  const unsigned char* tail, std::size_t tail_size) {
    // Padding goes after the body and tail together; 12 counts type, length and trailing length.
    // For size 84 and tail 5: padding 3, total 104.
    const std::size_t padding = (4 - (size + tail_size) % 4) % 4;
    const auto total = static_cast<std::uint32_t>(12 + size + tail_size + padding);
    // Appended piece by piece, so that the data is copied once and nothing
    // is cleared first.
    unsigned char head[8];
    std::memcpy(head, &type, 4);
    std::memcpy(head + 4, &total, 4);
    pending.insert(pending.end(), head, head + sizeof head);
    pending.insert(pending.end(), body, body + size);
    if (tail_size > 0)
        pending.insert(pending.end(), tail, tail + tail_size);
    // Zero-filled, so the padding is zeros. Only padding + 4 bytes are appended, ending in the
    // trailing length.
    unsigned char end[3 + 4] = {};
    std::memcpy(end + padding, &total, 4);
    pending.insert(pending.end(), end, end + padding + 4);
}

void capture_writer::write(const usbmon_event& event, const unsigned char* data) {
    // Block body: interface, timestamp in microseconds (high, low), captured
    // and original length, then the header and the data.
    unsigned char body[20 + USBMON_HEADER_BYTES];
    // Interface 0, the only one, and microseconds since 1970 split into high and low halves.
    // Captured and original lengths are equal because nothing is cut.
    const std::uint64_t micros = static_cast<std::uint64_t>(event.seconds) * 1000000u +
                                 static_cast<std::uint64_t>(event.microseconds);
    const std::uint32_t record =
        static_cast<std::uint32_t>(USBMON_HEADER_BYTES) + event.captured_length;
    const std::uint32_t fields[5] = {0, static_cast<std::uint32_t>(micros >> 32),
                                     static_cast<std::uint32_t>(micros), record, record};
    std::memcpy(body, fields, sizeof fields);
    // The block body is built before the lock is taken, so only the append happens under it.
    encode_usbmon_header(event, body + 20);

    std::lock_guard<std::mutex> guard(lock);
    // After a failure, events are neither kept nor counted.
    if (!failure.empty())
        return;
    append_block(PCAPNG_ENHANCED_PACKET_BLOCK, body, sizeof body, data, event.captured_length);
    ++written_events;
    // A failure is what a report is made for: keep it on disk at once.
    if (pending.size() >= WRITE_SIZE || (event.type != 'S' && event.status != 0))
        write_out();
}

void capture_writer::write_out() {
    std::size_t done = 0;
    // Partial writes continue from where they stopped, and EINTR is retried. Any other error
    // records `failure` and ends the loop. `pending` is cleared either way, so memory does not
    // grow after a failure.
    while (done < pending.size() && failure.empty()) {
        const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failure =
                "the USB capture " + file_path + " could not be written: " + std::strerror(errno);
        } else {
            done += static_cast<std::size_t>(n);
        }
    }
    pending.clear();
}

void capture_writer::flush() {
    std::lock_guard<std::mutex> guard(lock);
    if (failure.empty())
        write_out();
}

std::string capture_writer::error() const {
    std::lock_guard<std::mutex> guard(lock);
    return failure;
}

std::uint64_t capture_writer::events() const {
    std::lock_guard<std::mutex> guard(lock);
    return written_events;
}

} // namespace usb
