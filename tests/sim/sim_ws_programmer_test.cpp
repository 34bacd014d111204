/*
 * Tests the emulated WonderSwan cartridge programmer only through its USB interface, with 64-byte
 * packets built and parsed by the host-side wsmsg functions. The wire helper configures the
 * device, writes one packet per command, and reads one reply where there is one; bulk commands add
 * data packets after the command or answer with several packets. The emulated cartridge splits its
 * flash into equal slots, maps the selected slot onto the bus, and adds a battery-backed SRAM.
 * Results are checked both on the wire and directly through the cartridge's peek, poke and
 * contents calls, and modelled time is compared with the per-byte program and per-block erase
 * times of sim_timing.
 */
#include "sim/sim_ws_programmer.h"

#include "cartridges/ws_cartridge.h"
#include "devices/ws_tandro_messages.h"
#include "usb/disconnected_exception.h"
#include "usb/timeout_exception.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wsmsg;

namespace {

using packet = std::array<unsigned char, 64>;
using bytes = std::vector<unsigned char>;

const std::uint32_t MiB = 0x100000;
// Size of one flash erase block, 128 KiB: a 16 MiB slot holds 128 of them.
const std::uint32_t BLOCK = 0x20000;

// Drives an emulated programmer the way the host does: 64-byte packets built
// with the host side of wsmsg, one write and (where there is one) one read.
struct wire {
    // Runs the same setup steps a host does, in an order the device enforces: init, timeout,
    // configuration, interface, endpoints, then open. The 2000 ms timeout applies to every read
    // that does not pass its own.
    explicit wire(std::unique_ptr<sim_ws_programmer> programmer) : dev(std::move(programmer)) {
        dev->init();
        dev->set_timeout(2000);
        dev->set_configuration(1);
        dev->set_interface(0);
        dev->set_input_endpoint(0x81);
        dev->set_output_endpoint(0x02);
        dev->open();
    }

    sim_ws_cartridge& cart() { return *dev->cartridge(); }

    // Because an ASSERT inside this void helper only returns from send(), a short write marks the
    // test failed but lets it go on.
    void send(const std::function<void(unsigned char*)>& build) {
        packet p{};
        build(p.data());
        ASSERT_EQ(dev->write(p.data(), 64), 64u);
    }
    // Uses EXPECT because the helper returns a value. A short read still hands back the packet,
    // with the unread tail left zero.
    packet receive() {
        packet p{};
        EXPECT_EQ(dev->read(p.data(), 64), 64u);
        return p;
    }
    packet exchange(const std::function<void(unsigned char*)>& build) {
        send(build);
        return receive();
    }

    // get_result_reply's return value is not checked; if the reply does not parse, code stays 0.
    unsigned char result(const std::function<void(unsigned char*)>& build) {
        const packet p = exchange(build);
        unsigned char code = 0;
        get_result_reply(p.data(), &code);
        return code;
    }
    // The slot is cast to one byte before it is sent, so select(255) reaches the programmer as 255
    // and is refused there.
    bool select(unsigned int slot) {
        return result([&](unsigned char* p) {
                   build_set_cartslot_command(p, static_cast<unsigned char>(slot));
               }) == REPLY_SUCCESS;
    }
    // Returns the data byte (0..255) on success and minus the reply's first byte otherwise. A
    // refusal therefore compares equal to -REPLY_FAIL and never clashes with data. The echoed
    // address is compared only through ADDRESS_MASK.
    int read8(unsigned int address, unsigned char memory = MEMORY_FLASH) {
        const packet p =
            exchange([&](unsigned char* b) { build_read8_command(b, address, memory); });
        unsigned int echoed = 0;
        unsigned char data = 0;
        if (!get_read8_reply(p.data(), &echoed, &data)) {
            return -p[0];
        }
        EXPECT_EQ(echoed, address & ADDRESS_MASK);
        return data;
    }
    void write8(unsigned int address, unsigned char data, unsigned char memory = MEMORY_FLASH) {
        EXPECT_EQ(result([&](unsigned char* b) { build_write8_command(b, address, data, memory); }),
                  REPLY_SUCCESS);
    }
    void unlock() {
        write8(0xAAA, 0xAA);
        write8(0x555, 0x55);
    }
    // Issues the erase and returns at once; callers poll the toggling status or advance the clock
    // for it to finish.
    void erase_block(unsigned int address) {
        unlock();
        write8(0xAAA, 0x80);
        unlock();
        write8(address, 0x30);
    }
    // One command, then exactly n reply packets of 64 bytes, concatenated in the order they
    // arrive; n is a byte, so at most 255.
    bytes bulk_read(unsigned int address, unsigned char n, unsigned char memory) {
        send([&](unsigned char* p) { build_read64xN_command(p, address, n, memory); });
        bytes out;
        for (unsigned int i = 0; i < n; ++i) {
            const packet p = receive();
            out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }
    // A bulk program of whole packets; returns the reply (code, count).
    std::pair<int, int> bulk_program(unsigned int address, const bytes& data, bool sram) {
        // Only whole 64-byte packets are sent: a trailing part of data is dropped, and the packet
        // count is cut to one byte. The tests pass at most three packets.
        const unsigned char n = static_cast<unsigned char>(data.size() / 64);
        send([&](unsigned char* p) {
            if (sram) {
                build_sram_write64xN_command(p, address, n);
            } else {
                build_flash_write64xN_command(p, address, n);
            }
        });
        for (unsigned int i = 0; i < n; ++i) {
            // Flash and SRAM bulk writes share one data-packet format, so both use the flash data
            // builder.
            send([&](unsigned char* p) { build_flash_write64xN_data_packet(p, &data[64 * i]); });
        }
        const packet r = receive();
        unsigned char code = 0, count = 0;
        // The reply carries a code and the number of data packets the programmer took.
        get_write64xN_reply(r.data(), &code, &count);
        return {code, count};
    }

    std::unique_ptr<sim_ws_programmer> dev;
};

// Deterministic data; the i >> 7 term shifts the pattern every 128 bytes.
bytes pattern(std::uint32_t n, unsigned int seed) {
    bytes v(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>((i * 131u + seed * 17u + (i >> 7)) & 0xFF);
    }
    return v;
}

// Lower bound on the modelled time to program n flash bytes; for example, 192 bytes take at least
// 192 × ws_byte_program_ns.
std::uint64_t program_ns(std::uint64_t n) {
    return n * sim_timing().ws_byte_program_ns;
}

} // namespace

TEST(sim_ws_programmer, identifies_itself_and_reports_its_version) {
    wire w(sim_ws_make_blank_programmer());
    const usb::usb_device::device_description& d = w.dev->get_device_description();
    EXPECT_EQ(d.vendor_id, 0x20A0u);
    EXPECT_EQ(d.product_id, 0x4252u);
    EXPECT_EQ(w.dev->get_product_string(), "Wonderswan Pellix");
    EXPECT_FALSE(w.dev->get_manufacturer_string().empty());
    EXPECT_EQ(w.dev->get_serial_number(), "WSP000002");

    // The version reply is a single packet: nothing is left queued after it.
    const packet p = w.exchange(build_getversion_command);
    EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{0, 1, 3}));
    EXPECT_EQ(w.dev->pending_in_bytes(), 0u);
}

TEST(sim_ws_programmer, reports_its_slot_layout) {
    struct row {
        sim_ws_slot_layout layout;
        std::array<int, 5> reply;
    };
    // The reply's last two bytes are the slot count and log2 of the slot size. For example, 16 MiB
    // is 2^24, so 8x16m reports 8 and 24, and 16x8m reports 16 and 23. The two bytes after the
    // code drop to 0 for layouts that clear the matching option.
    const std::vector<row> rows = {
        {sim_ws_layout_8x16m(), {0x11, 1, 1, 8, 24}},
        {sim_ws_layout_4x16m(), {0x11, 1, 1, 4, 24}},
        {sim_ws_layout_4x32m(), {0x11, 1, 1, 4, 25}},
        {sim_ws_layout_16x8m(), {0x11, 1, 1, 16, 23}},
        {sim_ws_layout_no_slot_count(), {0x11, 0, 1, 8, 24}},
        {sim_ws_slot_layout{1, 17, false, false}, {0x11, 0, 0, 1, 17}},
    };
    for (const row& r : rows) {
        wire w(sim_ws_make_blank_programmer(r.layout));
        const packet p = w.exchange(build_getcartinfo_command);
        EXPECT_EQ((std::array<int, 5>{p[0], p[1], p[2], p[3], p[4]}), r.reply);
    }
    // Refused layouts: nine 16 MiB slots (one more than 8x16m), no slots, slots of 2^26 or 2^16
    // bytes, and 256 slots of 128 KiB.
    for (const sim_ws_slot_layout& bad :
         {sim_ws_slot_layout{9, 24}, sim_ws_slot_layout{0, 24}, sim_ws_slot_layout{1, 26},
          sim_ws_slot_layout{1, 16}, sim_ws_slot_layout{256, 17}}) {
        EXPECT_THROW(sim_ws_cartridge{bad}, std::invalid_argument);
    }
}

TEST(sim_ws_programmer, switches_slots_and_maps_the_selected_one_onto_the_bus) {
    wire w(sim_ws_make_multigame_programmer());
    const std::uint32_t S = 16 * MiB;
    EXPECT_EQ(w.dev->selected_slot(), 0u);

    // Every game's footer ends its slot, seen at the same bus addresses.
    for (unsigned int slot = 0; slot < 5; ++slot) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(w.select(slot));
        const bytes game = sim_ws_multigame_image(slot, sim_ws_layout_8x16m());
        for (unsigned int i = 1; i <= 10; ++i) {
            // S - i for i = 1..10 are the last ten bytes of the slot, the game's footer, since
            // each image sits at the top of its slot.
            EXPECT_EQ(w.read8(S - i), game[game.size() - i]);
        }
    }

    // The last slot is accepted, the one past it refused, and the refusal
    // leaves the selection as it was.
    EXPECT_TRUE(w.select(7));
    // With eight slots, 7 is the last valid number.
    EXPECT_FALSE(w.select(8));
    EXPECT_FALSE(w.select(255));
    EXPECT_EQ(w.dev->selected_slot(), 7u);

    // The bus ignores the address lines from the slot size up: a flash
    // position and the offset alone reach the same byte of the selected slot.
    ASSERT_TRUE(w.select(2));
    // The byte is placed straight into the flash array at slot 2's offset 0x1234. Bus addresses
    // 0x1234, S + 0x1234 and 2S + 0x1234 all reduce modulo S to 0x1234 in the selected slot.
    w.cart().flash().poke(2 * S + 0x1234, 0x5C);
    EXPECT_EQ(w.read8(0x1234), 0x5C);
    EXPECT_EQ(w.read8(2 * S + 0x1234), 0x5C);
    EXPECT_EQ(w.read8(S + 0x1234), 0x5C);
}

TEST(sim_ws_programmer, flash_command_cycles_identify_and_erase_in_any_slot) {
    wire w(sim_ws_make_multigame_programmer());
    const std::uint32_t S = 16 * MiB;
    ASSERT_TRUE(w.select(3));
    // A marker in slot 0's block 1, used to show that the erase below reaches only slot 3's block
    // 1.
    w.cart().flash().poke(BLOCK + 5, 0x00);

    w.unlock();
    // Autoselect mode: reads return the chip's identification bytes instead of the array.
    w.write8(0xAAA, 0x90);
    EXPECT_EQ(w.read8(0), 0xC2);
    EXPECT_EQ(w.read8(2), 0x7E);
    w.unlock();
    // The reset command returns reads to the array, as the first byte of the saved contents shows.
    w.write8(0xAAA, 0xF0);
    const bytes before = w.cart().flash_contents(3 * S, 2 * BLOCK);
    EXPECT_EQ(w.read8(0), before[0]);

    // Block erase addressed by flash position, as the host does: block 1 of
    // slot 3 is flash block 3 * 128 + 1.
    const std::uint32_t target = 3 * S + BLOCK + 0x777;
    const std::uint64_t start = w.dev->now_ns();
    w.erase_block(target);
    // Two reads in a row differ while the erase runs. The loop polls in pairs, at most 2000 of
    // them, until two reads agree, and each read advances the modelled clock.
    int a = w.read8(target), b = w.read8(target);
    EXPECT_NE(a, b) << "the status toggles while the erase runs";
    unsigned int polls = 0;
    while (a != b && polls < 2000) {
        a = w.read8(BLOCK);
        b = w.read8(BLOCK);
        ++polls;
    }
    EXPECT_EQ(a, 0xFF);
    // Polling alone carried the clock past the block erase time, since nothing else advanced it.
    EXPECT_GE(w.dev->now_ns() - start, sim_timing().ws_block_erase_ns);
    EXPECT_EQ(w.cart().flash_contents(3 * S + BLOCK, BLOCK), bytes(BLOCK, 0xFF));
    EXPECT_EQ(w.cart().flash_contents(3 * S, BLOCK), bytes(before.begin(), before.begin() + BLOCK));
    EXPECT_EQ(w.cart().flash().peek(BLOCK + 5), 0x00) << "the same block of slot 0 was not touched";
}

TEST(sim_ws_programmer, an_erase_that_never_ends_keeps_toggling) {
    wire w(sim_ws_make_blank_programmer());
    w.dev->set_erase_never_ends(true);
    w.erase_block(0);
    // With the erase set never to end, even 100 s of modelled time leave the status toggling.
    w.dev->clock()->advance_ns(100ULL * 1000000000ULL);
    EXPECT_NE(w.read8(0), w.read8(0));
}

TEST(sim_ws_programmer, bulk_reads_send_n_packets_in_address_order_and_no_reply) {
    wire w(sim_ws_make_multigame_programmer());
    const std::uint32_t S = 16 * MiB;
    ASSERT_TRUE(w.select(1));
    // Slot 1 is selected, so bus address S - MiB + 3 reduces to the same offset, which lies at
    // flash position S + start. The odd start checks that reads need no alignment.
    const std::uint32_t start = S - MiB + 3; // odd start inside the game

    w.dev->reset_counters();
    const std::uint64_t t0 = w.dev->now_ns();
    // 255 packets are 16320 bytes, and the helper reads each packet in its own call, hence 255
    // calls in.
    const bytes flash = w.bulk_read(start, 255, MEMORY_FLASH);
    EXPECT_EQ(flash, w.cart().flash_contents(S + start, 255 * 64));
    EXPECT_EQ(w.dev->pending_in_bytes(), 0u);
    // Reading costs nothing beyond the transfers.
    EXPECT_EQ(w.dev->now_ns() - t0, w.dev->counters().usb_ns);
    EXPECT_EQ(w.dev->counters().calls_in, 255u);

    const bytes sram = w.bulk_read(0x10, 2, MEMORY_SRAM);
    EXPECT_EQ(sram, w.cart().sram_contents(0x10, 128));

    // A read that runs past the slot's end goes on at its start.
    const bytes wrap = w.bulk_read(S - 64, 2, MEMORY_FLASH);
    EXPECT_EQ(bytes(wrap.begin() + 64, wrap.end()), w.cart().flash_contents(S, 64));
}

TEST(sim_ws_programmer, single_byte_cycles_reach_flash_and_sram_by_memory_select) {
    wire w(sim_ws_make_multigame_programmer());
    const bytes game = sim_ws_multigame_image(0, sim_ws_layout_8x16m());
    // 0xFFFFF6 is 16 MiB - 10, the first byte of slot 0's footer.
    EXPECT_EQ(w.read8(0xFFFFF6), game[game.size() - 10]);
    EXPECT_EQ(w.read8(0x100, MEMORY_SRAM), w.cart().sram().peek(0x100));

    // 0x3FFFFF is the last byte of the 4 MiB SRAM; 0x7FFFFF differs only in bit 22 and reaches the
    // same byte.
    w.write8(0x3FFFFF, 0x42, MEMORY_SRAM);
    EXPECT_EQ(w.cart().sram().peek(0x3FFFFF), 0x42);
    EXPECT_EQ(w.read8(0x3FFFFF, MEMORY_SRAM), 0x42);
    // The SRAM's upper address lines are not decoded.
    EXPECT_EQ(w.read8(0x7FFFFF, MEMORY_SRAM), 0x42);

    // A write cycle to the flash outside a command sequence changes nothing.
    const int before = w.read8(0x20);
    w.write8(0x20, 0x00);
    EXPECT_EQ(w.read8(0x20), before);

    // An unknown memory is refused in every direction.
    EXPECT_EQ(w.read8(0, 2), -REPLY_FAIL);
    EXPECT_EQ(w.result([](unsigned char* p) { build_write8_command(p, 0, 1, 2); }), REPLY_FAIL);
    EXPECT_EQ(w.exchange([](unsigned char* p) { build_read64xN_command(p, 0, 1, 7); })[0],
              REPLY_FAIL);
    EXPECT_EQ(w.dev->pending_in_bytes(), 0u);
}

TEST(sim_ws_programmer, programs_flash_and_answers_only_after_the_program_time) {
    wire w(sim_ws_make_blank_programmer());
    const std::uint32_t S = 16 * MiB;
    // Works in slot 5 of a blank cartridge, so every byte starts erased; bus address S - 0x1000 is
    // flash position 5S + S - 0x1000.
    ASSERT_TRUE(w.select(5));
    const bytes data = pattern(64 * 3 + 32 + 7, 1);

    // Bulk: 3 packets.
    std::uint64_t t0 = w.dev->now_ns();
    const auto reply = w.bulk_program(S - 0x1000, bytes(data.begin(), data.begin() + 192), false);
    EXPECT_EQ(reply, std::make_pair(0x08, 3));
    // Snapshot of the counters, so the next check can take out only the USB time of the two single
    // exchanges.
    const sim_usb_counters c = w.dev->counters();
    EXPECT_GE(w.dev->now_ns() - t0, program_ns(192));

    // Program-32 and program-N.
    t0 = w.dev->now_ns();
    EXPECT_EQ(w.result([&](unsigned char* p) {
        build_flash_write_32_command(p, S - 0x1000 + 192, &data[192]);
    }),
              REPLY_SUCCESS);
    EXPECT_EQ(w.result([&](unsigned char* p) {
        build_flash_write_N_command(p, S - 0x1000 + 224, &data[224], 7);
    }),
              REPLY_SUCCESS);
    // The two commands program 32 + 7 = 39 bytes, and 192 + 32 + 7 = 231 bytes in all now read
    // back in order.
    EXPECT_GE(w.dev->now_ns() - t0, program_ns(39) + w.dev->counters().usb_ns - c.usb_ns);
    EXPECT_EQ(w.cart().flash_contents(5 * S + S - 0x1000, static_cast<std::uint32_t>(data.size())),
              data);

    // Flash programming only clears bits: over unerased bytes the result is
    // the AND of old and new, not the new data.
    EXPECT_EQ(w.result([](unsigned char* p) {
        const unsigned char d[2] = {0x0F, 0xFF};
        build_flash_write_N_command(p, 0x100, d, 2);
    }),
              REPLY_SUCCESS);
    EXPECT_EQ(w.result([](unsigned char* p) {
        const unsigned char d[2] = {0xF0, 0x3C};
        build_flash_write_N_command(p, 0x100, d, 2);
    }),
              REPLY_SUCCESS);
    EXPECT_EQ(w.cart().flash_contents(5 * S + 0x100, 2), (bytes{0x00, 0x3C}));

    // A run that passes the slot's end goes on at its start, in the same slot.
    EXPECT_EQ(w.result([](unsigned char* p) {
        const unsigned char d[4] = {1, 2, 3, 4};
        build_flash_write_N_command(p, 16 * MiB - 2, d, 4);
    }),
              REPLY_SUCCESS);
    EXPECT_EQ(w.cart().flash_contents(6 * S - 2, 2), (bytes{1, 2}));
    EXPECT_EQ(w.cart().flash_contents(5 * S, 2), (bytes{3, 4}));
    EXPECT_EQ(w.cart().flash_contents(6 * S, 2), (bytes{0xFF, 0xFF}));

    // A program-N packet claiming more than 32 bytes is refused whole.
    EXPECT_EQ(w.result([](unsigned char* p) {
        // A length of 33 in byte 7, with address bytes left zero; the check starts at 5S + 2
        // because 5S and 5S + 1 already hold 3 and 4 from the wrap above.
        p[0] = CMD_FLASH_WRITE_N;
        p[7] = 33;
        p[40] = 0x00;
    }),
              REPLY_FAIL);
    EXPECT_EQ(w.cart().flash_contents(5 * S + 2, 62), bytes(62, 0xFF));
}

TEST(sim_ws_programmer, programs_nothing_while_an_erase_runs) {
    wire w(sim_ws_make_blank_programmer());
    w.erase_block(0);
    const bytes data(64, 0x00);
    // While block 0 is erasing, a bulk program of block 1 gets the same reply shape as a success,
    // yet after the erase time its bytes are still 0xFF.
    EXPECT_EQ(w.bulk_program(BLOCK, data, false), std::make_pair(0x08, 1));
    w.dev->clock()->advance_ns(sim_timing().ws_block_erase_ns);
    EXPECT_EQ(w.cart().flash_contents(BLOCK, 64), bytes(64, 0xFF));
}

TEST(sim_ws_programmer, writes_sram_in_bulk_and_by_byte_without_program_time) {
    wire w(sim_ws_make_blank_programmer());
    const bytes data = pattern(70, 2);
    w.dev->reset_counters();
    // The 70 bytes from 0x7FC0 cross 0x8000. The elapsed time equals the USB time, so SRAM writes
    // add no program time.
    const std::uint64_t t0 = w.dev->now_ns();
    EXPECT_EQ(w.bulk_program(0x7FC0, bytes(data.begin(), data.begin() + 64), true),
              std::make_pair(0x08, 1));
    for (unsigned int i = 64; i < 70; ++i) {
        EXPECT_EQ(
            w.result([&](unsigned char* p) { build_write8_SRAM_command(p, 0x7FC0 + i, data[i]); }),
            REPLY_SUCCESS);
    }
    EXPECT_EQ(w.cart().sram_contents(0x7FC0, 70), data);
    EXPECT_EQ(w.dev->now_ns() - t0, w.dev->counters().usb_ns);
    // The flash saw none of it.
    EXPECT_EQ(w.cart().flash().allocated_bytes(), 0u);
}

TEST(sim_ws_programmer, a_short_data_packet_is_not_counted_and_a_short_command_is_refused) {
    wire w(sim_ws_make_blank_programmer());
    // Two data packets are announced, but the second arrives with only 10 bytes. The reply counts
    // one packet, and SRAM byte 64, where the second packet would have gone, stays 0xFF.
    w.send([](unsigned char* p) { build_sram_write64xN_command(p, 0, 2); });
    const bytes data(64, 0x11);
    ASSERT_EQ(w.dev->write(data.data(), 64), 64u);
    ASSERT_EQ(w.dev->write(data.data(), 10), 10u);
    const packet r = w.receive();
    EXPECT_EQ((std::array<int, 2>{r[0], r[6]}), (std::array<int, 2>{0x08, 1}));
    EXPECT_EQ(w.cart().sram().peek(64), 0xFF);

    packet cmd{};
    build_getversion_command(cmd.data());
    // A command packet shorter than 64 bytes is answered with a failure instead of being carried
    // out.
    ASSERT_EQ(w.dev->write(cmd.data(), 10), 10u);
    EXPECT_EQ(w.receive()[0], REPLY_FAIL);
}

TEST(sim_ws_programmer, side_commands_take_effect_and_keep_the_exchange_in_step) {
    wire w(sim_ws_make_blank_programmer());
    // No reply to these four.
    w.send([](unsigned char* p) { build_blink_led_command(p, 3); });
    w.send([](unsigned char* p) { build_set_addr_command(p, 0x123457); });
    w.send([](unsigned char* p) { build_set_data16_command(p, 0xBEEF); });
    w.send([](unsigned char* p) { build_set_unset_lines_command(p, 0x0F, 0x03); });
    EXPECT_EQ(w.dev->pending_in_bytes(), 0u);
    const sim_ws_firmware& fw = w.dev->firmware();
    EXPECT_EQ(fw.led_blinks(), 1u);
    EXPECT_EQ(fw.led_value(), 3);
    EXPECT_EQ(fw.latched_address(), 0x123457u);
    EXPECT_EQ(fw.latched_data(), 0xBEEF);
    // 0x0C is 0x0F with the 0x03 bits cleared.
    EXPECT_EQ(fw.control_lines(), 0x0C);

    // Word access: little-endian on the cartridge bus.
    EXPECT_EQ(w.result([](unsigned char* p) { build_write16_command(p, 0x201, 0x1234, 1); }),
              REPLY_SUCCESS);
    // The word address 0x201 lands at 0x200, low byte first, so the word's lowest address bit is
    // not used.
    EXPECT_EQ(w.cart().sram_contents(0x200, 2), (bytes{0x34, 0x12}));
    const packet r = w.exchange([](unsigned char* p) { build_read16_command(p, 0x200, 1); });
    unsigned int address = 0;
    unsigned short word = 0;
    ASSERT_TRUE(get_read16_reply(r.data(), &address, &word));
    EXPECT_EQ(word, 0x1234);

    // The programmer's own EEPROM.
    const unsigned char d[3] = {1, 2, 3};
    // The eeprom's last three bytes hold the data, so writing three bytes from 0xFFFD ends exactly
    // at its end at 0x10000. Starting at 0xFFFE would run one byte past it and is refused whole.
    EXPECT_EQ(w.result([&](unsigned char* p) { build_eeprom_write_N_command(p, 0xFFFD, d, 3); }),
              REPLY_SUCCESS);
    EXPECT_EQ(bytes(fw.eeprom().end() - 3, fw.eeprom().end()), (bytes{1, 2, 3}));
    EXPECT_EQ(w.result([&](unsigned char* p) { build_eeprom_write_N_command(p, 0xFFFE, d, 3); }),
              REPLY_FAIL);

    // Unknown codes are refused.
    EXPECT_EQ(w.result([](unsigned char* p) { p[0] = 0x0A; }), REPLY_FAIL);
    // Each unknown code gets exactly one failure packet, leaving nothing queued for the next
    // exchange.
    EXPECT_EQ(w.result([](unsigned char* p) { p[0] = 0x13; }), REPLY_FAIL);
    EXPECT_EQ(w.dev->pending_in_bytes(), 0u);
}

TEST(sim_ws_programmer, injected_failure_replies_refuse_the_command_and_stay_in_step) {
    wire w(sim_ws_make_blank_programmer());
    const bytes data(128, 0x00);

    // On a command with a reply.
    w.dev->arm_fault(SIM_FAULT_FAILURE_REPLY);
    // The fault is used up on the first command; the next read of the blank flash gets 0xFF.
    EXPECT_EQ(w.read8(0), -REPLY_FAIL);
    EXPECT_EQ(w.read8(0), 0xFF);

    // On a bulk program command: its data is swallowed, nothing is programmed.
    w.dev->arm_fault(SIM_FAULT_FAILURE_REPLY);
    EXPECT_EQ(w.bulk_program(0, data, false).first, REPLY_FAIL);
    EXPECT_EQ(w.cart().flash().allocated_bytes(), 0u);

    // On the first data packet: dropped, the rest swallowed, the bulk refused.
    w.dev->arm_fault(SIM_FAULT_FAILURE_REPLY, 2);
    EXPECT_EQ(w.bulk_program(0, data, true).first, REPLY_FAIL);
    EXPECT_EQ(w.cart().sram_contents(0, 128), bytes(128, 0xFF));
    EXPECT_EQ(w.dev->pending_in_bytes(), 0u);

    // And the next exchange is answered normally.
    EXPECT_EQ(w.exchange(build_getversion_command)[0], REPLY_GETVERSION);
}

TEST(sim_ws_programmer, timeouts_disconnects_and_close_leave_no_half_command) {
    wire w(sim_ws_make_blank_programmer());
    // A command lost on the wire is not carried out.
    w.dev->arm_fault(SIM_FAULT_TIMEOUT);
    packet p{};
    build_write8_SRAM_command(p.data(), 0, 0x00);
    // The timed-out packet never reaches the programmer, so the SRAM byte stays erased and no
    // reply is queued.
    EXPECT_THROW(w.dev->write(p.data(), 64), usb::timeout_exception);
    EXPECT_EQ(w.cart().sram().peek(0), 0xFF);
    EXPECT_EQ(w.dev->pending_in_bytes(), 0u);

    // A bulk program cut off by closing the device is forgotten.
    w.send([](unsigned char* b) { build_flash_write64xN_command(b, 0, 2); });
    w.send([](unsigned char* b) { build_flash_write64xN_data_packet(b, bytes(64, 0).data()); });
    // Closing and reopening drops the half-received bulk program, so the next packet is read as a
    // command rather than as its missing data.
    w.dev->close();
    w.dev->open();
    EXPECT_EQ(w.exchange(build_getversion_command)[0], REPLY_GETVERSION);

    w.dev->arm_fault(SIM_FAULT_DISCONNECT);
    EXPECT_THROW(w.exchange(build_getversion_command), usb::disconnected_exception);
}

// The cartridge lives on the programmer's USB power: unplugged in autoselect
// mode, plugged in again as a fresh device, it reads its array from slot 0;
// its SRAM is kept by its battery.
TEST(sim_ws_programmer, a_replugged_cartridge_comes_up_as_after_power_on) {
    wire w(sim_ws_make_multigame_programmer());
    const std::uint32_t S = 16 * MiB;
    ASSERT_TRUE(w.select(2));
    w.cart().sram().poke(7, 0x42);
    // Distinct bytes at the start of slot 0 and slot 2 show which slot the replugged cartridge
    // maps. The autoselect entry then shows that the flash leaves that mode on power-up.
    w.cart().flash().poke(0, 0x11);
    w.cart().flash().poke(2 * S, 0x22);
    w.unlock();
    w.write8(0xAAA, 0x90);
    ASSERT_EQ(w.read8(0), 0xC2);
    // Before any unplug there is no cartridge to take, and the call throws logic_error.
    EXPECT_THROW(w.dev->take_cartridge_after_unplug(), std::logic_error);

    w.dev->arm_fault(SIM_FAULT_DISCONNECT);
    EXPECT_THROW(w.exchange(build_getversion_command), usb::disconnected_exception);
    std::shared_ptr<sim_ws_cartridge> cart = w.dev->take_cartridge_after_unplug();
    EXPECT_FALSE(cart->flash().is_powered());

    wire again(std::make_unique<sim_ws_programmer>(cart));
    EXPECT_TRUE(cart->flash().is_powered());
    EXPECT_EQ(cart->selected_slot(), 0u);
    // 0x11 is slot 0's byte: not slot 2's 0x22 and not an identification byte.
    EXPECT_EQ(again.read8(0), 0x11) << "slot 0, not in autoselect";
    EXPECT_EQ(again.read8(2), cart->flash_contents(2, 1)[0]);
    EXPECT_EQ(cart->sram().peek(7), 0x42);
}

// The emulation keeps its own table of the footer's size codes; it and the
// cartridge's must agree on every code, or a test would judge one by the other
// wrongly.
TEST(sim_ws_programmer, its_rom_size_codes_agree_with_the_cartridges) {
    // Covers all 256 possible footer codes, including those neither table treats as valid sizes.
    for (int code = 0; code < 256; ++code)
        EXPECT_EQ(sim_ws_rom_size_bytes(static_cast<unsigned char>(code)),
                  ws_cartridge::calculate_game_size(code))
            << "code " << code;
}

TEST(sim_ws_programmer, factories_hold_what_they_promise) {
    const sim_ws_slot_layout layout = sim_ws_layout_8x16m();
    wire multi(sim_ws_make_multigame_programmer(layout));
    const std::uint32_t S = layout.slot_size();
    // Expected image size per slot, in bytes; slots 5 to 7 stay empty.
    const std::uint32_t sizes[] = {4 * MiB, MiB, MiB / 2, 16 * MiB, 2 * MiB, 0, 0, 0};
    for (unsigned int slot = 0; slot < 8; ++slot) {
        SCOPED_TRACE(slot);
        const bytes footer = multi.cart().flash_contents(slot * S + S - 10, 10);
        // Byte 4 of the ten-byte footer at each slot's top is the size code.
        EXPECT_EQ(sim_ws_rom_size_bytes(footer[4]), sizes[slot]);
        if (sizes[slot] == 0) {
            EXPECT_EQ(footer, bytes(10, 0xFF));
            continue;
        }
        // The image sits at the top of the slot; its checksum adds up.
        const bytes image = multi.cart().flash_contents(slot * S + S - sizes[slot], sizes[slot]);
        EXPECT_EQ(image, sim_ws_multigame_image(slot, layout));
        // The checksum is the low 16 bits of the sum of all bytes but the last two, stored low
        // byte first in those two.
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 2 < image.size(); ++i) {
            sum += image[i];
        }
        EXPECT_EQ(image[image.size() - 2] | image[image.size() - 1] << 8,
                  static_cast<int>(sum & 0xFFFF));
        if (sizes[slot] < S) {
            // The 16 bytes just below a smaller image are erased, so nothing sits beneath it in
            // its slot.
            EXPECT_EQ(multi.cart().flash_contents(slot * S + S - sizes[slot] - 16, 16),
                      bytes(16, 0xFF));
        }
    }
    // The factory fills the first 32 KiB of SRAM with data and leaves the bytes from 0x8000 on
    // erased.
    EXPECT_NE(multi.cart().sram_contents(0, 0x8000), bytes(0x8000, 0xFF));
    EXPECT_EQ(multi.cart().sram_contents(0x8000, 16), bytes(16, 0xFF));

    // A game larger than the slots is left out.
    wire small(sim_ws_make_multigame_programmer(sim_ws_layout_16x8m()));
    // 3 × 8 MiB + 8 MiB - 10 is the footer of slot 3, whose 16 MiB game does not fit an 8 MiB
    // slot.
    EXPECT_EQ(small.cart().flash_contents(3 * 8 * MiB + 8 * MiB - 10, 10), bytes(10, 0xFF));

    wire blank(sim_ws_make_blank_programmer(sim_ws_layout_4x32m()));
    EXPECT_EQ(blank.cart().flash().allocated_bytes(), 0u);
    // 0x1FFFFFF is the last byte of a 32 MiB slot; a blank cartridge allocates nothing and reads
    // 0xFF there.
    EXPECT_EQ(blank.read8(0x1FFFFFF), 0xFF);
    EXPECT_EQ(blank.cart().sram().size(), 0x400000u);
}
