// The capture file itself: what the writer puts in it and what the reader
// takes out, in every form a capture of the USB monitor comes in.
#include "capture/capture_test_rig.h"
#include "capture/capture_writer.h"
#include "capture/usb_capture.h"
#include "support/error_of.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty vector, not an
// error.
bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with exactly these bytes. The tests use it to plant handmade or
// truncated captures.
void put_file(const std::string& path, const bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
}

// All events share one device (7), bus (3) and timestamp, so the round-trip checks can compare
// those fields against constants. Only direction, endpoint, status and lengths vary from call to
// call.
usb::usbmon_event event(char type, std::uint8_t endpoint, std::int32_t status, std::uint32_t length,
                        std::uint32_t captured) {
    usb::usbmon_event e;
    e.urb_id = 0xFFFF8880AB12CD00ull;
    e.type = type;
    e.transfer_type = usb::USBMON_BULK;
    e.endpoint = endpoint;
    e.device = 7;
    e.bus = 3;
    e.seconds = 1700000000;
    e.microseconds = 123456;
    e.status = status;
    e.length = length;
    e.captured_length = captured;
    return e;
}

// A file written as another machine would: big- or little-endian, pcapng or
// pcap, link type 220 or 189 (the header cut after 48 bytes).
struct handmade {
    bool big_endian;
    bool pcapng;
    std::uint16_t link_type;

    // Writes the low `size` bytes of `v` in this form's byte order. For example, 0x0102 at size 2
    // gives 01 02 big-endian and 02 01 little-endian.
    void put(bytes& out, std::uint64_t v, int size) const {
        for (int i = 0; i < size; ++i) {
            const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
            out.push_back(static_cast<unsigned char>(v >> shift));
        }
    }
    // Frames a pcapng block as type, total length, body, total length again. The total counts the
    // 12 framing bytes, so a 20-byte body gives 32.
    void block(bytes& out, std::uint32_t type, const bytes& body) const {
        const std::uint32_t total = static_cast<std::uint32_t>(12 + body.size());
        put(out, type, 4);
        put(out, total, 4);
        out.insert(out.end(), body.begin(), body.end());
        put(out, total, 4);
    }
    // The header of `e` in this file's byte order, at the link type's size.
    bytes record(const usb::usbmon_event& e, const bytes& data) const {
        // Lays out the usbmon header fields in order: the id, then the type, transfer type,
        // endpoint and device at bytes 8–11, then the bus at 12–13 and the two flags at 14–15. The
        // timestamp, status and both lengths follow.
        bytes r;
        put(r, e.urb_id, 8);
        r.insert(r.end(),
                 {static_cast<unsigned char>(e.type), e.transfer_type, e.endpoint, e.device});
        put(r, e.bus, 2);
        // The setup flag is always '-' here. The data flag is '<' when no data follows and 0 when
        // some does.
        r.insert(r.end(), {'-', static_cast<unsigned char>(data.empty() ? '<' : 0)});
        put(r, static_cast<std::uint64_t>(e.seconds), 8);
        put(r, static_cast<std::uint32_t>(e.microseconds), 4);
        put(r, static_cast<std::uint32_t>(e.status), 4);
        put(r, e.length, 4);
        put(r, e.captured_length, 4);
        // Pads the header with zeros to the size of the link type, 64 bytes for 220 and 48 for
        // 189. The payload starts right after that padding.
        r.resize(link_type == 220 ? 64 : 48, 0);
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
    bytes file(const std::vector<std::pair<usb::usbmon_event, bytes>>& events) const {
        bytes out;
        if (pcapng) {
            // Section header body: the byte-order magic written in this form's order, version 1.0,
            // and a section length of all ones, which pcapng reads as unknown.
            bytes shb;
            put(shb, 0x1A2B3C4D, 4);
            put(shb, 1, 2);
            put(shb, 0, 2);
            put(shb, ~0ull, 8);
            block(out, 0x0A0D0D0A, shb);
            // Interface description: the link type, a reserved zero and a 262144-byte snap length.
            // Every packet block below refers to this interface as 0.
            bytes idb;
            put(idb, link_type, 2);
            put(idb, 0, 2);
            put(idb, 262144, 4);
            block(out, 1, idb);
            for (const auto& e : events) {
                bytes r = record(e.first, e.second);
                // Enhanced packet block: interface 0, a zero timestamp, then the captured and
                // original lengths, both equal to the record size. The body is padded to a
                // multiple of 4, as pcapng requires.
                bytes epb;
                put(epb, 0, 4);
                put(epb, 0, 4);
                put(epb, 0, 4);
                put(epb, r.size(), 4);
                put(epb, r.size(), 4);
                epb.insert(epb.end(), r.begin(), r.end());
                while (epb.size() % 4)
                    epb.push_back(0);
                block(out, 6, epb);
            }
        } else {
            // Classic pcap header: the microsecond magic, version 2.4, eight zero bytes for the
            // zone and accuracy, the snap length, and the link type in 4 bytes.
            put(out, 0xA1B2C3D4, 4);
            put(out, 2, 2);
            put(out, 4, 2);
            put(out, 0, 8);
            put(out, 262144, 4);
            put(out, link_type, 4);
            for (const auto& e : events) {
                bytes r = record(e.first, e.second);
                // Per-record header: eight zero bytes of timestamp, then the included and original
                // lengths, both the full record size.
                put(out, 0, 8);
                put(out, r.size(), 4);
                put(out, r.size(), 4);
                out.insert(out.end(), r.begin(), r.end());
            }
        }
        return out;
    }
};

TEST(capture_file, writer_output_reads_back_event_for_event_with_the_whole_data) {
    const std::string path = capture_temp_path("round_trip.pcapng");
    // 70000 bytes, more than 64 KiB, checks that the writer keeps the whole payload rather than a
    // capped prefix. The pattern is i*7 truncated to a byte, so i=37 gives 259, stored as 3.
    bytes big(70000);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<unsigned char>(i * 7);
    usb::usbmon_event submit = event('S', 0x02, usb::USBMON_IN_PROGRESS, 70000, 70000);
    // An OUT completion carries no data, so its captured length is 0 while its length still
    // reports all 70000 bytes.
    usb::usbmon_event done = event('C', 0x02, 0, 70000, 0);
    usb::usbmon_event in_submit = event('S', 0x81, usb::USBMON_IN_PROGRESS, 64, 0);
    usb::usbmon_event timed_out = event('C', 0x81, usb::USBMON_RESET, 0, 0);
    usb::usbmon_event control = event('S', 0x80, usb::USBMON_IN_PROGRESS, 18, 0);
    control.transfer_type = usb::USBMON_CONTROL;
    control.has_setup = true;
    control.setup = {0x80, 6, 0, 1, 0, 0, 18, 0};
    // Submit and completion of the same transfer share a URB id. This is how the reader and
    // flags_of pair them.
    submit.urb_id = done.urb_id = 1;
    in_submit.urb_id = timed_out.urb_id = 2;
    control.urb_id = 3;
    {
        // The writer is scoped so that it is destroyed, and the file finished, before events_of
        // reads it.
        usb::capture_writer writer(path);
        writer.write(submit, big.data());
        writer.write(done, nullptr);
        writer.write(in_submit, nullptr);
        writer.write(timed_out, nullptr);
        writer.write(control, nullptr);
        EXPECT_EQ(5u, writer.events());
        EXPECT_EQ("", writer.error());
    }
    const auto events = events_of(path);
    ASSERT_EQ(5u, events.size());
    const usb::usbmon_event* expected[] = {&submit, &done, &in_submit, &timed_out, &control};
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        const usb::usbmon_event& got = events[i].event;
        // Frames are numbered from 1 in file order.
        EXPECT_EQ(i + 1, events[i].frame);
        EXPECT_EQ(expected[i]->urb_id, got.urb_id);
        EXPECT_EQ(expected[i]->type, got.type);
        EXPECT_EQ(expected[i]->transfer_type, got.transfer_type);
        EXPECT_EQ(expected[i]->endpoint, got.endpoint);
        EXPECT_EQ(7, got.device);
        EXPECT_EQ(3, got.bus);
        EXPECT_EQ(1700000000, got.seconds);
        EXPECT_EQ(123456, got.microseconds);
        EXPECT_EQ(expected[i]->status, got.status);
        EXPECT_EQ(expected[i]->length, got.length);
        EXPECT_EQ(expected[i]->has_setup, got.has_setup);
        EXPECT_FALSE(events[i].cut_short);
    }
    EXPECT_EQ(big, events[0].data);
    EXPECT_EQ(control.setup, events[4].event.setup);

    // The flags a kernel sets: '<' on an IN submit, '>' on an OUT completion,
    // '-' where no setup packet is; 0 where there is one.
    const bytes raw = file_bytes(path);
    auto flags_of = [&raw](std::uint64_t urb_id, char type) {
        for (std::size_t at = 0; at + 64 <= raw.size(); ++at) {
            std::uint64_t id;
            std::memcpy(&id, &raw[at], 8);
            if (id == urb_id && raw[at + 8] == static_cast<unsigned char>(type))
                return std::string{static_cast<char>(raw[at + 14]),
                                   static_cast<char>(raw[at + 15])};
        }
        return std::string("??");
    };
    // URB 1's submit is an OUT with data, so it gets a 0 data flag. Its completion has no data, so
    // it gets '>'.
    EXPECT_EQ(std::string("-\0", 2), flags_of(1, 'S'));
    EXPECT_EQ("->", flags_of(1, 'C'));
    EXPECT_EQ("-<", flags_of(2, 'S'));
    EXPECT_EQ(std::string("-\0", 2), flags_of(2, 'C'));
    // The control submit has a setup packet, so its setup flag is 0 instead of '-'.
    EXPECT_EQ(std::string("\0<", 2), flags_of(3, 'S'));
    std::remove(path.c_str());
}

TEST(capture_file, reads_every_byte_order_file_format_and_header_size_alike) {
    const bytes data{0xDE, 0xAD, 0xBE, 0xEF, 0x01};
    const usb::usbmon_event in_done = event('C', 0x81, 0, 5, 5);
    const usb::usbmon_event stalled = event('C', 0x81, usb::USBMON_STALL, 0, 0);
    // Six forms: pcapng and pcap in both byte orders at link type 220, plus little-endian pcapng
    // and big-endian pcap at 189 with the 48-byte header.
    const handmade forms[] = {
        {false, true, 220}, {true, true, 220},  {false, false, 220},
        {true, false, 220}, {false, true, 189}, {true, false, 189},
    };
    for (const handmade& form : forms) {
        SCOPED_TRACE(std::string(form.big_endian ? "big" : "little") + "-endian " +
                     (form.pcapng ? "pcapng" : "pcap") + " link type " +
                     std::to_string(form.link_type));
        const std::string path = capture_temp_path("form.cap");
        // Each file holds an IN completion with 5 bytes of data, then a stalled completion with
        // none. Reusing one path means each form overwrites the last.
        put_file(path, form.file({{in_done, data}, {stalled, {}}}));
        const auto events = events_of(path);
        ASSERT_EQ(2u, events.size());
        EXPECT_EQ(in_done.urb_id, events[0].event.urb_id);
        EXPECT_EQ(3, events[0].event.bus);
        EXPECT_EQ(1700000000, events[0].event.seconds);
        EXPECT_EQ(5u, events[0].event.length);
        EXPECT_EQ(data, events[0].data);
        EXPECT_EQ(usb::USBMON_STALL, events[1].event.status);
        EXPECT_EQ(2u, events[1].frame);
        std::remove(path.c_str());
    }
}

TEST(capture_file, reads_a_gzip_compressed_capture) {
    const std::string plain = capture_temp_path("plain.pcapng");
    const std::string packed = capture_temp_path("packed.pcapng.gz");
    const bytes data(64, 0x5A);
    {
        usb::capture_writer writer(plain);
        writer.write(event('C', 0x81, 0, 64, 64), data.data());
    }
    const bytes raw = file_bytes(plain);
    gzFile gz = gzopen(packed.c_str(), "wb9");
    ASSERT_NE(nullptr, gz);
    gzwrite(gz, raw.data(), static_cast<unsigned int>(raw.size()));
    gzclose(gz);
    // The compressed bytes must differ from the plain ones, so the read below proves the reader
    // decompresses rather than seeing a plain file.
    ASSERT_NE(raw, file_bytes(packed));

    const auto events = events_of(packed);
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(data, events[0].data);
    std::remove(plain.c_str());
    std::remove(packed.c_str());
}

TEST(capture_file, a_recording_cut_off_part_way_keeps_its_whole_events) {
    const std::string path = capture_temp_path("cut.pcapng");
    const bytes data(64, 1);
    {
        usb::capture_writer writer(path);
        writer.write(event('S', 0x02, usb::USBMON_IN_PROGRESS, 64, 64), data.data());
        writer.write(event('C', 0x02, 0, 64, 0), nullptr);
    }
    bytes raw = file_bytes(path);
    // Removing 10 bytes damages only the last block, the completion. The submit before it stays
    // whole.
    raw.resize(raw.size() - 10);
    put_file(path, raw);

    usb::capture_reader reader(path);
    usb::captured_event e;
    // The whole submit still reads. The next call returns false and reports the file as cut off,
    // not damaged.
    ASSERT_TRUE(reader.next(e));
    EXPECT_EQ('S', e.event.type);
    EXPECT_FALSE(reader.next(e));
    EXPECT_TRUE(reader.cut_off());
    std::remove(path.c_str());
}

TEST(capture_file, what_is_no_usb_capture_is_refused_with_the_file_and_the_reason) {
    const std::string path = capture_temp_path("bad.cap");
    handmade ethernet{false, true, 1};
    // A valid pcapng with no events, followed by a little-endian block of type 6. Its length bytes
    // 00 00 00 7F give 0x7F000000 = 2130706432.
    bytes huge_block = handmade{false, true, 220}.file({});
    // A block that claims a length no capture has.
    huge_block.insert(huge_block.end(), {6, 0, 0, 0, 0, 0, 0, 0x7F});
    const struct {
        const char* what;
        bytes content;
        const char* reason;
    } cases[] = {
        {"empty", {}, "not a capture file (it is empty)"},
        {"text", bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'},
         "not a capture file (neither pcapng nor pcap)"},
        {"ethernet", ethernet.file({{event('S', 2, 0, 0, 0), {}}}),
         "not a capture of USB traffic (no interface of link type 220 or 189)"},
        {"pcap ethernet", handmade{false, false, 1}.file({}),
         "not a capture of USB traffic (link type 1)"},
        {"huge block", huge_block, "damaged block of type 6 (length 2130706432)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_file(path, c.content);
        // Each reason is prefixed with the path. error_of yields the message of the exception
        // thrown while reading.
        EXPECT_EQ(path + ": " + c.reason, error_of([&] { events_of(path); }));
    }
    std::remove(path.c_str());
    // Once the file is removed, the error is the system's text for a missing file.
    EXPECT_EQ(path + ": No such file or directory", error_of([&] { events_of(path); }));
}

TEST(capture_file, writer_names_the_file_it_cannot_create) {
    // The folder does not exist, so the writer fails when it creates the file. The message names
    // the path.
    const std::string path = ::testing::TempDir() + "no_such_folder/capture.pcapng";
    EXPECT_EQ("cannot write the USB capture " + path + ": No such file or directory",
              error_of([&] { usb::capture_writer writer(path); }));
}

TEST(capture_file, a_failed_write_stops_the_recording_and_says_why) {
    // /dev/full accepts opening but fails every write. The writer already throws from its
    // constructor when it writes the headers.
    if (access("/dev/full", W_OK) == 0) {
        EXPECT_EQ("the USB capture /dev/full could not be written: No space left on device",
                  error_of([] { usb::capture_writer writer("/dev/full"); }));
    }

    // A file that may not grow past 4 KiB: the headers fit, the events do not.
    const std::string path = capture_temp_path("limited.pcapng");
    // Created before the limit is lowered, so the headers are written in full.
    usb::capture_writer writer(path);
    struct rlimit old_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
    // Ignoring SIGXFSZ makes a write past the limit fail with "File too large" instead of ending
    // the process.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    const bytes data(64, 0);
    // 5000 events of 64 bytes each go far past 4096 bytes, so some write must fail. flush forces
    // the buffered rest out before the old limit and handler come back.
    for (int i = 0; i < 5000; ++i)
        writer.write(event('C', 0x81, 0, 64, 64), data.data());
    writer.flush();
    setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ("the USB capture " + path + " could not be written: File too large", writer.error());
    const std::uint64_t events = writer.events();
    // After the error the writer drops further events, so the count stays where the failure left
    // it.
    writer.write(event('C', 0x81, 0, 64, 64), data.data());
    EXPECT_EQ(events, writer.events()) << "nothing is kept once the recording has stopped";
    std::remove(path.c_str());
}

} // namespace
