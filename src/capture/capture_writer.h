#pragma once

#include "capture/usbmon_event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace usb {

// A pcapng file of USB events (link type 220), as Wireshark writes one from
// the USB monitor: one section, one interface, one enhanced packet block per
// event with the whole data, never cut short. Thread safe: the events of
// several devices, written from their own threads, go into the file one
// after the other in the order they are handed in.
//
// The events are kept in memory and written out in large pieces, at a
// failed transfer, on flush() and when the writer is destroyed. A failed
// write ends the recording (the program's transfers go on); error() says why.
class capture_writer {
public:
    // Nanoseconds since 1970 for the events' timestamps.
    using clock_function = std::function<std::int64_t()>;

    // Creates (or empties) the file and writes its section and interface
    // headers. Throws std::runtime_error naming the file when it cannot be
    // written. Without a clock, the system's wall clock is used.
    explicit capture_writer(const std::string& path, clock_function clock = clock_function());
    capture_writer(const capture_writer&) = delete;
    capture_writer& operator=(const capture_writer&) = delete;
    ~capture_writer();

    const std::string& path() const { return file_path; }

    // A fresh URB id: unique in the file, never 0.
    std::uint64_t new_urb_id() { return next_urb_id.fetch_add(1); }
    // The clock, in nanoseconds since 1970.
    std::int64_t now_ns() const;
    // Sets the event's timestamp fields.
    static void stamp(usbmon_event& event, std::int64_t ns);

    // Appends one event and its captured_length data bytes.
    void write(const usbmon_event& event, const unsigned char* data);
    // Writes out what is kept in memory.
    void flush();

    // Why the recording stopped, or empty while it goes on.
    std::string error() const;
    // Events written so far.
    std::uint64_t events() const;

private:
    void append_block(std::uint32_t type, const unsigned char* body, std::size_t size,
                      const unsigned char* tail, std::size_t tail_size);
    void write_out();

    std::string file_path;
    clock_function clock;
    int fd = -1;
    std::atomic<std::uint64_t> next_urb_id{1};

    mutable std::mutex lock;
    std::vector<unsigned char> pending;
    std::string failure;
    std::uint64_t written_events = 0;
};

} // namespace usb
