/*
 * Tests an emulated flash chip that is driven one bus write or read at a time and keeps its own
 * time on a shared clock. The fixture holds that clock and a chip built from the default NGP-style
 * config, and its helpers turn command bytes into the unlock and command write cycles the chip
 * decodes. Tests advance the clock by hand to reach erase deadlines, and read it back to check
 * program times. The bulk program_run and read_run paths are checked against the same work done
 * cycle by cycle.
 */
#include "sim/sim_flash_chip.h"

#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// The defaults give 1 MiB in 19 blocks, and those blocks end exactly at 0x100000. A size the
// blocks do not cover makes the chip's constructor throw invalid_argument, as
// layouts_follow_the_parts shows.
sim_flash_chip_config ngp_config(unsigned char device_id = 0x2C, unsigned int blocks = 19,
                                 std::uint32_t size = 0x100000) {
    sim_flash_chip_config c;
    c.manufacturer_id = 0x98;
    c.device_id = device_id;
    c.num_bytes = size;
    c.blocks = sim_ngp_block_layout(blocks);
    c.factory_protection = 0x85;
    return c;
}

// 0x8000000 bytes in uniform 0x20000-byte blocks is 1024 blocks. Only the low 12 address bits of a
// command cycle are decoded, so the unlock addresses are 0xAAA and 0x555.
sim_flash_chip_config ws_config() {
    sim_flash_chip_config c;
    c.manufacturer_id = 0xC2;
    c.device_id = 0x7E;
    c.num_bytes = 0x8000000;
    c.blocks = sim_uniform_block_layout(0x8000000, 0x20000);
    c.unlock_address_1 = 0xAAA;
    c.unlock_address_2 = 0x555;
    c.command_address_bits = 12;
    c.device_id_address = 2;
    c.factory_protection_address = sim_flash_chip_config::NO_CODE;
    c.block_protection_address = sim_flash_chip_config::NO_CODE;
    c.block_erase_ns = 500000000;
    c.byte_program_ns = 10000;
    return c;
}

// The clock is shared with the chip, so a test can move time forward and see the chip's state
// change on its next access.
struct chip_fixture : ::testing::Test {
    std::shared_ptr<sim_clock> clock = std::make_shared<sim_clock>();
    sim_flash_chip chip{ngp_config(), clock};

    // These are the NGP part's unlock addresses; the WonderSwan config does not accept them.
    void unlock() {
        chip.write(0x5555, 0xAA);
        chip.write(0x2AAA, 0x55);
    }
    void command(unsigned char c) {
        unlock();
        chip.write(0x5555, c);
    }
    void program(std::uint32_t address, unsigned char data) {
        command(0xA0);
        chip.write(address, data);
    }
    // Six cycles: the 0x80 command, a second unlock, then 0x30 written at any address inside the
    // block to erase.
    void erase_block(std::uint32_t address) {
        command(0x80);
        unlock();
        chip.write(address, 0x30);
    }
    // A chip erase differs from a block erase only in its last cycle: 0x10 goes to the command
    // address instead of 0x30 to a block.
    void erase_chip() {
        command(0x80);
        command(0x10);
    }
};

} // namespace

TEST_F(chip_fixture, autoselect_answers_the_codes_until_reset) {
    chip.set_protected(15, true); // 32 KiB block at 0xF0000
    chip.poke(0, 0x12);
    command(0x90);
    EXPECT_EQ(chip.read(0), 0x98);
    EXPECT_EQ(chip.read(1), 0x2C);
    EXPECT_EQ(chip.read(3), 0x85);
    // In autoselect, offset 2 of a block reads its protection. 0xF0002 lies in protected block 15
    // and reads 0x01; 0xE0002 lies in block 14 and reads 0x00.
    EXPECT_EQ(chip.read(0xF0002), 0x01);
    EXPECT_EQ(chip.read(0xE0002), 0x00);
    // Single-cycle reset.
    chip.write(0x1234, 0xF0);
    EXPECT_EQ(chip.read(0), 0x12);
    // Reset by the unlocked sequence.
    command(0x90);
    EXPECT_EQ(chip.read(1), 0x2C);
    command(0xF0);
    // After this second reset, address 1 reads the erased array rather than the device code.
    EXPECT_EQ(chip.read(1), 0xFF);
}

TEST(sim_flash_chip, wonderswan_part_uses_its_own_command_and_code_addresses) {
    sim_flash_chip chip(ws_config(), std::make_shared<sim_clock>());
    // The NGP addresses are no unlock cycles for this part.
    chip.write(0x5555, 0xAA);
    chip.write(0x2AAA, 0x55);
    chip.write(0x5555, 0x90);
    // The NGP-addressed sequence was not decoded as a command, so the chip is still reading its
    // erased array.
    EXPECT_EQ(chip.read(0), 0xFF);
    chip.write(0xAAA, 0xAA);
    chip.write(0x555, 0x55);
    chip.write(0xAAA, 0x90);
    EXPECT_EQ(chip.read(0), 0xC2);
    EXPECT_EQ(chip.read(2), 0x7E);
    // Only the low 12 address bits of a command cycle count.
    chip.write(0x1000AAA, 0xAA);
    chip.write(0x3555, 0x55);
    chip.write(0x7AAA, 0xF0);
    EXPECT_EQ(chip.read(0), 0xFF);
}

TEST_F(chip_fixture, programming_only_clears_bits_and_takes_the_program_time) {
    program(0x1234, 0xF0);
    EXPECT_EQ(chip.peek(0x1234), 0xF0);
    // One program has run so far and the clock shows 9000 ns, so the default per-byte program time
    // is the only time charged; the write cycles themselves add none.
    EXPECT_EQ(clock->now_ns(), 9000u);
    program(0x1234, 0x3C);
    // Programming only clears bits: 0xF0 AND 0x3C gives 0x30.
    EXPECT_EQ(chip.read(0x1234), 0x30);
    // A program command is one byte: the next write is a command again.
    chip.write(0x1235, 0x00);
    EXPECT_EQ(chip.peek(0x1235), 0xFF);
    // A broken sequence programs nothing.
    chip.write(0x5555, 0xAA);
    // 0x2AAB breaks the second unlock cycle, so the following 0xA0 is not taken as a program
    // command.
    chip.write(0x2AAB, 0x55);
    chip.write(0x5555, 0xA0);
    chip.write(0x2000, 0x00);
    EXPECT_EQ(chip.peek(0x2000), 0xFF);
}

TEST_F(chip_fixture, erase_toggles_its_status_for_its_time_then_reads_blank) {
    program(0x10005, 0x00);
    program(0x20005, 0x00);
    erase_block(0x1FFFF); // any address inside block 1
    const std::uint64_t start = clock->now_ns();
    unsigned char previous = chip.read(0x10005);
    for (int i = 0; i < 4; ++i) {
        // Reads alternate between an address inside the erasing block and one outside it. Bit 6
        // toggles on every read wherever it points, and bit 7 reads 0 while the erase runs.
        const unsigned char status = chip.read(i % 2 ? 0x10005 : 0x0);
        EXPECT_NE(status, previous);
        EXPECT_NE(status, 0xFF);
        EXPECT_EQ(status & 0x80, 0);
        EXPECT_EQ((status ^ previous) & 0x40, 0x40);
        previous = status;
    }
    // Commands are ignored while it runs.
    program(0x30000, 0x00);
    // The reads may have moved the clock, so the elapsed time is subtracted to land 1 ns short of
    // the 700 ms block erase time.
    clock->advance_ns(700000000 - 1 - (clock->now_ns() - start));
    EXPECT_TRUE(chip.is_erasing());
    EXPECT_NE(chip.read(0x10005), 0xFF);
    clock->advance_ns(1);
    EXPECT_EQ(chip.read(0x10005), 0xFF);
    EXPECT_EQ(chip.peek(0x20005), 0x00);
    // The program sent during the erase was dropped; the one after it succeeds.
    EXPECT_EQ(chip.peek(0x30000), 0xFF);
    program(0x30000, 0x00);
    EXPECT_EQ(chip.peek(0x30000), 0x00);
}

TEST_F(chip_fixture, chip_erase_spares_protected_blocks) {
    chip.fill(0, chip.size(), 0x00);
    chip.set_protected(0, true);
    chip.set_protected(17, true); // 8 KiB block at 0xFA000
    erase_chip();
    // The default chip erase takes 11 s.
    clock->advance_ns(11000000000ULL - 1);
    EXPECT_TRUE(chip.is_erasing());
    clock->advance_ns(1);
    EXPECT_FALSE(chip.is_erasing());
    // Block 0 (0x0000 to 0xFFFF) and block 17 (0xFA000 to 0xFBFFF) were protected and keep their
    // 0x00. The bytes just past each of them were erased.
    EXPECT_EQ(chip.peek(0x0FFFF), 0x00);
    EXPECT_EQ(chip.peek(0x10000), 0xFF);
    EXPECT_EQ(chip.peek(0xF9FFF), 0xFF);
    EXPECT_EQ(chip.peek(0xFA000), 0x00);
    EXPECT_EQ(chip.peek(0xFBFFF), 0x00);
    EXPECT_EQ(chip.peek(0xFC000), 0xFF);
}

TEST_F(chip_fixture, protected_blocks_are_neither_erased_nor_programmed) {
    chip.poke(0xF8000, 0x55);
    chip.set_protected(16, true);
    program(0xF8001, 0x00);
    EXPECT_EQ(chip.peek(0xF8001), 0xFF);
    erase_block(0xF8000);
    // An erase of a protected block is no longer running 1 ms later, and it has erased nothing.
    clock->advance_ns(1000000);
    EXPECT_FALSE(chip.is_erasing());
    EXPECT_EQ(chip.read(0xF8000), 0x55);
}

TEST_F(chip_fixture, an_erase_that_never_ends_keeps_toggling) {
    chip.set_erase_never_ends(true);
    erase_block(0);
    clock->advance_ns(1000ULL * 1000000000ULL);
    EXPECT_TRUE(chip.is_erasing());
    // Two reads in a row still differ, so the status keeps toggling.
    EXPECT_NE(chip.read(0), chip.read(0));
}

TEST_F(chip_fixture, unlock_bypass_programs_with_two_cycles_until_its_exit) {
    command(0x20);
    EXPECT_TRUE(chip.in_bypass());
    chip.write(0x0000, 0xA0);
    chip.write(0x4000, 0x12);
    // In bypass, the 0xA0 cycle is accepted at any address, followed by the data cycle.
    chip.write(0x7777, 0xA0); // the command address does not matter
    chip.write(0x4001, 0x34);
    // Unlock cycles mean nothing in bypass mode: no autoselect, no reset.
    command(0xF0);
    unlock();
    EXPECT_TRUE(chip.in_bypass());
    EXPECT_EQ(chip.read(0x4001), 0x34);
    chip.write(0, 0xA0);
    chip.write(0x4003, 0x56);
    // Bypass is left by 0x90 followed by 0x00.
    chip.write(0, 0x90);
    chip.write(0, 0x00);
    EXPECT_FALSE(chip.in_bypass());
    EXPECT_EQ(chip.peek(0x4000), 0x12);
    EXPECT_EQ(chip.peek(0x4001), 0x34);
    EXPECT_EQ(chip.peek(0x4003), 0x56);
    // Out of bypass the two-cycle program does nothing.
    chip.write(0, 0xA0);
    chip.write(0x4002, 0x00);
    EXPECT_EQ(chip.peek(0x4002), 0xFF);
}

// Without power a chip keeps its array and forgets everything else; an
// erase cut off leaves its block partly erased.
TEST_F(chip_fixture, power_loss_cuts_an_erase_short_and_forgets_every_mode) {
    chip.fill(0x10000, 0x20000, 0x00); // blocks 1 and 2
    erase_block(0x10000);
    // A quarter of the 700 ms block erase time.
    clock->advance_ns(700000000 / 4);
    chip.power_off();
    EXPECT_FALSE(chip.is_powered());
    EXPECT_FALSE(chip.is_erasing());
    chip.power_on();
    // A quarter of the erase time erased the block's first quarter.
    EXPECT_EQ(chip.read(0x10000), 0xFF);
    EXPECT_EQ(chip.read(0x13FFF), 0xFF);
    EXPECT_EQ(chip.read(0x14000), 0x00);
    EXPECT_EQ(chip.read(0x1FFFF), 0x00);
    EXPECT_EQ(chip.peek(0x20000), 0x00);
    // The chip is idle: the rest of the erase never happens.
    clock->advance_ns(700000000);
    EXPECT_EQ(chip.read(0x1FFFF), 0x00);

    // An erase that never ends counts as stuck half way.
    chip.set_erase_never_ends(true);
    erase_block(0x20000);
    clock->advance_ns(1000ULL * 1000000000ULL);
    chip.power_off();
    chip.power_on();
    // Stuck half way in block 2 means 0x20000 through 0x27FFF are erased and 0x28000 onward are
    // not.
    EXPECT_EQ(chip.peek(0x27FFF), 0xFF);
    EXPECT_EQ(chip.peek(0x28000), 0x00);
    chip.set_erase_never_ends(false);

    // Autoselect, unlock bypass and a half-entered sequence do not survive.
    command(0x90);
    chip.power_off();
    chip.power_on();
    EXPECT_FALSE(chip.in_autoselect());
    // Autoselect is gone, so 0x10001 reads the array, which lies in block 1's erased first
    // quarter.
    EXPECT_EQ(chip.read(0x10001), 0xFF);
    command(0x20);
    chip.power_off();
    chip.power_on();
    EXPECT_FALSE(chip.in_bypass());
    chip.write(0, 0xA0);
    chip.write(0x30000, 0x00);
    EXPECT_EQ(chip.peek(0x30000), 0xFF);
    command(0xA0); // a program command that lost its data cycle
    chip.power_off();
    chip.power_on();
    // The program command lost its data cycle in the power cut, so this plain write programs
    // nothing.
    chip.write(0x30001, 0x00);
    EXPECT_EQ(chip.peek(0x30001), 0xFF);
    program(0x30002, 0x00);
    EXPECT_EQ(chip.peek(0x30002), 0x00);
}

// All four combinations run: bypass requested or not, and bypass supported or not. When bypass is
// unsupported, the fast path must fail exactly as the raw cycles do.
TEST(sim_flash_chip, fast_paths_match_the_bus_cycles) {
    std::vector<unsigned char> data(300);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    for (bool bypass : {false, true}) {
        for (bool supports_bypass : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << "bypass " << bypass << " supported " << supports_bypass);
            sim_flash_chip_config config = ngp_config();
            config.supports_unlock_bypass = supports_bypass;
            // 300 bytes from 0xEFF00 end at 0xF002B. The first 256 land in block 14, and the last
            // 44 go into protected block 15, which must stay unchanged.
            config.protected_blocks = {15};
            auto fast_clock = std::make_shared<sim_clock>();
            auto slow_clock = std::make_shared<sim_clock>();
            sim_flash_chip fast(config, fast_clock);
            sim_flash_chip slow(config, slow_clock);
            // Both chips hold 0x0F on each side of the block boundary beforehand, so programming
            // is ANDed over non-erased bytes there.
            fast.fill(0xEFF80, 0x100, 0x0F);
            slow.fill(0xEFF80, 0x100, 0x0F);
            fast.program_run(0xEFF00, data.data(), 300, bypass); // crosses into block 15
            if (bypass) {
                slow.write(0x5555, 0xAA);
                slow.write(0x2AAA, 0x55);
                slow.write(0x5555, 0x20);
                for (std::uint32_t i = 0; i < 300; ++i) {
                    slow.write(0, 0xA0);
                    slow.write(0xEFF00 + i, data[i]);
                }
                slow.write(0, 0x90);
                slow.write(0, 0x00);
            } else {
                for (std::uint32_t i = 0; i < 300; ++i) {
                    slow.write(0x5555, 0xAA);
                    slow.write(0x2AAA, 0x55);
                    slow.write(0x5555, 0xA0);
                    slow.write(0xEFF00 + i, data[i]);
                }
            }
            // The window from 0xEFE00 to 0xF01FF covers the programmed run with untouched margins
            // on both sides.
            std::vector<unsigned char> a(0x400), b(0x400);
            fast.read_run(0xEFE00, a.data(), 0x400);
            for (std::uint32_t i = 0; i < 0x400; ++i)
                b[i] = slow.read(0xEFE00 + i);
            EXPECT_EQ(a, b);
            // Besides the data, the fast path must spend the same modelled time and count the same
            // bus writes, and it must leave the chip in the same mode.
            EXPECT_EQ(fast_clock->now_ns(), slow_clock->now_ns());
            EXPECT_EQ(fast.bus_writes(), slow.bus_writes());
            EXPECT_EQ(fast.in_bypass(), slow.in_bypass());
        }
    }
    // The check above must have programmed something when bypass works.
    sim_flash_chip chip(ngp_config(), std::make_shared<sim_clock>());
    chip.program_run(0, data.data(), 300, true);
    EXPECT_EQ(chip.peek(299), data[299]);
}

TEST(sim_flash_chip, read_run_during_an_erase_reads_the_status) {
    auto clock = std::make_shared<sim_clock>();
    sim_flash_chip chip(ngp_config(), clock);
    chip.write(0x5555, 0xAA);
    chip.write(0x2AAA, 0x55);
    chip.write(0x5555, 0x80);
    chip.write(0x5555, 0xAA);
    chip.write(0x2AAA, 0x55);
    chip.write(0x5555, 0x10);
    unsigned char out[4];
    chip.read_run(0, out, 4);
    // A chip erase is running: the status toggles on each read, so bytes 0 and 2 match and bytes 0
    // and 1 differ.
    EXPECT_NE(out[0], out[1]);
    EXPECT_EQ(out[0], out[2]);
    EXPECT_NE(out[0], 0xFF);
}

TEST(sim_flash_chip, a_128_mib_chip_stores_only_what_was_written) {
    auto clock = std::make_shared<sim_clock>();
    sim_flash_chip chip(ws_config(), clock);
    EXPECT_EQ(chip.allocated_bytes(), 0u);
    unsigned char out[16];
    // Reading the far end of the erased chip returns 0xFF without storing anything.
    chip.read_run(0x7FFFFF0, out, 16);
    EXPECT_EQ(out[15], 0xFF);
    chip.write(0xAAA, 0xAA);
    chip.write(0x555, 0x55);
    chip.write(0xAAA, 0xA0);
    chip.write(0x5000001, 0x42);
    EXPECT_EQ(chip.peek(0x5000001), 0x42);
    // Programming one byte allocated 0x20000 bytes, the size of one block in this config.
    EXPECT_EQ(chip.allocated_bytes(), 0x20000u);
    chip.fill(0, chip.size(), 0xFF);
    // Filling with the erased value 0xFF releases the storage again.
    EXPECT_EQ(chip.allocated_bytes(), 0u);
}

TEST(sim_flash_chip, layouts_follow_the_parts) {
    const std::vector<sim_flash_block> blocks = sim_ngp_block_layout(19);
    ASSERT_EQ(blocks.size(), 19u);
    EXPECT_EQ(blocks[14].base_address, 0xE0000u);
    EXPECT_EQ(blocks[15].base_address, 0xF0000u);
    EXPECT_EQ(blocks[15].num_bytes, 0x8000u);
    EXPECT_EQ(blocks[16].base_address, 0xF8000u);
    EXPECT_EQ(blocks[17].base_address, 0xFA000u);
    EXPECT_EQ(blocks[18].base_address, 0xFC000u);
    EXPECT_EQ(blocks[18].num_bytes, 0x4000u);

    sim_flash_chip_config bad = ngp_config();
    bad.num_bytes = 0x200000; // 19 blocks do not cover 2 MiB
    EXPECT_THROW(sim_flash_chip(bad, std::make_shared<sim_clock>()), std::invalid_argument);
    bad = ngp_config();
    // The layout has 19 blocks, numbered 0 to 18, so 19 is out of range.
    bad.protected_blocks = {19};
    EXPECT_THROW(sim_flash_chip(bad, std::make_shared<sim_clock>()), std::invalid_argument);
}

// A dirty contact: a misread comes once; a region that never settles reads
// neither its array nor its previous read, by the bus cycle or in a run,
// until it is cleared; the array itself is never touched.
TEST_F(chip_fixture, dirty_contacts_disturb_reads_only) {
    chip.fill(0, 0x100, 0x3C);
    chip.misread_once(0x10);
    // The misread byte comes back with every bit inverted (0x3C to 0xC3) once, then reads
    // correctly.
    EXPECT_EQ(chip.read(0x10), 0xC3);
    EXPECT_EQ(chip.read(0x10), 0x3C);

    // Addresses 0x20 and 0x21 become unsettled. The run from 0x1F through 0x22 includes a settled
    // byte on each side, and those must read their array value.
    chip.set_unsettled(0x20, 2);
    std::vector<unsigned char> previous = {0x3C, 0x3C};
    for (int i = 0; i < 600; ++i) {
        std::vector<unsigned char> run(4);
        chip.read_run(0x1F, run.data(), 4);
        EXPECT_EQ(run[0], 0x3C);
        EXPECT_EQ(run[3], 0x3C);
        for (int k = 0; k < 2; ++k) {
            EXPECT_NE(run[1 + k], 0x3C);
            EXPECT_NE(run[1 + k], previous[k]);
            previous[k] = run[1 + k];
        }
        const unsigned char single = chip.read(0x21);
        EXPECT_NE(single, 0x3C);
        EXPECT_NE(single, previous[1]);
        previous[1] = single;
    }
    EXPECT_EQ(chip.peek(0x20), 0x3C);
    // A length of 0 clears the unsettled region; the array was never changed.
    chip.set_unsettled(0x20, 0);
    EXPECT_EQ(chip.read(0x20), 0x3C);
}
