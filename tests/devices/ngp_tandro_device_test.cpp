/*
 * Tests ngp_tandro_device in two ways. One way uses a scripted USB device that records each
 * configuration call and written packet and answers from a queue of replies, which pins down
 * identification, state checks, packet layouts and error messages. The other uses an emulated
 * programmer that counts commands, USB calls and packets and keeps a simulated clock, which pins
 * down how reads and programs are split into commands, how bulk reads overlap on the bus,
 * cancellation and cartridge detection. Each test first builds a device through the scripted or
 * emulated helper, and error_of turns a thrown error into its message for comparison.
 */
#include "devices/ngp_tandro_device.h"

#include "cartridges/cartridge.h"
#include "devices/ngp_tandro_messages.h"
#include "sim/sim_ngp_programmer.h"
#include "support/error_of.h"
#include "support/scripted_usb_device.h"
#include "tasks/task_controller.h"
#include "usb/usb_device.h"

#include <array>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using packet = std::vector<unsigned char>;

// Keeps a raw pointer to the USB device after handing it to the device, so a test can queue
// replies and inspect written packets; product 0x4178 is one of the two the device accepts.
struct scripted {
    scripted_usb_device* usb = new scripted_usb_device(0x20A0, 0x4178);
    ngp_tandro_device device{usb};

    // Runs init then open, the order the device requires before any word, byte or firmware
    // command.
    ngp_tandro_device& opened() {
        device.init();
        device.open();
        return device;
    }
};

} // namespace

// Each accepted product must give the same configuration sequence, and only 0x4256 is reported as
// integrated with a cartridge.
TEST(ngp_tandro_device, init_accepts_only_the_two_products_and_configures_in_order) {
    for (unsigned int product : {0x4178u, 0x4256u}) {
        auto* usb = new scripted_usb_device(0x20A0, product);
        ngp_tandro_device device(usb);
        EXPECT_FALSE(device.is_integrated_with_cartridge());
        device.init();
        // A second init must add nothing to the recorded calls, so the expected list holds exactly
        // one configuration sequence.
        device.init();
        EXPECT_EQ(usb->calls, (std::vector<std::string>{"init", "timeout 2000", "configuration 1",
                                                        "interface 0", "in 129", "out 2"}));
        EXPECT_EQ(device.is_integrated_with_cartridge(), product == 0x4256);
        EXPECT_EQ(device.system(), SYSTEM_NEO_GEO_POCKET);
        EXPECT_TRUE(device.supports_read_bytes() && device.supports_program_bytes());
        EXPECT_FALSE(device.supports_erase_chip_block() || device.supports_switch_slot());
        EXPECT_EQ(device.timeout(), 2000u);
    }
    // One pair has the right vendor but an unknown product, and the other has the right product
    // under another vendor; both must be refused.
    for (auto ids : std::vector<std::array<unsigned int, 2>>{{0x20A0, 0x4252}, {0x1234, 0x4178}}) {
        bool deleted = false;
        // Held by a unique_ptr with a deletion flag, so the test can tell whether the refused
        // device deleted it.
        auto usb = std::make_unique<scripted_usb_device>(ids[0], ids[1], &deleted);
        {
            ngp_tandro_device device(usb.get());
            EXPECT_EQ(error_of([&] { device.init(); }), "USB Device not identified as Neo Tandro");
            EXPECT_EQ(error_of([&] { device.open(); }), "ERROR: Object not initialized");
        }
        // A refused USB device stays with the caller, who deletes it.
        EXPECT_FALSE(deleted);
        usb.reset();
        EXPECT_TRUE(deleted);
    }
}

TEST(ngp_tandro_device, operations_check_initialisation_and_open_state) {
    scripted s;
    const std::string not_initialised = "ERROR: Object not initialized";
    EXPECT_EQ(error_of([&] { s.device.timeout(); }), not_initialised);
    EXPECT_EQ(error_of([&] { s.device.set_timeout(5); }), not_initialised);
    EXPECT_EQ(error_of([&] { s.device.close(); }), not_initialised);
    // Before init, word access reports its own message, unlike the generic one from timeout,
    // set_timeout and close.
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }), "Device not initialized");
    s.device.init();
    unsigned char buffer[64];
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }), "Device not opened");
    EXPECT_EQ(error_of([&] { s.device.write_word(0, 0, 0); }), "Device not opened");
    EXPECT_EQ(error_of([&] { s.device.read_bytes(0, 0, buffer, 64, nullptr); }),
              "Device not opened");
    // Programming and the firmware query fail with a bare "ERROR" when not opened, not with
    // "Device not opened".
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, buffer, 64, false, nullptr); }), "ERROR");
    EXPECT_EQ(error_of([&] { s.device.firmware_version(); }), "ERROR");
    // No counting: two opens, one close.
    s.device.open();
    s.device.open();
    s.device.close();
    EXPECT_FALSE(s.device.is_open());
    // None of the failed calls above may have reached the USB device.
    EXPECT_TRUE(s.usb->written.empty());
}

TEST(ngp_tandro_device, firmware_version_is_asked_once) {
    scripted s;
    s.opened();
    // reply(code) queues a reply packet with that code and returns it for editing; bytes 1 and 2
    // carry the major and minor numbers, so 1 and 12 read as "1.12".
    packet& r = s.usb->reply(0x00);
    r[1] = 1;
    r[2] = 12;
    EXPECT_EQ(s.device.firmware_version(), "1.12");
    EXPECT_EQ(s.device.firmware_version(), "1.12");
    // The second call is answered without a second query, so exactly one packet was written.
    EXPECT_EQ(s.usb->written.size(), 1u);
    EXPECT_EQ(s.usb->written[0][0], 0x00);

    scripted t;
    t.opened();
    // A 10-byte reply is shorter than the device accepts for the version, so the query fails on
    // its length.
    t.usb->replies.push_back(packet(10, 0));
    EXPECT_EQ(error_of([&] { t.device.firmware_version(); }),
              "Unexpected number of bytes received");
}

TEST(ngp_tandro_device, word_access_builds_packets_and_checks_replies) {
    scripted s;
    s.opened();
    // Reply code 0x03 marks a successful word read, with the value taken from byte 4.
    packet& r = s.usb->reply(0x03);
    r[4] = 0xC3;
    EXPECT_EQ(s.device.read_word(1, 0x2AAA), 0xC3u);
    const packet& command = s.usb->written.back();
    // Read command layout: code 0x01, address big-endian in bytes 1 to 3 (0x00 0x2A 0xAA), then
    // 0x00, with the chip number 1 in byte 5.
    EXPECT_EQ(packet(command.begin(), command.begin() + 6),
              (packet{0x01, 0x00, 0x2A, 0xAA, 0x00, 0x01}));

    s.usb->reply(0x11);
    // Only the low byte of 0x1AA is sent (0xAA in byte 4), and chip 0 goes in byte 5.
    s.device.write_word(0, 0x5555, 0x1AA);
    const packet& write = s.usb->written.back();
    EXPECT_EQ(packet(write.begin(), write.begin() + 6),
              (packet{0x02, 0x00, 0x55, 0x55, 0xAA, 0x00}));

    // 0x11 acknowledges a write; it must be refused as an answer to a word read.
    s.usb->reply(0x11);
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }),
              "Error occured when reading word from device");
    s.usb->reply(0x03).resize(5); // a cut-short reply is not taken for data
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }),
              "Error occured when reading word from device");
    s.usb->reply(0x10);
    EXPECT_EQ(error_of([&] { s.device.write_word(0, 0, 0); }),
              "Error occured while attempting to write word to device");
}

TEST(ngp_tandro_device, bulk_program_checks_the_reply_and_its_count) {
    // 256 bytes are four 64-byte packets, so the command announces a count of 4.
    std::vector<unsigned char> data(256, 0x5A);
    scripted s;
    s.opened();
    // Reply code 0x08 with a processed count of 3 in byte 6 disagrees with the 4 packets sent.
    s.usb->reply(0x08)[6] = 3;
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, data.data(), 256, true, nullptr); }),
              "Unexpected number of packets processed");
    // The command, then its four data packets in one call.
    ASSERT_EQ(s.usb->written.size(), 2u);
    EXPECT_EQ(s.usb->written[0][6], 4);
    // Byte 8 is 1 here, where the program call passes true.
    EXPECT_EQ(s.usb->written[0][8], 1);
    EXPECT_EQ(s.usb->written[1], data);

    // The count of 4 is right this time, but 0x11 is not the bulk reply code, so the code check
    // fails first.
    s.usb->reply(0x11)[6] = 4;
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, data.data(), 256, true, nullptr); }),
              "Unexpected reply from device");
}

TEST(ngp_tandro_device, program_n_failure_ends_the_controller_as_failed) {
    // 100 bytes split as 64 + 32 + 4: one bulk packet, one program-32 command, and a program-N
    // command for the last 4 bytes.
    std::vector<unsigned char> data(100, 0x11);
    scripted s;
    s.opened();
    s.usb->reply(0x08)[6] = 1;
    s.usb->reply(0x11);
    // The third reply, 0x10, answers the program-N command and makes it fail.
    s.usb->reply(0x10);
    task_controller progress;
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, data.data(), 100, false, &progress); }),
              "Error occured while attempting to program bytes");
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
    // Progress stops at 96, the bytes done before the failing program-N command.
    EXPECT_EQ(progress.get_task_work_progress(), 96);
    // One bulk command with one data packet, one program-32, one program-N of 4.
    ASSERT_EQ(s.usb->written.size(), 4u);
    EXPECT_EQ(s.usb->written[2][0], 0x05);
    EXPECT_EQ(s.usb->written[3][0], 0x06);
    EXPECT_EQ(s.usb->written[3][7], 4);
    // Byte 3 of the program-N command holds the low address byte, 96, where its 4 bytes start.
    EXPECT_EQ(s.usb->written[3][3], 96);
}

TEST(ngp_tandro_device, bulk_read_refuses_short_packets) {
    scripted s;
    s.opened();
    s.usb->replies.push_back(packet(64, 1));
    // 128 bytes are two 64-byte packets; the second arrives with only 32 bytes and must be
    // rejected.
    s.usb->replies.push_back(packet(32, 2));
    std::vector<unsigned char> buffer(128);
    EXPECT_EQ(error_of([&] { s.device.read_bytes(0, 0, buffer.data(), 128, nullptr); }),
              "Unexpected number of bytes received from USB device");
    s.usb->reply(0x11);
    // A 1-byte read is below one packet, so it goes as a single-byte command, and the 0x11 answer
    // fails it with the bare "ERROR".
    EXPECT_EQ(error_of([&] { s.device.read_bytes(0, 0, buffer.data(), 1, nullptr); }), "ERROR");
}

namespace {

// The host's device on an emulated programmer.
struct emulated {
    // The raw sim pointer stays valid only while the device, which is given ownership of the
    // programmer, is alive.
    explicit emulated(std::unique_ptr<sim_ngp_programmer> made) : sim(made.get()) {
        device = std::make_unique<ngp_tandro_device>(made.release());
        device->init();
    }
    // Number of commands with this code the emulated programmer has received.
    std::uint64_t commands(unsigned char code) const { return sim->commands_received(code); }

    sim_ngp_programmer* sim;
    std::unique_ptr<ngp_tandro_device> device;
};

// Fixed seed, so every call returns the same bytes and read-back data can be compared with what
// was loaded.
std::vector<unsigned char> noise(std::size_t n) {
    std::mt19937 generator(42);
    std::vector<unsigned char> data(n);
    for (unsigned char& c : data)
        c = static_cast<unsigned char>(generator());
    return data;
}

// Cancels the task once reported progress reaches mark.
class cancel_at : public task_controller {
public:
    explicit cancel_at(int mark) : mark(mark) {}
    void on_task_update(task_status s, int d) override {
        // The base update runs first, so the progress compared includes this update.
        task_controller::on_task_update(s, d);
        if (get_task_work_progress() >= mark)
            cancel_task();
    }
    int mark;
};

} // namespace

TEST(ngp_tandro_device_emulated, reads_in_the_largest_packets_that_fit) {
    emulated e(sim_make_ngp_pellix());
    const std::vector<unsigned char> contents = noise(0x8000);
    e.sim->chip(1)->load(0x1000, contents.data(), 0x8000);
    e.device->open();
    struct read_case {
        unsigned int bytes;
        std::uint64_t bulk_commands;
        std::uint64_t byte_commands;
    };
    // Whole 64-byte packets go in bulk commands of at most 255 packets, and the leftover bytes go
    // one command each. For example, 16384 + 65 = 257 packets + 1 byte: bulk commands of 255 and 2
    // packets, then one single-byte command.
    for (read_case c : {read_case{63, 0, 63}, read_case{64, 1, 0}, read_case{16384, 2, 0},
                        read_case{16384 + 65, 2, 1}}) {
        // Only the change across this read is compared, so the counters taken before
        // reset_counters serve as the baseline.
        const std::uint64_t bulk = e.commands(0x04);
        const std::uint64_t single = e.commands(0x01);
        e.sim->reset_counters();
        std::vector<unsigned char> buffer(c.bytes);
        task_controller progress;
        EXPECT_EQ(e.device->read_bytes(1, 0x1000, buffer.data(), c.bytes, &progress), c.bytes);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), contents.begin())) << c.bytes;
        EXPECT_EQ(e.commands(0x04) - bulk, c.bulk_commands) << c.bytes;
        EXPECT_EQ(e.commands(0x01) - single, c.byte_commands) << c.bytes;
        EXPECT_EQ(progress.get_task_work_progress(), static_cast<int>(c.bytes));
        EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
    }
    // 16,384 bytes: commands of 255 and 1 packets, each answered in one call.
    e.sim->reset_counters();
    std::vector<unsigned char> buffer(16384);
    e.device->read_bytes(0, 0, buffer.data(), 16384, nullptr);
    EXPECT_EQ(e.sim->counters().calls_out, 2u);
    EXPECT_EQ(e.sim->counters().calls_in, 2u);
    // 16384 bytes make 256 packets, all counted in the two calls in.
    EXPECT_EQ(e.sim->counters().packets_in, 256u);
}

// The next bulk read command and its read go out while the data of the one
// before arrive: the bus waits for a call only at the first command. A
// failure stops the read with nothing more reaching the programmer.
TEST(ngp_tandro_device_emulated, a_bulk_read_keeps_the_bus_busy_and_stops_at_a_failure) {
    emulated e(sim_make_ngp_pellix());
    e.device->open();
    // 513 packets, read by bulk commands of 255, 255 and 3 packets.
    const unsigned int bytes = 2 * 16320 + 3 * 64;
    std::vector<unsigned char> buffer(bytes);
    const sim_timing& t = e.sim->timing();
    const std::uint64_t start = e.sim->now_ns();
    EXPECT_EQ(e.device->read_bytes(0, 0, buffer.data(), bytes, nullptr), bytes);
    // Only one call latency is paid; after it, the bus time is the wire time of the three command
    // packets and the three data runs. Each later command is therefore sent while earlier data are
    // still arriving.
    EXPECT_EQ(e.sim->now_ns() - start, t.usb_call_latency_ns + 3 * t.usb_wire_ns(64) +
                                           2 * t.usb_wire_ns(16320) + t.usb_wire_ns(3 * 64));

    // The second run's data come short: its command was the last one sent.
    const std::uint64_t commands = e.commands(0x04);
    e.sim->arm_fault(SIM_FAULT_SHORT_TRANSFER, 4);
    EXPECT_EQ(error_of([&] { e.device->read_bytes(0, 0, buffer.data(), bytes, nullptr); }),
              "Unexpected number of bytes received from USB device");
    // The failure stops the read before the third command, so only two new bulk read commands
    // arrive.
    EXPECT_EQ(e.commands(0x04) - commands, 2u);
}

// A read that was announced goes out behind the last command of the read
// before it, and the bus does not wait for it. An announced read that does
// not come, or anything else asked of the programmer first, calls it off
// before it reaches the programmer.
TEST(ngp_tandro_device_emulated, an_expected_read_follows_the_one_before_on_a_busy_bus) {
    emulated e(sim_make_ngp_pellix());
    const std::vector<unsigned char> contents = noise(0x20000);
    e.sim->chip(1)->load(0, contents.data(), 0x20000);
    e.device->open();
    const sim_timing& t = e.sim->timing();
    // 1024 packets = 4 × 255 + 4.
    const unsigned int block = 0x10000; // 1024 packets: four commands of 255 and one of 4
    const std::uint64_t commands = 5 * t.usb_wire_ns(64);
    const std::uint64_t data = 4 * t.usb_wire_ns(255 * 64) + t.usb_wire_ns(4 * 64);
    std::vector<unsigned char> first(block), second(block);

    std::uint64_t start = e.sim->now_ns();
    // Announces the second read below: chip 1, starting at block, length block.
    e.device->expect_read(1, block, block);
    EXPECT_EQ(e.device->read_bytes(1, 0, first.data(), block, nullptr), block);
    EXPECT_EQ(e.device->read_bytes(1, block, second.data(), block, nullptr), block);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), contents.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), contents.begin() + block));
    // One latency for both reads shows the announced read's first command left without a new wait.
    EXPECT_EQ(e.sim->now_ns() - start, t.usb_call_latency_ns + 2 * (commands + data));
    // Five bulk read commands for each of the two blocks.
    EXPECT_EQ(e.commands(0x04), 10u);

    // Expected, then not read (another address, another chip, a read with
    // single bytes at its end, a word read): nothing more reaches the
    // programmer than without the announcement.
    const std::function<void()> instead[] = {
        [&] { e.device->read_bytes(1, 2 * 64, second.data(), block, nullptr); },
        [&] { e.device->read_bytes(0, block, second.data(), block, nullptr); },
        [&] { e.device->read_bytes(1, block, second.data(), 100, nullptr); },
        [&] { e.device->read_word(1, 0); },
    };
    // Each alternative is run without and then with an announcement; equal packet and command
    // counts show that the announced read never reached the programmer.
    for (const auto& other : instead) {
        sim_usb_counters counted[2];
        std::uint64_t bulk[2] = {};
        for (int announced = 0; announced < 2; ++announced) {
            e.sim->reset_counters();
            const std::uint64_t before = e.commands(0x04);
            if (announced)
                e.device->expect_read(1, block, block);
            // A 64-byte read at address 0 comes first, so there is an earlier read for an
            // announced command to follow.
            e.device->read_bytes(1, 0, first.data(), 64, nullptr);
            other();
            counted[announced] = e.sim->counters();
            bulk[announced] = e.commands(0x04) - before;
        }
        EXPECT_EQ(counted[1].packets_out, counted[0].packets_out);
        EXPECT_EQ(counted[1].packets_in, counted[0].packets_in);
        EXPECT_EQ(bulk[1], bulk[0]);
    }
    // The last case read a word: the early command never went out.
    EXPECT_EQ(e.sim->pending_in_bytes(), 0u);
    // The same block as announced reads correctly after the announcement was called off.
    EXPECT_EQ(e.device->read_bytes(1, block, second.data(), block, nullptr), block);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), contents.begin() + block));
}

TEST(ngp_tandro_device_emulated, programs_in_the_largest_packets_that_fit) {
    struct program_case {
        unsigned int bytes;
        std::uint64_t bulk;
        std::uint64_t program_32;
        std::uint64_t program_n;
        // Bulk transfers out: the data packets of a bulk command go out in
        // one call, which the programmer takes as it programs them.
        std::uint64_t calls;
    };
    const std::vector<unsigned char> data = noise(20000);
    // Whole packets go by bulk commands, then one program-32 command if 32 bytes remain, then one
    // program-N command for the rest. For example, 16417 bytes are bulk runs of 255 and 1 packets,
    // then 32 bytes and 1 byte. That is two calls per bulk command plus one each for the
    // program-32 and program-N commands, 6 calls in all.
    for (program_case c :
         {program_case{20, 0, 0, 1, 1}, program_case{96, 1, 1, 0, 3}, program_case{100, 1, 1, 1, 4},
          program_case{16320 + 64 + 33, 2, 1, 1, 1 + 1 + 1 + 1 + 2}}) {
        emulated e(sim_make_ngp_pellix());
        e.device->open();
        e.sim->reset_counters();
        task_controller progress;
        EXPECT_EQ(e.device->program_bytes(0, 0x300, data.data(), c.bytes, true, &progress),
                  c.bytes);
        EXPECT_EQ(e.commands(0x07), c.bulk) << c.bytes;
        EXPECT_EQ(e.commands(0x05), c.program_32) << c.bytes;
        EXPECT_EQ(e.commands(0x06), c.program_n) << c.bytes;
        EXPECT_EQ(e.sim->counters().calls_out, c.calls) << c.bytes;
        std::vector<unsigned char> on_chip(c.bytes);
        // The chip must hold the data at 0x300, where programming began.
        e.sim->chip(0)->peek_run(0x300, on_chip.data(), c.bytes);
        EXPECT_TRUE(std::equal(on_chip.begin(), on_chip.end(), data.begin())) << c.bytes;
        EXPECT_EQ(progress.get_task_work_progress(), static_cast<int>(c.bytes));
        EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
    }
}

TEST(ngp_tandro_device_emulated, cancelling_a_bulk_read_stops_before_the_next_command) {
    emulated e(sim_make_ngp_pellix());
    e.device->open();
    std::vector<unsigned char> buffer(0x10000);
    cancel_at progress(100);
    // Progress first passes 100 after the first bulk command's 16320 bytes, so the read returns
    // that count and sends no second command.
    EXPECT_EQ(e.device->read_bytes(0, 0, buffer.data(), 0x10000, &progress), 16320u);
    EXPECT_EQ(e.commands(0x04), 1u);
    EXPECT_EQ(progress.get_task_status(), TASK_CANCELLED);
    EXPECT_EQ(progress.get_task_work_progress(), 16320);

    cancel_at program(1);
    // The 64-byte bulk packet completes and pushes progress past 1, so the remaining 36 bytes are
    // never sent.
    EXPECT_EQ(e.device->program_bytes(0, 0, buffer.data(), 100, false, &program), 64u);
    EXPECT_EQ(program.get_task_status(), TASK_CANCELLED);
    EXPECT_EQ(e.commands(0x05) + e.commands(0x06), 0u);
}

TEST(ngp_tandro_device_emulated, finds_and_builds_the_cartridge) {
    emulated integrated(sim_make_ngp_pellix());
    integrated.sim->set_firmware_version(1, 12);
    const std::uint64_t before = integrated.sim->transfer_count();
    EXPECT_TRUE(integrated.device->is_integrated_with_cartridge());
    // An integrated programmer reports a cartridge without any USB transfer.
    EXPECT_TRUE(integrated.device->test_for_cartridge());
    EXPECT_EQ(integrated.sim->transfer_count(), before);
    integrated.device->open();
    EXPECT_EQ(integrated.device->firmware_version(), "1.12");
    integrated.device->close();
    // Built after close.
    std::unique_ptr<cartridge> flash(integrated.device->build_cartridge());
    EXPECT_EQ(flash->type(), CARTRIDGE_PELLIX);
    EXPECT_EQ(flash->num_slots(), 2u);
    // Here slot_size takes -1; the retail case below passes 0.
    EXPECT_EQ(flash->slot_size(-1), 0x400000u);

    emulated link(sim_make_ngp_tandro());
    EXPECT_FALSE(link.device->is_integrated_with_cartridge());
    // The probe must leave the programmer closed, whether or not it finds a cartridge.
    EXPECT_FALSE(link.device->test_for_cartridge());
    EXPECT_FALSE(link.sim->is_open());
    // build_cartridge throws when no cartridge is present, so delete is never reached.
    EXPECT_EQ(error_of([&] { delete link.device->build_cartridge(); }), "No cartridge found");
    EXPECT_FALSE(link.sim->is_open());

    sim_ngp_game_header header;
    // The emulated retail cartridge carries this name in its header, so fetch_game_name can be
    // checked against it.
    header.game_name = "RETAIL GAME";
    link.sim->insert_cartridge(sim_make_ngp_retail_cartridge(header));
    EXPECT_TRUE(link.device->test_for_cartridge());
    std::unique_ptr<cartridge> retail(link.device->build_cartridge());
    EXPECT_EQ(retail->type(), CARTRIDGE_OFFICIAL);
    EXPECT_EQ(retail->slot_size(0), 0x100000u);
    EXPECT_EQ(retail->fetch_game_name(0), "RETAIL GAME");
    // The probe leaves the chip reading its array, not its identification codes.
    EXPECT_TRUE(link.device->test_for_cartridge());
    // The chip must be back in array-read mode after the probe.
    EXPECT_FALSE(link.sim->chip(0)->in_autoselect());
    EXPECT_FALSE(link.sim->is_open());
}
