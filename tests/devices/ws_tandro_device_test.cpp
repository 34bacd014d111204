/*
 * Tests ws_tandro_device on two USB back ends. The first is scripted_usb_device, which answers
 * reads from queued reply packets and records setup calls and every written packet. The second is
 * sim_ws_programmer, an emulated programmer with cartridge memory, call counters and a clock.
 * Helpers build 64-byte replies with wsmsg and decode addresses from written commands; open_device
 * and emulated_device provide a device that is already initialised and opened. The tests cover
 * init and open order and ownership, capabilities, cached and fresh queries, single-byte exchanges
 * and their errors, how reads and programs split into bulk, 32-byte and single-byte commands with
 * progress reports, and bulk program commands sent ahead of the answer.
 */
#include "cartridges/cartridge.h"
#include "devices/ws_tandro_device.h"
#include "devices/ws_tandro_messages.h"
#include "sim/sim_ws_programmer.h"
#include "support/error_of.h"
#include "support/scripted_usb_device.h"
#include "tasks/task_controller.h"
#include "usb/timeout_exception.h"
#include "usb/usb_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using packet = std::vector<unsigned char>;

// Byte i holds seed + i modulo 256, so each queued packet can be identified by its contents; for
// example, packet 1 has 6 at index 5.
packet data_packet(unsigned char seed) {
    packet p(64);
    for (unsigned int i = 0; i < 64; ++i)
        p[i] = static_cast<unsigned char>(seed + i);
    return p;
}

packet read_reply(unsigned char data) {
    packet p(64, 0);
    // The address fields are zero; only the data byte is checked by the reads.
    wsmsg::build_read8_reply(p.data(), 0, 0, 0, 0, data);
    return p;
}

packet success() {
    packet p(64, 0);
    wsmsg::build_reply_success(p.data());
    return p;
}

packet failure() {
    packet p(64, 0);
    wsmsg::build_reply_fail(p.data());
    return p;
}

packet bulk_reply(unsigned char count) {
    packet p(64, 0);
    // The count is the number of data packets the programmer reports as processed, which the
    // device compares with what it sent.
    wsmsg::build_write64xN_reply(p.data(), count);
    return p;
}

unsigned int address_of(const packet& p) {
    // Bytes 1–3 hold the address shifted right by one, and bit 0 of byte 9 supplies the low bit.
    // For a write to 0x555, bytes 00 02 AA give 0x2AA << 1 = 0x554, and byte 9 = 1 makes 0x555.
    return ((unsigned int)p[1] << 16 | (unsigned int)p[2] << 8 | p[3]) << 1 | (p[9] & 1);
}

struct recording_controller : task_controller {
    std::vector<int> updates;
    // Records each reported amount in order, then forwards it so the base still totals progress
    // and sets the status.
    void on_task_update(task_status s, int d) override {
        updates.push_back(d);
        task_controller::on_task_update(s, d);
    }
};

// A device that has been initialised and opened on a scripted USB device.
struct open_device {
    // Raw new because the device takes ownership once init succeeds; usb stays usable for queueing
    // replies and reading back what was written.
    scripted_usb_device* usb = new scripted_usb_device(0x20A0, 0x4252);
    ws_tandro_device device{usb};
    open_device() {
        device.init();
        device.open();
    }
};

// A device initialised and opened on a blank emulated programmer.
struct emulated_device {
    // Declaration order matters: usb and chips are taken from made before made.release() hands the
    // programmer to the device. Afterwards made is empty and usb points at the device-owned
    // programmer.
    std::unique_ptr<sim_ws_programmer> made = sim_ws_make_blank_programmer();
    sim_ws_programmer* usb = made.get();
    std::shared_ptr<sim_ws_cartridge> chips = made->cartridge();
    ws_tandro_device device{made.release()};
    emulated_device() {
        device.init();
        device.open();
    }
};

} // namespace

TEST(ws_tandro_device, init_checks_the_ids_and_configures_the_programmer) {
    bool deleted = false;
    {
        auto* usb = new scripted_usb_device(0x20A0, 0x4252, &deleted);
        ws_tandro_device d(usb);
        EXPECT_EQ(d.system(), SYSTEM_WONDERSWAN);
        EXPECT_TRUE(d.is_integrated_with_cartridge());
        EXPECT_TRUE(d.test_for_cartridge());
        // Before init, open and timeout throw one message, while read_word throws a different one.
        EXPECT_EQ(error_of([&] { d.open(); }), "ERROR: Object not initialized");
        EXPECT_EQ(error_of([&] { d.timeout(); }), "ERROR: Object not initialized");
        EXPECT_EQ(error_of([&] { d.read_word(0, 0); }), "Device not initialized");
        d.init();
        // The second init adds no setup calls, so the calls list holds one sequence.
        d.init();
        EXPECT_EQ(usb->calls, (std::vector<std::string>{"init", "timeout 2000", "configuration 1",
                                                        "interface 0", "in 129", "out 2"}));
        EXPECT_EQ(d.timeout(), 2000u);
        // Once initialised but before open, a firmware query is refused.
        EXPECT_EQ(error_of([&] { d.firmware_version(); }), "Device not opened");
        d.open();
        // A second open is harmless.
        d.open();
        EXPECT_TRUE(usb->opened);
        d.close();
        EXPECT_FALSE(d.is_open());
        EXPECT_FALSE(usb->opened);
        d.open();
        // Opening, closing and reopening write no packets.
        EXPECT_TRUE(usb->written.empty());
    }
    EXPECT_TRUE(deleted); // owned once initialised, closed on the way out

    bool wrong_deleted = false;
    // A different product id makes init fail, and the device does not take ownership, so the test
    // deletes the object itself.
    auto* wrong = new scripted_usb_device(0x20A0, 0x4256, &wrong_deleted);
    {
        ws_tandro_device d(wrong);
        EXPECT_EQ(error_of([&] { d.init(); }), "USB Device not identified as Tandro");
    }
    EXPECT_FALSE(wrong_deleted); // left to its creator
    delete wrong;
}

TEST(ws_tandro_device, capabilities) {
    // The device is never initialised, so it does not take ownership of this stack object.
    scripted_usb_device usb(0x20A0, 0x4252);
    ws_tandro_device d(&usb);
    EXPECT_TRUE(d.supports_read_bytes() && d.supports_program_bytes() &&
                d.supports_read_num_slots() && d.supports_read_slot_size() &&
                d.supports_switch_slot());
    EXPECT_FALSE(d.supports_erase_chip() || d.supports_erase_chip_block() ||
                 d.supports_read_manufacturer_id() || d.supports_read_device_id() ||
                 d.supports_read_block_protection());
    // An unsupported operation still throws the base class's message.
    EXPECT_EQ(error_of([&] { d.erase_chip_block(0, 0); }), "ERROR: NOT SUPPORTED");
}

TEST(ws_tandro_device, firmware_version_is_asked_once) {
    open_device o;
    o.usb->queue_built([](unsigned char* p) { wsmsg::build_getversion_reply(p, 1, 3); });
    EXPECT_EQ(o.device.firmware_version(), "1.3");
    EXPECT_EQ(o.device.firmware_version(), "1.3");
    // The second firmware_version call is answered without USB traffic: one packet in all, code
    // 0x00.
    ASSERT_EQ(o.usb->written.size(), 1u);
    EXPECT_EQ(o.usb->written[0][0], 0x00);

    open_device short_reply;
    // A 10-byte reply instead of 64 bytes is rejected.
    short_reply.usb->queue(packet(10, 0));
    EXPECT_EQ(error_of([&] { short_reply.device.firmware_version(); }),
              "Unexpected number of bytes received");
}

TEST(ws_tandro_device, slot_info_is_asked_afresh_each_time) {
    struct slot_case {
        packet reply;
        unsigned int slots;
        unsigned int size;
    };
    const std::vector<slot_case> cases = {
        {{0x11, 0x01, 0x01, 0x04, 0x18}, 4, 0x1000000},
        {{0x11, 0x00, 0x01, 0x04, 0x18}, 0, 0x1000000},
        {{0x11, 0x01, 0x00, 0x08, 0x18}, 8, 0},
        {{0x10}, 0, 0},
    };
    // Every case queues two replies because read_num_slots and read_slot_size each send their own
    // query. A zero in byte 1 gives 0 slots, a zero in byte 2 gives size 0, and a failure reply
    // gives 0 for both.
    for (const auto& c : cases) {
        open_device o;
        packet reply = c.reply;
        reply.resize(64, 0);
        o.usb->queue(reply);
        o.usb->queue(reply);
        EXPECT_EQ(o.device.read_num_slots(), c.slots);
        EXPECT_EQ(o.device.read_slot_size(3), c.size);
        ASSERT_EQ(o.usb->written.size(), 2u);
        EXPECT_EQ(o.usb->written[1][0], 0x11);
    }
}

TEST(ws_tandro_device, single_byte_exchanges) {
    open_device o;
    o.usb->queue(read_reply(0x42));
    // Expects code 0x01, the full address recovered through address_of, and the chip number in
    // byte 10.
    EXPECT_EQ(o.device.read_word(1, 0xFFFFF5), 0x42u);
    const packet& r = o.usb->written.back();
    EXPECT_EQ(r[0], 0x01);
    EXPECT_EQ(address_of(r), 0xFFFFF5u);
    EXPECT_EQ(r[10], 1);

    o.usb->queue(success());
    o.device.write_word(0, 0x555, 0x1F55);
    const packet& w = o.usb->written.back();
    // Only the low byte of 0x1F55 is sent, in byte 5. The odd address sets bit 0 of byte 9, and
    // chip 0 is in byte 10.
    EXPECT_EQ((packet{w[0], w[1], w[2], w[3], w[5], w[9], w[10]}),
              (packet{0x02, 0x00, 0x02, 0xAA, 0x55, 1, 0}));

    o.usb->queue(failure());
    EXPECT_FALSE(o.device.switch_slot(3));
    EXPECT_EQ(o.usb->written.back()[0], 0x12);
    // switch_slot sends code 0x12 with the slot in byte 5 and returns false on a failure reply.
    EXPECT_EQ(o.usb->written.back()[5], 3);
    o.usb->queue(success());
    EXPECT_TRUE(o.device.switch_slot(2));

    o.usb->queue(success());
    // A success reply in place of a read reply is an error, as is a failure reply to a write.
    EXPECT_EQ(error_of([&] { o.device.read_word(0, 0); }),
              "Error occured while attempting to read word");
    o.usb->queue(failure());
    EXPECT_EQ(error_of([&] { o.device.write_word(0, 0, 0); }),
              "Error occured while attempting to write word");
    // Nothing is queued, so the scripted device times out with the 2000 ms set during init.
    EXPECT_EQ(error_of([&] { o.device.read_word(0, 0); }),
              "a USB error occured: operation exceeded timeout: 2000 milliseconds");
    EXPECT_TRUE(o.device.is_open()); // the caller closes on its error path
}

TEST(ws_tandro_device, reads_in_bulk_commands_then_single_bytes) {
    struct read_case {
        unsigned int num_bytes;
        std::vector<unsigned int> bulk_counts;
        unsigned int single_reads;
    };
    for (const auto& c : std::vector<read_case>{
             {100, {1}, 36}, {20000, {255, 57}, 32}, {63, {}, 63}, {128, {2}, 0}}) {
        SCOPED_TRACE(c.num_bytes);
        open_device o;
        unsigned int packets = 0;
        for (unsigned int n : c.bulk_counts)
            packets += n;
        // Replies are queued in the order the device must consume them: all data packets, then the
        // single-byte replies.
        for (unsigned int i = 0; i < packets; ++i)
            o.usb->queue(data_packet(static_cast<unsigned char>(i)));
        for (unsigned int i = 0; i < c.single_reads; ++i)
            o.usb->queue(read_reply(static_cast<unsigned char>(0xA0 + i)));
        std::vector<unsigned char> buffer(c.num_bytes);
        recording_controller progress;
        EXPECT_EQ(o.device.read_bytes(1, 0x1000, buffer.data(), c.num_bytes, &progress),
                  c.num_bytes);

        unsigned int pos = 0;
        size_t k = 0;
        for (unsigned int n : c.bulk_counts) {
            // Each bulk command carries 0x04, its packet count in byte 6, chip 1 in byte 10, and
            // an address that advances by 64 per packet already covered.
            const packet& cmd = o.usb->written[k++];
            EXPECT_EQ(cmd[0], 0x04);
            EXPECT_EQ(cmd[6], n);
            EXPECT_EQ(cmd[10], 1);
            EXPECT_EQ(address_of(cmd), 0x1000 + pos);
            pos += 64 * n;
        }
        for (unsigned int i = 0; i < c.single_reads; ++i, ++pos) {
            const packet& cmd = o.usb->written[k++];
            EXPECT_EQ(cmd[0], 0x01);
            EXPECT_EQ(address_of(cmd), 0x1000 + pos);
            EXPECT_EQ(buffer[pos], 0xA0 + i);
        }
        // No written packet is left unaccounted for; data packets coming back add no writes.
        EXPECT_EQ(k, o.usb->written.size());
        if (packets >= 2) {
            // Packet 1 was seeded with 1, so index 5 of the second 64 bytes is 6.
            EXPECT_EQ(buffer[64 + 5], 1 + 5); // the second data packet in its place
        }
        // One update per data packet, then one per byte.
        std::vector<int> expected;
        for (unsigned int n : c.bulk_counts)
            expected.insert(expected.end(), n, 64);
        expected.insert(expected.end(), c.single_reads, 1);
        EXPECT_EQ(progress.updates, expected);
        // The reported amounts add up to exactly num_bytes.
        EXPECT_EQ(progress.get_task_work_progress(), int(c.num_bytes));
        EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
    }
}

TEST(ws_tandro_device, read_errors_and_cancellation) {
    open_device o;
    unsigned char buffer[1000];
    task_controller cancelled;
    cancelled.cancel_task();
    // A controller cancelled before the call stops it at once: 0 bytes, cancelled status, nothing
    // sent.
    EXPECT_EQ(o.device.read_bytes(0, 0, buffer, 1000, &cancelled), 0u);
    EXPECT_EQ(cancelled.get_task_status(), TASK_CANCELLED);
    EXPECT_TRUE(o.usb->written.empty());

    o.usb->queue(packet(32, 0));
    EXPECT_EQ(error_of([&] { o.device.read_bytes(0, 0, buffer, 64, nullptr); }),
              "Unexpected number of bytes received");
    o.usb->queue(failure());
    // A failure reply to a single-byte read surfaces as "ERROR".
    EXPECT_EQ(error_of([&] { o.device.read_bytes(0, 0, buffer, 3, nullptr); }), "ERROR");

    // Without a controller the transfer is the same and nothing is reported.
    o.usb->queue(data_packet(0));
    o.usb->queue(read_reply(9));
    // 65 bytes: one bulk packet, then one single read whose data lands at index 64.
    EXPECT_EQ(o.device.read_bytes(0, 0, buffer, 65, nullptr), 65u);
    EXPECT_EQ(buffer[64], 9);
}

TEST(ws_tandro_device, programs_flash_in_bulk_then_program_32_then_program_n) {
    open_device o;
    std::vector<unsigned char> data(100);
    for (unsigned int i = 0; i < 100; ++i)
        data[i] = static_cast<unsigned char>(i);
    // Only three replies for four writes, because the data packet following the bulk command gets
    // no reply of its own.
    o.usb->queue(bulk_reply(1));
    o.usb->queue(success());
    o.usb->queue(success());
    recording_controller progress;
    // 100 = 64 + 32 + 4: one bulk packet (0x07), one program-32 (0x05) with data at bytes 32–63,
    // then program-N (0x06) with count 4 in byte 7.
    EXPECT_EQ(o.device.program_bytes(0, 0x2000, data.data(), 100, true, &progress), 100u);
    const auto& w = o.usb->written;
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0][0], 0x07);
    EXPECT_EQ(w[0][6], 1);
    EXPECT_EQ(address_of(w[0]), 0x2000u);
    EXPECT_EQ(packet(w[1].begin(), w[1].end()), packet(data.begin(), data.begin() + 64));
    EXPECT_EQ(w[2][0], 0x05);
    EXPECT_EQ(address_of(w[2]), 0x2000u + 64);
    EXPECT_EQ(packet(w[2].begin() + 32, w[2].end()), packet(data.begin() + 64, data.begin() + 96));
    EXPECT_EQ(w[3][0], 0x06);
    EXPECT_EQ(w[3][7], 4);
    EXPECT_EQ(address_of(w[3]), 0x2000u + 96);
    EXPECT_EQ(packet(w[3].begin() + 32, w[3].begin() + 36), packet(data.begin() + 96, data.end()));
    EXPECT_EQ(progress.updates, (std::vector<int>{64, 32, 4}));
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);

    open_device small;
    small.usb->queue(success());
    // Under 32 bytes, only program-N is sent.
    EXPECT_EQ(small.device.program_bytes(0, 0, data.data(), 20, false, nullptr), 20u);
    ASSERT_EQ(small.usb->written.size(), 1u);
    EXPECT_EQ(small.usb->written[0][0], 0x06);
    EXPECT_EQ(small.usb->written[0][7], 20);

    // 20000 bytes: bulk commands of 255 and 57 packets, then 32 bytes, then
    // none. Each command's data packets go out in one call, which the
    // programmer takes as it programs them; each packet is reported once that
    // call is done.
    open_device big;
    std::vector<unsigned char> large(20000);
    for (unsigned int i = 0; i < 20000; ++i)
        large[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
    big.usb->queue(bulk_reply(255));
    big.usb->queue(bulk_reply(57));
    big.usb->queue(success());
    recording_controller reports;
    EXPECT_EQ(big.device.program_bytes(0, 0, large.data(), 20000, false, &reports), 20000u);
    const auto& calls = big.usb->written;
    std::vector<std::size_t> packets;
    packet sent;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        packets.push_back(calls[i].size() / 64);
        if (i == 1 || i == 3)
            sent.insert(sent.end(), calls[i].begin(), calls[i].end());
    }
    // Sizes per write in packets: the 255 and 57 data packets each go out in one call. With 20000
    // − 312·64 = 32 left, a program-32 is the last command and no program-N follows.
    EXPECT_EQ(packets, (std::vector<std::size_t>{1, 255, 1, 57, 1}));
    EXPECT_EQ(calls[0][6], 255);
    EXPECT_EQ(calls[2][6], 57);
    // The second bulk command starts after the first one's 255·64 = 16320 bytes.
    EXPECT_EQ(address_of(calls[2]), 255u * 64);
    EXPECT_EQ(sent, packet(large.begin(), large.begin() + 312 * 64));
    EXPECT_EQ(calls.back()[0], 0x05);
    std::vector<int> expected(312, 64);
    expected.push_back(32);
    // 312 reports of 64, then 32 for the program-32 command.
    EXPECT_EQ(reports.updates, expected);
}

TEST(ws_tandro_device, programs_sram_in_bulk_then_single_bytes) {
    open_device o;
    std::vector<unsigned char> data(70, 0x33);
    o.usb->queue(bulk_reply(1));
    for (int i = 0; i < 6; ++i)
        o.usb->queue(success());
    // SRAM uses bulk code 0x10, and the 6 bytes past the packet go as single writes (0x02, chip 1)
    // at 0x140 onward, not as a program-32 or program-N.
    EXPECT_EQ(o.device.program_bytes(1, 0x100, data.data(), 70, false, nullptr), 70u);
    const auto& w = o.usb->written;
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0][0], 0x10);
    EXPECT_EQ(w[0][6], 1);
    for (unsigned int i = 0; i < 6; ++i) {
        EXPECT_EQ(w[2 + i][0], 0x02);
        EXPECT_EQ(w[2 + i][10], 1);
        EXPECT_EQ(address_of(w[2 + i]), 0x100u + 64 + i);
    }
}

TEST(ws_tandro_device, program_errors) {
    std::vector<unsigned char> data(200, 0);
    {
        open_device o;
        // Chip 2 is refused with invalid_argument before anything is sent.
        EXPECT_THROW(o.device.program_bytes(2, 0, data.data(), 10, false, nullptr),
                     std::invalid_argument);
        EXPECT_EQ(error_of([&] { o.device.program_bytes(2, 0, data.data(), 10, false, nullptr); }),
                  "Unexpected chip value 2");
        EXPECT_TRUE(o.usb->written.empty());
    }
    struct error_case {
        unsigned int num_bytes;
        packet reply;
        const char* text;
    };
    // 128 bytes answered for 1 packet, a success reply where a bulk reply is expected, and failure
    // replies to program-32 and program-N each give their own message.
    for (const auto& c : std::vector<error_case>{
             {128, bulk_reply(1), "Unexpected number of packets processed"},
             {128, success(), "Unexpected reply from device"},
             {32, failure(), "Error occured while attempting to program bytes"},
             {5, failure(), "Error occured while attempting to program bytes"}}) {
        open_device o;
        o.usb->queue(c.reply);
        recording_controller progress;
        EXPECT_EQ(error_of([&] {
                      o.device.program_bytes(0, 0, data.data(), c.num_bytes, false, &progress);
                  }),
                  c.text);
    }
    open_device o;
    o.usb->queue(failure());
    task_controller progress;
    EXPECT_THROW(o.device.program_bytes(1, 0, data.data(), 1, false, &progress),
                 std::runtime_error);
    // A failed SRAM byte write throws and leaves the controller's status at TASK_FAILED.
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
}

// Once an answer has come, each bulk program command goes out while the
// programmer still works on the one before, built over the answer before as
// the packet buffer would hold it; answers that differ where a command
// writes nothing put the rest back in lock-step.
TEST(ws_tandro_device, sends_the_next_bulk_program_command_ahead_of_the_answer) {
    // run is one full bulk command's data, 255 packets of 64 bytes, and data spans five of them.
    const unsigned int run = 255 * 64;
    std::vector<unsigned char> data(5 * run);
    for (unsigned int i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 5 + (i >> 9));
    // Byte 40, which a bulk command does not write, is tagged so the test can tell which earlier
    // answer each command was built over.
    const auto answer = [](unsigned char count, unsigned char unused) {
        packet p = bulk_reply(count);
        p[40] = unused;
        return p;
    };
    {
        open_device o;
        for (unsigned char unused : {0xA1, 0xA1, 0xB2, 0xC3, 0xC3})
            o.usb->queue(answer(255, unused));
        EXPECT_EQ(o.device.program_bytes(1, 0x40, data.data(), 5 * run, false, nullptr), 5 * run);
        const auto& w = o.usb->written;
        // Five commands, each followed by its data in one write.
        ASSERT_EQ(w.size(), 10u);
        std::vector<unsigned char> sent;
        for (unsigned int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(w[2 * i][0], 0x10);
            EXPECT_EQ(w[2 * i][6], 255);
            EXPECT_EQ(address_of(w[2 * i]), 0x40 + i * run);
            sent.insert(sent.end(), w[2 * i + 1].begin(), w[2 * i + 1].end());
        }
        EXPECT_EQ(sent, data);
        // The first over the cleared buffer, the second over the first
        // answer; the third and fourth went out over the answer before the
        // one they followed (alike for the third; the third answer differed,
        // so the fifth waited for the fourth).
        EXPECT_EQ(w[0][40], 0);
        EXPECT_EQ(w[2][40], 0xA1);
        EXPECT_EQ(w[4][40], 0xA1);
        EXPECT_EQ(w[6][40], 0xA1);
        EXPECT_EQ(w[8][40], 0xC3);
    }
    {
        // A wrong answer: the command on its way is called off.
        open_device o;
        o.usb->queue(answer(255, 0));
        // The 254-packet answer to the second command ends the run with a count error after four
        // writes: two commands and their data.
        o.usb->queue(answer(254, 0));
        EXPECT_EQ(
            error_of([&] { o.device.program_bytes(1, 0, data.data(), 5 * run, false, nullptr); }),
            "Unexpected number of packets processed");
        EXPECT_EQ(o.usb->written.size(), 4u);
    }
    {
        // Cancelled while the third command is on its way: it is carried out
        // and counted, and no fourth goes out.
        struct cancelling : task_controller {
            void on_task_update(task_status s, int d) override {
                task_controller::on_task_update(s, d);
                // Cancels once two full runs have been reported.
                if (get_task_work_progress() >= 2 * 255 * 64)
                    cancel_task();
            }
        } progress;
        open_device o;
        for (int i = 0; i < 3; ++i)
            o.usb->queue(answer(255, 0));
        // Three runs are programmed and six writes made, as the existing comment describes, and
        // the status ends as cancelled.
        EXPECT_EQ(o.device.program_bytes(1, 0, data.data(), 5 * run, false, &progress), 3 * run);
        EXPECT_EQ(o.usb->written.size(), 6u);
        EXPECT_EQ(progress.get_task_status(), TASK_CANCELLED);
    }
    {
        // On the emulated programmer only the first two commands wait for
        // their frame; the rest follow on a busy bus.
        emulated_device e;
        sim_ws_programmer* usb = e.usb;
        usb->reset_counters();
        const std::uint64_t t0 = usb->now_ns();
        EXPECT_EQ(e.device.program_bytes(1, 0, data.data(), 4 * run, false, nullptr), 4 * run);
        EXPECT_EQ(e.chips->sram_contents(0, 4 * run),
                  std::vector<unsigned char>(data.begin(), data.begin() + 4 * run));
        const sim_usb_counters c = usb->counters();
        // Four commands and four data writes go out, with one answer per command.
        EXPECT_EQ(c.calls_out, 8u);
        EXPECT_EQ(c.calls_in, 4u);
        const sim_timing& t = usb->timing();
        // Expected bus time is two call latencies plus, per command, two 64-byte wire times and
        // one run of data. The clock moving by exactly usb_ns means nothing else adds time.
        EXPECT_EQ(c.usb_ns,
                  2 * t.usb_call_latency_ns + 4 * (2 * t.usb_wire_ns(64) + t.usb_wire_ns(run)));
        EXPECT_EQ(usb->now_ns() - t0, c.usb_ns);
    }
}

TEST(ws_tandro_device, talks_to_the_emulated_programmer) {
    emulated_device e;
    sim_ws_programmer* usb = e.usb;
    const auto& chips = e.chips;
    ws_tandro_device& device = e.device;
    EXPECT_EQ(device.firmware_version(), "1.3");
    EXPECT_EQ(device.read_num_slots(), 8u);
    EXPECT_EQ(device.read_slot_size(0), 16u * 0x100000);
    // With 8 slots, slot 8 is refused and slot 2 accepted.
    EXPECT_FALSE(device.switch_slot(8));
    EXPECT_TRUE(device.switch_slot(2));

    // Flash: bulk, program-32 and program-N land where they should.
    std::vector<unsigned char> data(100);
    for (unsigned int i = 0; i < 100; ++i)
        data[i] = static_cast<unsigned char>(i * 3);
    EXPECT_EQ(device.program_bytes(0, 0x1000, data.data(), 100, false, nullptr), 100u);
    // After switching to slot 2, the flash write at 0x1000 lands 2·0x1000000 further in.
    EXPECT_EQ(chips->flash_contents(2 * 0x1000000 + 0x1000, 100), data);
    EXPECT_EQ(device.program_bytes(1, 0x30, data.data(), 70, false, nullptr), 70u);
    // The SRAM write at 0x30 lands at 0x30 in cartridge SRAM, with no slot offset.
    EXPECT_EQ(chips->sram_contents(0x30, 70),
              std::vector<unsigned char>(data.begin(), data.begin() + 70));

    // 20000 bytes: two bulk commands (255 and 57 packets, each read in one
    // call) and 32 single-byte exchanges.
    std::vector<unsigned char> sram(20000);
    for (unsigned int i = 0; i < 20000; ++i)
        sram[i] = static_cast<unsigned char>(i ^ (i >> 8));
    chips->sram().load(0x100, sram.data(), 20000);
    usb->reset_counters();
    std::vector<unsigned char> back(20000);
    task_controller progress;
    EXPECT_EQ(device.read_bytes(1, 0x100, back.data(), 20000, &progress), 20000u);
    EXPECT_EQ(back, sram);
    const sim_usb_counters c = usb->counters();
    // Two bulk commands plus 32 single reads, each one call each way; the data comes back as 312
    // packets plus 32 single replies.
    EXPECT_EQ(c.calls_out, 2u + 32);
    EXPECT_EQ(c.calls_in, 2u + 32);
    EXPECT_EQ(c.packets_in, 312u + 32);
    EXPECT_EQ(progress.get_task_work_progress(), 20000);
    // The second command went out behind the first one's data, so only the
    // first waited for its frame; the single bytes are exchanges of their own.
    const sim_timing& t = usb->timing();
    EXPECT_EQ(c.usb_ns, t.usb_call_latency_ns + 2 * t.usb_wire_ns(64) + t.usb_wire_ns(255 * 64) +
                            t.usb_wire_ns(57 * 64) + 32 * 2 * t.usb_call_ns(64));

    std::unique_ptr<cartridge> cart(device.build_cartridge());
    EXPECT_EQ(cart->system(), SYSTEM_WONDERSWAN);
    EXPECT_EQ(cart->num_slots(), 8u);
    // Building the cartridge leaves the device closed.
    EXPECT_FALSE(device.is_open()); // the cartridge closes what it opened
}
