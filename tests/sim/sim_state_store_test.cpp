/*
 * Checks that a state store tied to a directory carries emulated flash chips and SRAM from one run
 * to the next. Each attached memory gets a subdirectory under its name. The subdirectory holds one
 * file per block or page that no longer reads as erased, named by its start address in eight
 * lowercase hex digits and holding the whole unit. Attaching a memory loads those files and
 * replaces its current contents, and save() writes them back. Each test first saves from one set
 * of objects in an inner scope, then attaches fresh objects to the same directory and checks what
 * they read.
 */
#include "sim/sim_state_store.h"

#include "sim/sim_flash_chip.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_sram.h"
#include "sim/sim_ws_cartridge.h"
#include "sim/sim_ws_programmer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Gives every test its own empty directory, so saved files never leak from one test into the next.
class state_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so after the call the array holds the path it
        // created; an ASSERT failing here stops the test before it touches any directory.
        char pattern[] = "/tmp/sim_state_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Removes the directory and every state file the test left in it. The single quotes keep
        // the path one shell word, and the name mkdtemp makes contains no quote.
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // A 2 MiB Neo Geo Pocket flash chip on its own clock.
    static std::unique_ptr<sim_flash_chip> ngp_chip() {
        // Only the device id is set; the rest of the chip's geometry and timing comes from the
        // spec's defaults through sim_ngp_chip_config.
        sim_ngp_chip_spec spec;
        spec.device_id = 0x2F;
        // Each chip gets a clock of its own, so advancing time to finish an erase on one chip
        // never moves another.
        return std::make_unique<sim_flash_chip>(sim_ngp_chip_config(spec),
                                                std::make_shared<sim_clock>());
    }

    // A block erase through the chip's command cycles, run to its end.
    static void erase_block(sim_flash_chip& chip, std::uint32_t address) {
        // The two unlock writes, the erase-setup byte, two more unlock writes, and then 0x30 at an
        // address inside the block, which picks that block for the erase.
        chip.write(0x5555, 0xAA);
        chip.write(0x2AAA, 0x55);
        chip.write(0x5555, 0x80);
        chip.write(0x5555, 0xAA);
        chip.write(0x2AAA, 0x55);
        chip.write(address, 0x30);
        // Waits out the nominal erase time from the chip's configuration, then steps 1 ms at a
        // time until is_erasing() clears. An erase that runs longer than nominal still ends before
        // the helper returns.
        chip.clock()->advance_ns(chip.config().block_erase_ns);
        while (chip.is_erasing())
            chip.clock()->advance_ns(1000000);
    }

    std::set<std::string> files(const std::string& folder) const {
        std::set<std::string> names;
        // A memory that saved nothing may have no folder at all; that yields an empty set, the
        // same as an empty folder.
        DIR* d = opendir((dir + "/" + folder).c_str());
        if (!d)
            return names;
        // Skips every name that starts with a dot, which drops "." and ".." as well as hidden
        // files.
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.insert(e->d_name);
        closedir(d);
        return names;
    }

    long file_size(const std::string& path) const {
        struct stat st;
        // Returns -1 when stat fails, so a missing file never matches an expected size.
        return stat((dir + "/" + path).c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }

    std::string dir;
};

// Builds deterministic, non-repeating test data. For example, seed 1 gives byte 0 = 7 and byte 1 =
// (131 + 7) & 0xFF = 138. The i >> 9 term shifts the pattern every 512 bytes, so equal-looking
// blocks are unlikely.
std::vector<unsigned char> pattern_bytes(std::size_t n, unsigned int seed) {
    std::vector<unsigned char> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
    return bytes;
}

} // namespace

// 0x18000 bytes fill all of block 0 and half of block 1. The 0x100 bytes at 0x1FFF00 fall in the
// 16 KiB block starting at 0x1FC000. That gives three files, each holding its whole block even
// when only part of it was programmed.
TEST_F(state_fixture, flash_written_in_one_run_reads_back_in_the_next_and_costs_only_its_blocks) {
    const std::vector<unsigned char> game = pattern_bytes(0x18000, 1); // blocks 0 and 1
    const std::vector<unsigned char> top = pattern_bytes(0x100, 2);    // in the last block
    {
        auto chip = ngp_chip();
        sim_state_store store(dir);
        store.attach("cart/flash0", *chip);
        chip->program_run(0, game.data(), static_cast<std::uint32_t>(game.size()), false);
        chip->program_run(0x1FFF00, top.data(), 0x100, true);
        store.save();
    }
    EXPECT_EQ(files("cart/flash0"), (std::set<std::string>{"00000000", "00010000", "001fc000"}));
    EXPECT_EQ(file_size("cart/flash0/00000000"), 0x10000);
    EXPECT_EQ(file_size("cart/flash0/001fc000"), 0x4000);

    // A fresh chip whose default contents differ takes the saved state.
    auto chip = ngp_chip();
    // Gives the fresh chip contents that differ from what was saved, so the checks below show that
    // attach replaces the whole chip, not just the blocks it has files for.
    chip->fill(0x40000, 0x100, 0x00);
    sim_state_store store(dir);
    store.attach("cart/flash0", *chip);
    std::vector<unsigned char> back(game.size());
    chip->peek_run(0, back.data(), static_cast<std::uint32_t>(back.size()));
    EXPECT_EQ(back, game);
    EXPECT_EQ(chip->peek(0x1FFF00), top[0]);
    EXPECT_EQ(chip->peek(0x1FFFFF), top[0xFF]);
    EXPECT_EQ(chip->peek(0x18000), 0xFF);
    EXPECT_EQ(chip->peek(0x40000), 0xFF); // the default contents are gone
    // Only the three restored blocks take memory: two of 64 KiB and one of 16 KiB.
    EXPECT_EQ(chip->allocated_bytes(), 0x10000u * 2 + 0x4000u);

    // Programming keeps only clearing bits on the restored contents.
    const unsigned char zero = 0x00;
    // The restored byte behaves as programmed flash: programming 0x00 over it clears it to 0x00.
    chip->program_run(0x10, &zero, 1, false);
    EXPECT_EQ(chip->peek(0x10), 0x00);
}

// Block 0 is erased after loading, so its file goes away. Block 1's file, overwritten below with
// 'M' bytes of the right length, is checked to still start with 'M' and keep its size after the
// next save.
TEST_F(state_fixture, save_rewrites_only_changed_blocks_and_drops_erased_ones) {
    auto chip = ngp_chip();
    const std::vector<unsigned char> data = pattern_bytes(0x20000, 3); // blocks 0 and 1
    {
        sim_state_store store(dir);
        store.attach("flash", *chip);
        chip->program_run(0, data.data(), 0x20000, true);
        store.save();
    }
    // Mark block 1's file: a save that rewrote it would put the chip's bytes back.
    {
        std::ofstream mark(dir + "/flash/00010000", std::ios::binary | std::ios::trunc);
        mark << std::string(0x10000, 'M');
    }
    sim_state_store store(dir);
    auto again = ngp_chip();
    store.attach("flash", *again);
    // The marked file is taken as it stands when the memory is attached.
    EXPECT_EQ(again->peek(0x10000), 'M');
    erase_block(*again, 0);
    store.save();
    EXPECT_EQ(files("flash"), std::set<std::string>{"00010000"});
    EXPECT_EQ(file_size("flash/00010000"), 0x10000);
    std::ifstream still(dir + "/flash/00010000", std::ios::binary);
    EXPECT_EQ(still.get(), 'M');
}

// With no files for "ws/sram", attaching leaves the SRAM's contents alone; only a memory that has
// saved files is overwritten.
TEST_F(state_fixture, a_memory_never_saved_keeps_its_contents_and_sram_pages_round_trip) {
    sim_sram sram(sim_ws_cartridge::SRAM_SIZE);
    const std::vector<unsigned char> save = pattern_bytes(0x8000, 4);
    sram.write_run(0x3FF000, save.data(), 0x1000);
    {
        sim_state_store store(dir);
        store.attach("ws/sram", sram);
        EXPECT_EQ(sram.peek(0x3FF000), save[0]); // nothing saved yet: unchanged
        sram.write_run(0, save.data(), 0x8000);
        store.save();
    }
    // SRAM is saved in 64 KiB pages: 0..0x7FFF falls in page 00000000, and 0x3FF000 falls in page
    // 003f0000.
    EXPECT_EQ(files("ws/sram"), (std::set<std::string>{"00000000", "003f0000"}));

    sim_sram fresh(sim_ws_cartridge::SRAM_SIZE);
    sim_state_store store(dir);
    store.attach("ws/sram", fresh);
    std::vector<unsigned char> back(0x8000);
    fresh.read_run(0, back.data(), 0x8000);
    EXPECT_EQ(back, save);
    EXPECT_EQ(fresh.peek(0x3FF000), save[0]);
    EXPECT_EQ(fresh.peek(0x200000), 0xFF);
    // Restoring allocates exactly the two saved pages; untouched addresses such as 0x200000 still
    // read 0xFF.
    EXPECT_EQ(fresh.allocated_bytes(), 2u * 0x10000u);
}

// attach_device names each memory "<serial>/<memory>", so two devices keep their state apart in
// one directory. A later device with the same serial picks the state up again.
TEST_F(state_fixture, a_device_keeps_every_memory_of_its_cartridge_under_its_serial_number) {
    std::vector<unsigned char> game(0x20000);
    for (std::size_t i = 0; i < game.size(); ++i)
        game[i] = static_cast<unsigned char>(i * 7);
    {
        auto ws = sim_ws_make_blank_programmer(sim_ws_layout_8x16m(), "WS-STATE");
        auto ngp = sim_make_ngp_pellix(nullptr, "NGP-STATE");
        sim_state_store store(dir);
        store.attach_device(*ws);
        store.attach_device(*ngp);
        EXPECT_EQ(store.names(),
                  (std::vector<std::string>{"WS-STATE/flash", "WS-STATE/sram", "NGP-STATE/flash0",
                                            "NGP-STATE/flash1"}));
        // A 128 KiB game is loaded into slot 2, and one SRAM byte and one byte of the second chip
        // are set directly. The first chip changes nothing, so its folder stays empty.
        ws->cartridge()->load_game(2, game);
        ws->cartridge()->sram().poke(5, 0x42);
        ngp->chip(1)->poke(0x1234, 0x24);
        store.save();
    }
    // 128 KiB of a 128 MiB flash, one SRAM page, one Neo Geo Pocket block.
    EXPECT_EQ(files("WS-STATE/flash").size(), 1u);
    EXPECT_EQ(files("WS-STATE/sram").size(), 1u);
    EXPECT_EQ(files("NGP-STATE/flash0").size(), 0u);
    EXPECT_EQ(files("NGP-STATE/flash1"), std::set<std::string>{"00000000"});

    // The multigame factory fills its slots at construction, but attaching restores the saved
    // flash over it: slot 0's last byte reads 0xFF again. The saved game sits in the last 0x20000
    // bytes of the 16 MiB slot 2.
    auto ws = sim_ws_make_multigame_programmer(sim_ws_layout_8x16m(), "WS-STATE");
    auto ngp = sim_make_ngp_pellix(nullptr, "NGP-STATE");
    sim_state_store store(dir);
    store.attach_device(*ws);
    store.attach_device(*ngp);
    EXPECT_EQ(ws->cartridge()->slot_contents(2).size(), 0x1000000u);
    const std::vector<unsigned char> slot = ws->cartridge()->slot_contents(2);
    EXPECT_TRUE(std::equal(game.begin(), game.end(), slot.end() - 0x20000));
    EXPECT_EQ(ws->cartridge()->flash_contents(0xFFFFFF, 1)[0], 0xFF); // slot 0's game is gone
    EXPECT_EQ(ws->cartridge()->sram().peek(5), 0x42);
    EXPECT_EQ(ngp->chip(1)->peek(0x1234), 0x24);
}

TEST_F(state_fixture, refuses_a_second_run_and_state_that_does_not_fit) {
    // The first store holds the directory for as long as it lives, so a second store on it throws
    // runtime_error.
    sim_state_store first(dir);
    try {
        sim_state_store second(dir);
        FAIL() << "a second store on the same directory was allowed";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Emulation state directory " + dir + " is in use by another run");
    }

    auto chip = ngp_chip();
    ASSERT_EQ(mkdir((dir + "/bad").c_str(), 0777), 0);
    {
        // A five-byte block file is refused on attach, and the message names the file and both
        // sizes.
        std::ofstream wrong(dir + "/bad/00010000", std::ios::binary);
        wrong << "short";
    }
    try {
        first.attach("bad", *chip);
        FAIL() << "a state file of the wrong size was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Emulation state file " + dir + "/bad/00010000 holds 5 bytes, not 65536");
    }
    {
        // The block file now has the right size, but 00010100 lies inside block 0x10000 rather
        // than at a block start, and attach refuses that too.
        std::ofstream misplaced(dir + "/bad/00010000", std::ios::binary | std::ios::trunc);
        misplaced << std::string(0x10000, 'x');
        std::ofstream inside(dir + "/bad/00010100", std::ios::binary);
        inside << std::string(0x100, 'x');
    }
    EXPECT_THROW(first.attach("bad", *chip), std::runtime_error);
    // A memory name that climbs out of the state directory is refused as an invalid argument.
    EXPECT_THROW(first.attach("../escape", *chip), std::invalid_argument);
}
