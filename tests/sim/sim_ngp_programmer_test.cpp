#include "sim/sim_ngp_programmer.h"

#include "devices/ngp_tandro_messages.h"
#include "sim/sim_shared_usb_device.h"
#include "support/host_setup.h"
#include "usb/timeout_exception.h"

#include <array>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

using namespace ngpmsg;

namespace {

using packet = std::array<unsigned char, 64>;

// Talks to an emulated programmer the way the host does: one packet buffer,
// 64-byte writes and reads with the default time-out.
struct host {
    explicit host(sim_ngp_programmer& programmer) : d(programmer) { set_up_as_the_host_does(d); }

    void send() { ASSERT_EQ(d.write(buf.data(), 64), 64u); }
    packet receive() {
        packet r{};
        EXPECT_EQ(d.read(r.data(), 64), 64u);
        return r;
    }

    unsigned char read_byte(unsigned int chip, unsigned int address) {
        build_read_command(buf.data(), address, static_cast<unsigned char>(chip));
        send();
        const packet r = receive();
        unsigned int echoed = 0;
        unsigned char data = 0;
        EXPECT_TRUE(get_read_reply(r.data(), &echoed, &data));
        EXPECT_EQ(echoed, address & 0xFFFFFF);
        EXPECT_EQ(r[5], chip);
        return data;
    }
    void write_byte(unsigned int chip, unsigned int address, unsigned char data) {
        build_write_command(buf.data(), address, data, static_cast<unsigned char>(chip));
        send();
        unsigned char code = 0;
        get_result_reply(receive().data(), &code);
        EXPECT_EQ(code, MSG_REPLY_SUCCESS);
    }
    void command(unsigned int chip, unsigned char c) {
        write_byte(chip, 0x5555, 0xAA);
        write_byte(chip, 0x2AAA, 0x55);
        write_byte(chip, 0x5555, c);
    }
    std::vector<unsigned char> bulk_read(unsigned int chip, unsigned int address, unsigned char n) {
        build_read64xN_command(buf.data(), address, static_cast<unsigned char>(chip), n);
        send();
        std::vector<unsigned char> out;
        for (unsigned int i = 0; i < n; ++i) {
            const packet r = receive();
            out.insert(out.end(), r.begin(), r.end());
        }
        return out;
    }
    // Sends a bulk program and returns the reply's code and count.
    std::pair<unsigned char, unsigned char> bulk_program(unsigned int chip, unsigned int address,
                                                         const std::vector<unsigned char>& data,
                                                         bool bypass) {
        const unsigned char n = static_cast<unsigned char>(data.size() / 64);
        build_flash_write64xN_command(buf.data(), address, static_cast<unsigned char>(chip), n,
                                      bypass ? 1 : 0);
        send();
        for (unsigned int i = 0; i < n; ++i) {
            build_flash_write64xN_data_packet(buf.data(), data.data() + 64 * i);
            send();
        }
        unsigned char code = 0, count = 0;
        get_flash_write64xN_reply(receive().data(), &code, &count);
        return {code, count};
    }

    sim_ngp_programmer& d;
    packet buf{};
};

std::vector<unsigned char> pattern(std::size_t n, unsigned int seed) {
    std::vector<unsigned char> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>((i * 31 + seed * 7) ^ (i >> 8));
    return v;
}

std::vector<unsigned char> chip_bytes(sim_flash_chip* c, std::uint32_t address, std::uint32_t n) {
    std::vector<unsigned char> v(n);
    c->peek_run(address, v.data(), n);
    return v;
}

} // namespace

TEST(sim_ngp_programmer, identifies_itself_and_answers_its_version) {
    auto pellix = sim_make_ngp_pellix();
    auto tandro = sim_make_ngp_tandro();
    pellix->init();
    tandro->init();
    EXPECT_EQ(pellix->get_device_description().product_id, 0x4256u);
    EXPECT_EQ(pellix->get_product_string(), "Neo Geo USB Pellix");
    EXPECT_EQ(tandro->get_device_description().product_id, 0x4178u);
    EXPECT_EQ(tandro->get_product_string(), "Neo Geo Tandro");
    EXPECT_FALSE(tandro->get_serial_number().empty());

    pellix->set_firmware_version(2, 12);
    host h(*pellix);
    h.buf.fill(0xEE);
    build_getversion_command(h.buf.data());
    h.send();
    const packet r = h.receive();
    unsigned char major = 0, minor = 0;
    get_getversion_reply(r.data(), &major, &minor);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 12);
    EXPECT_EQ(pellix->pending_in_bytes(), 0u);
}

TEST(sim_ngp_programmer, bus_cycles_reach_the_chips_of_the_flash_cartridge) {
    auto p = sim_make_ngp_pellix();
    host h(*p);
    h.command(1, 0x90);
    EXPECT_EQ(h.read_byte(1, 0), 0x98);
    EXPECT_EQ(h.read_byte(1, 1), 0x2F);
    EXPECT_EQ(h.read_byte(1, 3), 0x85);
    EXPECT_EQ(h.read_byte(1, 0x1FC002), 0x00);
    EXPECT_EQ(h.read_byte(0, 1), 0xFF); // chip 0 stayed in read mode
    h.command(1, 0xF0);
    EXPECT_EQ(h.read_byte(1, 1), 0xFF);

    // A byte programmed through single writes, over bytes already programmed:
    // bits are only cleared.
    p->chip(0)->poke(0x1234, 0xF0);
    h.command(0, 0xA0);
    h.write_byte(0, 0x1234, 0x3C);
    EXPECT_EQ(h.read_byte(0, 0x1234), 0x30);
}

TEST(sim_ngp_programmer, link_programmer_reads_0x90_where_no_chip_answers) {
    auto p = sim_make_ngp_tandro();
    host h(*p);
    EXPECT_EQ(h.read_byte(0, 0), 0x90);
    EXPECT_EQ(h.read_byte(1, 1), 0x90);
    h.write_byte(0, 0x5555, 0xAA); // answered, and lost

    sim_ngp_game_header header;
    header.game_name = "LINK TEST";
    p->insert_cartridge(sim_make_ngp_retail_cartridge(header, 0x2C, 1));
    EXPECT_THROW(p->insert_cartridge(sim_make_ngp_flash_cartridge()), std::logic_error);
    const auto expected = header.bytes();
    const std::vector<unsigned char> got = h.bulk_read(0, 0, 1);
    EXPECT_EQ(std::vector<unsigned char>(got.begin(), got.end()),
              std::vector<unsigned char>(expected.begin(), expected.end()));
    h.command(0, 0x90);
    EXPECT_EQ(h.read_byte(0, 3), 0x83);
    EXPECT_EQ(h.read_byte(0, 1), 0x2C);
    EXPECT_EQ(h.bulk_read(1, 0, 2), std::vector<unsigned char>(128, 0x90));

    auto pulled = p->remove_cartridge();
    ASSERT_TRUE(pulled);
    EXPECT_FALSE(pulled->chip(0)->is_powered());
    EXPECT_EQ(h.read_byte(0, 0), 0x90);
    // Put back, it has been without power: it reads its array again, and
    // answers the codes only when asked anew.
    p->insert_cartridge(std::move(pulled));
    EXPECT_TRUE(p->chip(0)->is_powered());
    EXPECT_EQ(h.read_byte(0, 1), expected[1]);
    h.command(0, 0x90);
    EXPECT_EQ(h.read_byte(0, 1), 0x2C);
}

// A contact lost for one read command: that command reads the idle bus in
// every byte, a single read or a bulk read alike; the commands around it,
// and writes, are not touched.
TEST(sim_ngp_programmer, a_contact_lost_for_one_read_answers_the_idle_bus_once) {
    auto p = sim_make_ngp_tandro(sim_make_ngp_retail_cartridge(sim_ngp_game_header(), 0x2C, 1));
    host h(*p);
    const std::vector<unsigned char> header = h.bulk_read(0, 0, 2);
    ASSERT_NE(header, std::vector<unsigned char>(128, 0x90));
    p->lose_contact_for_one_read(2);
    EXPECT_EQ(h.bulk_read(0, 0, 2), header);
    h.write_byte(0, 0x5555, 0xF0);
    EXPECT_EQ(h.bulk_read(0, 0, 2), std::vector<unsigned char>(128, 0x90));
    EXPECT_EQ(h.bulk_read(0, 0, 2), header);
    p->lose_contact_for_one_read();
    EXPECT_EQ(h.read_byte(0, 0x24), 0x90);
    EXPECT_EQ(h.read_byte(0, 0x24), header[0x24]);
}

TEST(sim_ngp_programmer, integrated_programmer_keeps_its_cartridge) {
    auto p = sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0xAB, 1));
    EXPECT_THROW(p->remove_cartridge(), std::logic_error);
    EXPECT_THROW(p->insert_cartridge(sim_make_ngp_flash_cartridge()), std::logic_error);
    EXPECT_THROW(sim_ngp_programmer(sim_ngp_programmer::PRODUCT_PELLIX, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(sim_ngp_programmer(0x4252, sim_make_ngp_flash_cartridge()), std::invalid_argument);
    host h(*p);
    EXPECT_EQ(h.read_byte(1, 0), 0x90); // a one-chip cartridge
    EXPECT_EQ(p->chip(0)->size(), 0x80000u);
}

TEST(sim_ngp_programmer, bulk_read_sends_n_packets_in_address_order) {
    auto p = sim_make_ngp_pellix();
    const std::vector<unsigned char> data = pattern(3 * 64, 1);
    p->chip(1)->load(0x1FFFC0, data.data(), 64); // the last 64 bytes of the chip
    p->chip(1)->load(0x0, data.data() + 64, 128);
    host h(*p);
    EXPECT_EQ(h.bulk_read(1, 0x1FFFC0, 1),
              std::vector<unsigned char>(data.begin(), data.begin() + 64));
    EXPECT_EQ(h.bulk_read(1, 0, 2), std::vector<unsigned char>(data.begin() + 64, data.end()));
    EXPECT_EQ(p->pending_in_bytes(), 0u);
    const std::vector<unsigned char> big = h.bulk_read(0, 0x10000, 255);
    EXPECT_EQ(big, std::vector<unsigned char>(255 * 64, 0xFF));
}

TEST(sim_ngp_programmer, program_commands_program_before_they_answer) {
    for (bool bypass : {false, true}) {
        SCOPED_TRACE(bypass ? "bypass" : "full sequence");
        auto p = sim_make_ngp_pellix();
        host h(*p);
        const std::vector<unsigned char> data = pattern(4 * 64 + 32 + 5, bypass);
        const std::uint64_t start = p->now_ns();
        const std::uint64_t usb_start = p->counters().usb_ns;

        // Bulk program of 4 packets.
        const std::vector<unsigned char> bulk(data.begin(), data.begin() + 256);
        const auto reply = h.bulk_program(1, 0x20000, bulk, bypass);
        EXPECT_EQ(reply.first, MSG_FLASH_WRITE64XN_REPLY);
        EXPECT_EQ(reply.second, 4);
        // Program-32.
        build_flash_write_32_command(h.buf.data(), 0x20100, data.data() + 256, 1, bypass);
        h.send();
        unsigned char code = 0;
        get_result_reply(h.receive().data(), &code);
        EXPECT_EQ(code, MSG_REPLY_SUCCESS);
        // Program-N of 5 bytes.
        build_flash_write_N_command(h.buf.data(), 0x20120, data.data() + 288, 1, 5, bypass);
        h.send();
        get_result_reply(h.receive().data(), &code);
        EXPECT_EQ(code, MSG_REPLY_SUCCESS);

        EXPECT_EQ(chip_bytes(p->chip(1), 0x20000, 293), data);
        EXPECT_EQ(p->chip(1)->peek(0x20125), 0xFF);
        EXPECT_EQ(p->chip(0)->allocated_bytes(), 0u);
        EXPECT_FALSE(p->chip(1)->in_bypass());
        // Modelled time: the bus plus 9 us for every byte programmed.
        EXPECT_EQ(p->now_ns() - start - (p->counters().usb_ns - usb_start), 293u * 9000u);
        // Bypass costs fewer bus cycles: entered and left once per packet
        // (four data packets, the program-32 and the program-N packet).
        EXPECT_EQ(p->chip(1)->bus_writes(), bypass ? 6u * 5u + 2u * 293u : 4u * 293u);
        EXPECT_EQ(p->commands_received(MSG_FLASH_WRITE64XN), 1u);
    }
}

TEST(sim_ngp_programmer, programming_without_erase_shows_as_wrong_data) {
    auto p = sim_make_ngp_pellix();
    p->chip(0)->fill(0, 64, 0x0F);
    host h(*p);
    const auto reply = h.bulk_program(0, 0, std::vector<unsigned char>(64, 0xF0), false);
    EXPECT_EQ(reply.second, 1);
    EXPECT_EQ(chip_bytes(p->chip(0), 0, 64), std::vector<unsigned char>(64, 0x00));
}

TEST(sim_ngp_programmer, erase_through_bus_cycles_runs_for_its_modelled_time) {
    auto p = sim_make_ngp_pellix();
    p->chip(0)->fill(0x30000, 0x10000, 0x00);
    host h(*p);
    h.command(0, 0x80);
    h.write_byte(0, 0x5555, 0xAA);
    h.write_byte(0, 0x2AAA, 0x55);
    const std::uint64_t start = p->now_ns();
    h.write_byte(0, 0x3ABCD & 0x1FE000, 0x30);
    unsigned int polls = 0;
    unsigned char previous = h.read_byte(0, 0x30000);
    while (true) {
        const unsigned char b = h.read_byte(0, 0x30000);
        ++polls;
        if (b == 0xFF)
            break;
        ASSERT_NE(b, previous);
        previous = b;
        ASSERT_LT(polls, 1000u);
    }
    // Each poll is one exchange of about 2.1 ms; the erase takes 0.7 s.
    EXPECT_GE(p->now_ns() - start, 700000000u);
    EXPECT_LT(p->now_ns() - start, 705000000u);
    EXPECT_GT(polls, 300u);
    EXPECT_EQ(chip_bytes(p->chip(0), 0x30000, 0x10000), std::vector<unsigned char>(0x10000, 0xFF));
}

// A cartridge re-seated in the link programmer comes back from a power cut:
// the erase it was running stopped part way, the unlock bypass the host had
// entered is gone, and what the host goes on sending as bypass commands
// programs nothing.
TEST(sim_ngp_programmer, a_reseated_cartridge_comes_back_from_a_power_cut) {
    auto p = sim_make_ngp_tandro(sim_make_ngp_flash_cartridge(0x2C, 1));
    p->chip(0)->fill(0x30000, 0x10000, 0x00);
    host h(*p);
    h.command(0, 0x80);
    h.write_byte(0, 0x5555, 0xAA);
    h.write_byte(0, 0x2AAA, 0x55);
    h.write_byte(0, 0x30000, 0x30);
    ASSERT_NE(h.read_byte(0, 0x30000), h.read_byte(0, 0x30000));
    p->insert_cartridge(p->remove_cartridge());
    // Idle and reading its array: no toggling status, the block partly
    // erased from its start and never finished.
    const unsigned char first = h.read_byte(0, 0x30000);
    EXPECT_EQ(h.read_byte(0, 0x30000), first);
    const std::vector<unsigned char> block = chip_bytes(p->chip(0), 0x30000, 0x10000);
    EXPECT_EQ(block.front(), 0xFF);
    EXPECT_EQ(block.back(), 0x00);
    EXPECT_FALSE(p->chip(0)->is_erasing());

    h.command(0, 0x20);
    ASSERT_TRUE(p->chip(0)->in_bypass());
    p->insert_cartridge(p->remove_cartridge());
    EXPECT_FALSE(p->chip(0)->in_bypass());
    h.write_byte(0, 0, 0xA0);
    h.write_byte(0, 0x40000, 0x00);
    EXPECT_EQ(p->chip(0)->peek(0x40000), 0xFF);

    // An unplugged programmer powers its cartridge no more either: plugged
    // in again, the chip left in autoselect reads its array.
    h.command(0, 0x90);
    ASSERT_TRUE(p->chip(0)->in_autoselect());
    EXPECT_THROW(p->take_cartridge_after_unplug(), std::logic_error);
    p->disconnect();
    auto again = sim_make_ngp_tandro(p->take_cartridge_after_unplug());
    EXPECT_FALSE(again->chip(0)->in_autoselect());
    host h2(*again);
    EXPECT_EQ(h2.read_byte(0, 0x40000), 0xFF);
}

TEST(sim_ngp_programmer, refuses_bad_packets) {
    auto p = sim_make_ngp_pellix();
    host h(*p);
    unsigned char code = 0;
    // A program-N count that does not fit the packet.
    h.buf.fill(0);
    h.buf[0] = MSG_FLASH_WRITE_N;
    h.buf[7] = 33;
    h.send();
    get_result_reply(h.receive().data(), &code);
    EXPECT_EQ(code, MSG_REPLY_FAIL);
    EXPECT_EQ(p->chip(0)->allocated_bytes(), 0u);
    // An unknown code.
    h.buf[0] = 0x42;
    h.send();
    get_result_reply(h.receive().data(), &code);
    EXPECT_EQ(code, MSG_REPLY_FAIL);
    // A bulk program of 0 packets answers at once.
    h.buf[0] = MSG_FLASH_WRITE64XN;
    h.buf[6] = 0;
    h.send();
    unsigned char count = 0xAA;
    get_flash_write64xN_reply(h.receive().data(), &code, &count);
    EXPECT_EQ(code, MSG_FLASH_WRITE64XN_REPLY);
    EXPECT_EQ(count, 0);
}

TEST(sim_ngp_programmer, faults_reach_the_host_as_on_hardware) {
    auto p = sim_make_ngp_pellix();
    host h(*p);
    const std::vector<unsigned char> data = pattern(128, 3);

    // Failure reply to a bulk program: nothing programmed, failure code.
    p->arm_fault(SIM_FAULT_FAILURE_REPLY);
    const auto failed = h.bulk_program(0, 0, data, true);
    EXPECT_EQ(failed.first, MSG_REPLY_FAIL);
    EXPECT_EQ(p->chip(0)->allocated_bytes(), 0u);

    // Failure reply to a write: the write is not carried out.
    p->arm_fault(SIM_FAULT_FAILURE_REPLY);
    build_write_command(h.buf.data(), 0x5555, 0xAA, 0);
    h.send();
    unsigned char code = 0;
    get_result_reply(h.receive().data(), &code);
    EXPECT_EQ(code, MSG_REPLY_FAIL);

    // A data packet cut short: the programmer waits for a whole one, so the
    // host's read of the reply times out instead of hanging.
    p->arm_fault(SIM_FAULT_SHORT_TRANSFER, 2);
    build_flash_write64xN_command(h.buf.data(), 0, 0, 2, 0);
    h.send();
    build_flash_write64xN_data_packet(h.buf.data(), data.data());
    EXPECT_EQ(p->write(h.buf.data(), 64), 32u);
    build_flash_write64xN_data_packet(h.buf.data(), data.data() + 64);
    h.send();
    packet r{};
    EXPECT_THROW(p->read(r.data(), 64), usb::timeout_exception);
    // The second data packet took the place of the lost one.
    EXPECT_EQ(chip_bytes(p->chip(0), 0, 64),
              std::vector<unsigned char>(data.begin() + 64, data.end()));
    // Closing drops the half-received bulk program; the next session is clean.
    p->close();
    p->open();
    EXPECT_EQ(h.read_byte(0, 64), 0xFF);
    EXPECT_EQ(p->pending_in_bytes(), 0u);
}

TEST(sim_ngp_programmer, a_shared_handle_outlives_nothing_but_itself) {
    std::shared_ptr<sim_ngp_programmer> programmer = sim_make_ngp_tandro();
    auto handle = std::make_unique<sim_shared_usb_device>(programmer);
    usb::usb_device& d = *handle;
    d.init();
    d.set_configuration(1);
    d.set_interface(0);
    d.open();
    programmer->insert_cartridge(sim_make_ngp_flash_cartridge(0x2C, 1));
    packet p{};
    build_read_command(p.data(), 0, 0);
    EXPECT_EQ(d.write(p.data(), 64), 64u);
    EXPECT_EQ(d.read(p.data(), 64), 64u);
    EXPECT_EQ(p[4], 0xFF);
    EXPECT_EQ(programmer->counters().calls_in, 1u);
    // Deleting the handle closes the programmer, which lives on.
    handle.reset();
    EXPECT_FALSE(programmer->is_open());
    EXPECT_TRUE(programmer->has_cartridge());
}
