// The WonderSwan cartridge's transfers end to end: host device and cartridge
// on the emulated programmer.
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/ws_sim_fixture.h"
#include "support/cartridge_operations.h"
#include "usb/timeout_exception.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdlib.h>
#include <unistd.h>

namespace {

// Binary sizes used for slot, game and transfer lengths below; 128 * MiB, the largest product
// used, is 134217728 and still fits in the 32-bit int that the progress checks convert to.
constexpr std::uint32_t MiB = 0x100000;
constexpr std::uint32_t KiB = 0x400;

} // namespace

// Building the cartridge reads the first chip's manufacturer and device ids, eight slots of 16 MiB
// each and each game's size from its slot; a layout that reports no slot count yields no slots at
// all.
TEST(ws_cartridge_sim, build_cartridge_reads_the_programmers_slots_and_footers) {
    ws_rig rig(sim_ws_make_multigame_programmer());
    ws_cartridge& cart = *rig.cart;
    ASSERT_NE(cart.descriptor(), nullptr);
    EXPECT_EQ(cart.descriptor()->chips[0]->manufacturer_id, 0xC2u);
    EXPECT_EQ(cart.descriptor()->chips[0]->device_id, 0x7Eu);
    EXPECT_EQ(cart.num_slots(), 8u);
    // Game sizes the multigame programmer holds in slots 0 to 7; slots 5, 6 and 7 report a size of
    // 0.
    const std::uint32_t sizes[8] = {4 * MiB, MiB, 512 * KiB, 16 * MiB, 2 * MiB, 0, 0, 0};
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(cart.slot_size(s), 16 * MiB);
        EXPECT_EQ(cart.get_game_size(s), sizes[s]) << "slot " << s;
    }
    const ws_cartridge::game_metadata* footer = cart.get_game_metadata(3);
    ASSERT_NE(footer, nullptr);
    char name[40];
    // With no name for the game, the expected text is built from the footer's two ids in two-digit
    // hex; 40 bytes hold the fixed text plus both ids and the terminator.
    std::snprintf(name, sizeof name, "Developer: %02x  Game: %02x", footer->developer_id,
                  footer->game_id);
    EXPECT_EQ(cart.fetch_game_name(3), name);
    // Reading the slots and footers leaves the programmer closed again.
    EXPECT_FALSE(rig.device->is_open());

    ws_rig unreported(sim_ws_make_multigame_programmer(sim_ws_layout_no_slot_count()));
    EXPECT_EQ(unreported.cart->num_slots(), 0u);
    // With zero slots, every slot index is out of range, so even slot 0 is refused with INVALID
    // SLOT.
    EXPECT_EQ(error_of([&] { unreported.cart->slot_size(0); }), "INVALID SLOT");
}

TEST(ws_cartridge_sim, slot_backups_are_the_games_and_restore_round_trips) {
    ws_rig source(sim_ws_make_multigame_programmer());
    // The target starts blank with the same eight-slot layout, so each backup is restored into the
    // same slot number it came from.
    ws_rig target(ws_blank_programmer(sim_ws_layout_8x16m(), 500000000));
    // Slot 3 and the empty slots 5 to 7 are left out; the slots used hold games of 4 MiB, 1 MiB,
    // 512 KiB and 2 MiB.
    for (int slot : {0, 1, 2, 4}) {
        SCOPED_TRACE(slot);
        const auto image = sim_ws_multigame_image(slot, sim_ws_layout_8x16m());
        std::stringstream backup;
        task_controller progress;
        source.cart->backup_cartridge_game_data(backup, slot, &progress);
        // A slot backup holds just the game, not the whole 16 MiB slot, and progress counts one
        // unit per byte, so both the text and the progress equal the image size.
        EXPECT_EQ(backup.str(), ws_text(image));
        EXPECT_EQ(progress.get_task_work_progress(), int(image.size()));
        EXPECT_EQ(progress.get_task_expected_work(), int(image.size()));
        EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);

        std::stringstream file(backup.str());
        task_controller written;
        target.cart->restore_cartridge_game_data(file, slot, &written);
        EXPECT_EQ(written.get_task_work_progress(), int(image.size()));
        EXPECT_EQ(written.get_task_status(), TASK_COMPLETED);
        const auto slot_bytes = target.chips->slot_contents(slot);
        // The restored game must sit at the top of the slot: its bytes are compared with the last
        // image.size() bytes of the slot.
        EXPECT_TRUE(std::equal(image.begin(), image.end(), slot_bytes.end() - image.size()));

        std::stringstream again(backup.str());
        EXPECT_TRUE(target.cart->compare_cartridge_game_data(again, slot, nullptr));
        auto changed = image;
        // Flipping the lowest bit of one byte a third of the way in must be enough for the compare
        // to fail.
        changed[changed.size() / 3] ^= 0x01;
        std::stringstream differs(ws_text(changed));
        EXPECT_FALSE(target.cart->compare_cartridge_game_data(differs, slot, nullptr));
        // After each backup, restore and compare, both the device and its USB link are closed
        // again.
        EXPECT_FALSE(target.device->is_open());
        EXPECT_FALSE(target.usb->is_open());
    }
}

TEST(ws_cartridge_sim, a_restored_game_keeps_the_rest_of_its_slot_below_its_blocks) {
    ws_rig rig(ws_blank_programmer(sim_ws_layout_4x16m(), 500000000));
    // Something in slot 1 below the blocks that a 1 MiB game occupies, and in slot 2.
    const std::vector<unsigned char> marker(4096, 0x12);
    // Slot 1 spans 16 to 32 MiB and a 1 MiB game fills 31 to 32 MiB, so this marker sits in the 4
    // KiB just under the game; the second marker is the first 4 KiB of slot 2.
    rig.chips->flash().load(16 * MiB + 15 * MiB - 4096, marker.data(), 4096);
    rig.chips->flash().load(32 * MiB, marker.data(), 4096);
    const auto game = sim_ws_game_image(MiB, sim_ws_footer(), 7);
    std::stringstream file(ws_text(game));
    const std::uint64_t before = rig.usb->now_ns();
    rig.cart->restore_cartridge_game_data(file, 1, nullptr);
    // Eight block erases of 0.5 s and 1 MiB programmed at 10 us a byte, at least.
    EXPECT_GE(rig.usb->now_ns() - before, 8 * 500000000ull + MiB * 10000ull);
    // The game lands in the top MiB of slot 1 while both markers survive: the erase covers only
    // the game's blocks and never reaches slot 2.
    EXPECT_EQ(rig.chips->flash_contents(16 * MiB + 15 * MiB, MiB), game);
    EXPECT_EQ(rig.chips->flash_contents(16 * MiB + 15 * MiB - 4096, 4096), marker);
    EXPECT_EQ(rig.chips->flash_contents(32 * MiB, 4096), marker);

    // A fresh cartridge sees the new game in its footer.
    std::unique_ptr<cartridge> fresh(rig.device->build_cartridge());
    // The size now comes from the footer's rom_size field, decoded by the simulation's helper, not
    // from the length of the restored file.
    EXPECT_EQ(static_cast<ws_cartridge&>(*fresh).get_game_size(1),
              sim_ws_rom_size_bytes(sim_ws_footer().rom_size));
}

// Backs up all eight slots as one 128 MiB image (slot -1), restores it into a blank programmer,
// compares it, and checks that a layout whose slots cover less than the flash refuses the image
// before touching it.
TEST(ws_cartridge_sim, whole_cartridge_round_trip_across_slot_switches) {
    // A game at the top of every slot and data at every slot's start, so that
    // each slot boundary of the image has bytes on both sides.
    ws_rig source(ws_blank_programmer(sim_ws_layout_8x16m(), 500000000));
    for (unsigned int slot = 0; slot < 8; ++slot) {
        source.chips->load_game(slot, sim_ws_game_image(512 * KiB, sim_ws_footer(), slot));
        const std::vector<unsigned char> start(1000, static_cast<unsigned char>(0x20 + slot));
        // Each slot's first 1000 bytes get a value unique to the slot, 0x20 to 0x27, so a
        // misplaced slot boundary in the image shows up as a wrong byte.
        source.chips->flash().load(slot * 16 * MiB, start.data(), 1000);
    }
    // A file of this run's own: other test runs on the machine write theirs
    // at the same time.
    std::string path = ::testing::TempDir() + "ws_whole_cartridge_XXXXXX";
    // mkstemp replaces the XXXXXX in place and creates the file; the descriptor is closed at once
    // because the streams below reopen the path by name.
    const int fd = mkstemp(path.data());
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path, std::ios::binary);
        task_controller progress;
        source.cart->backup_cartridge_game_data(out, -1, &progress);
        // The image is every slot in full: 8 slots of 16 MiB give 128 MiB of progress, empty space
        // included.
        EXPECT_EQ(progress.get_task_work_progress(), int(128 * MiB));
        EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
    }
    {
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        // Opening at the end makes tellg report the file size.
        EXPECT_EQ(std::uint64_t(in.tellg()), 128ull * MiB);
    }
    ws_rig target(ws_blank_programmer(sim_ws_layout_8x16m(), 500000000));
    {
        std::ifstream in(path, std::ios::binary);
        task_controller progress;
        target.cart->restore_cartridge_game_data(in, -1, &progress);
        EXPECT_EQ(progress.get_task_work_progress(), int(128 * MiB));
    }
    // Comparing whole slots checks both the games at the tops and the 1000-byte starts.
    for (unsigned int slot = 0; slot < 8; ++slot)
        EXPECT_EQ(target.chips->slot_contents(slot), source.chips->slot_contents(slot))
            << "slot " << slot;
    {
        std::ifstream in(path, std::ios::binary);
        task_controller progress;
        EXPECT_TRUE(target.cart->compare_cartridge_game_data(in, -1, &progress));
        EXPECT_EQ(progress.get_task_work_progress(), int(128 * MiB));
    }

    // Slots that reach only half of the flash cannot take a whole image.
    ws_rig half(ws_blank_programmer(sim_ws_layout_4x16m(), 500000000));
    {
        std::ifstream in(path, std::ios::binary);
        // Bus writes are counted first so that an unchanged count proves the refusal comes before
        // any erase or program command.
        const std::uint64_t writes = half.chips->flash().bus_writes();
        EXPECT_EQ(error_of([&] { half.cart->restore_cartridge_game_data(in, -1, nullptr); }),
                  "The slots do not cover the whole flash");
        EXPECT_EQ(half.chips->flash().bus_writes(), writes); // nothing erased or written
        EXPECT_FALSE(half.usb->is_open());
        // The read-back after a restore refuses it the same way.
        std::ifstream again(path, std::ios::binary);
        EXPECT_EQ(
            error_of([&] { half.cart->verify_written_game_data(again, -1, nullptr, nullptr); }),
            "The slots do not cover the whole flash");
        EXPECT_FALSE(half.usb->is_open());
    }
    // The temporary file is removed last, after the refused restore and read-back have used it.
    std::remove(path.c_str());
}

// Compares accept a file shorter than the game, measured from the top of the slot, reject one
// longer than the slot before starting, and cancelled compares and backups stop early with
// consistent results.
TEST(ws_cartridge_sim, compare_and_cancellation) {
    ws_rig rig(sim_ws_make_multigame_programmer());
    const auto image = sim_ws_multigame_image(0, sim_ws_layout_8x16m()); // 4 MiB
    // The top of the game alone, at the top of the slot, compares equal.
    const std::vector<unsigned char> top(image.end() - 300000, image.end());
    std::stringstream top_file(ws_text(top));
    EXPECT_TRUE(rig.cart->compare_cartridge_game_data(top_file, 0, nullptr));

    // 16 MiB + 1 is one byte more than a slot holds, so the compare is refused before any
    // transfer: the task never starts and the device stays closed.
    std::stringstream too_long(std::string(16 * MiB + 1, '\xFF'));
    task_controller untouched;
    EXPECT_FALSE(rig.cart->compare_cartridge_game_data(too_long, 0, &untouched));
    EXPECT_EQ(untouched.get_task_status(), TASK_NOT_STARTED);
    EXPECT_FALSE(rig.device->is_open());

    ws_cancel_at cancel_compare(256 * KiB);
    std::stringstream file(ws_text(image));
    // A compare cancelled at 256 KiB still returns true, since no difference turned up in the part
    // compared, while its status shows it stopped.
    EXPECT_TRUE(rig.cart->compare_cartridge_game_data(file, 0, &cancel_compare));
    EXPECT_EQ(cancel_compare.get_task_status(), TASK_CANCELLED);

    // A backup cancelled inside a step keeps exactly what it reported.
    ws_cancel_at cancel_backup(200 * KiB);
    std::stringstream partial;
    rig.cart->backup_cartridge_game_data(partial, 0, &cancel_backup);
    EXPECT_EQ(cancel_backup.get_task_status(), TASK_CANCELLED);
    // Checked three ways: the length equals the reported progress, is shorter than the game, and
    // the bytes equal the game's first bytes.
    EXPECT_EQ(partial.str().size(), std::size_t(cancel_backup.get_task_work_progress()));
    EXPECT_LT(partial.str().size(), image.size());
    EXPECT_EQ(partial.str(), ws_text(image).substr(0, partial.str().size()));
    EXPECT_FALSE(rig.device->is_open());
}

// A difference found before a cancellation makes the compare return false with status cancelled;
// run again without cancelling, it still returns false and completes. Game and save compares are
// both checked.
TEST(ws_cartridge_sim, a_difference_then_a_cancellation_ends_cancelled) {
    ws_rig rig(sim_ws_make_multigame_programmer());
    // A slot is compared from its top block down: the difference is in the
    // first packet read.
    std::string game = ws_text(sim_ws_multigame_image(0, sim_ws_layout_8x16m()));
    // Worked: in the 4 MiB game, size - 128 KiB + 10 is byte 10 of the top 128 KiB, the first span
    // compared.
    const std::size_t first_read = game.size() - 128 * KiB + 10;
    game[first_read] = static_cast<char>(~game[first_read]);
    // The save file is the first 256 KiB of the SRAM with byte 10 inverted, so its difference lies
    // near the very start.
    std::string save = ws_text(rig.chips->sram_contents(0, 256 * KiB));
    save[10] = static_cast<char>(~save[10]);

    struct compare_case {
        const char* name;
        std::function<bool(std::istream&, task_controller*)> compare;
        std::string file;
    };
    const std::vector<compare_case> cases = {
        {"game",
         [&](std::istream& in, task_controller* c) {
             return rig.cart->compare_cartridge_game_data(in, 0, c);
         },
         game},
        {"save",
         [&](std::istream& in, task_controller* c) {
             return rig.cart->compare_cartridge_save_data(in, 0, c);
         },
         save},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::stringstream in(c.file);
        // A cancel point of 1 ends the compare as early as possible; the false result shows the
        // changed byte had already been seen.
        ws_cancel_at cancelled(1);
        EXPECT_FALSE(c.compare(in, &cancelled));
        EXPECT_EQ(cancelled.get_task_status(), TASK_CANCELLED);
        // Progress below the file size shows the compare really stopped early.
        EXPECT_LT(cancelled.get_task_work_progress(), int(c.file.size()));
        EXPECT_FALSE(rig.device->is_open());
        std::stringstream again(c.file);
        task_controller done;
        EXPECT_FALSE(c.compare(again, &done));
        EXPECT_EQ(done.get_task_status(), TASK_COMPLETED);
    }
}

// An erase that never finishes ends in the time-out message after more than 20 s of emulated time,
// and a USB time-out while polling the erase fails the task without programming anything and
// leaves the link closed.
TEST(ws_cartridge_sim, erase_that_never_ends_or_fails_while_polled_does_not_hang) {
    ws_rig rig(ws_blank_programmer(ws_layout(4, 18), 500000000));
    rig.usb->set_erase_never_ends(true);
    std::stringstream file(std::string(1000, '\x5A'));
    task_controller progress;
    EXPECT_EQ(failure_of([&] { rig.cart->restore_cartridge_game_data(file, 0, &progress); },
                         progress, *rig.device, *rig.usb),
              "Flash erase did not finish in time");
    // On the programmer the wait lasted far longer than any real block erase.
    EXPECT_GT(rig.usb->now_ns(), 20ull * 1000000000ull);

    ws_rig polled(ws_blank_programmer(ws_layout(4, 18), 500000000));
    std::stringstream game(std::string(1000, '\x5A'));
    // Slot selection (2 transfers) and the erase command (6 exchanges, 12
    // transfers), then a time-out in the second poll.
    polled.usb->arm_fault(SIM_FAULT_TIMEOUT, 2 + 12 + 3);
    task_controller failed;
    EXPECT_THROW(polled.cart->restore_cartridge_game_data(game, 0, &failed),
                 usb::timeout_exception);
    // The 1000 bytes ending at 256 KiB, where the game would be programmed, still read as erased
    // 0xFF.
    EXPECT_EQ(polled.chips->flash_contents(256 * KiB - 1000, 1000),
              std::vector<unsigned char>(1000, 0xFF)); // nothing programmed
    EXPECT_EQ(failed.get_task_status(), TASK_FAILED);
    EXPECT_FALSE(polled.usb->is_open());
}

// For slot 5 the save backup is the first 4 MiB of SRAM; a restore writes only the file's length,
// and a compare checks only that length against the SRAM.
TEST(ws_cartridge_sim, save_backup_restore_and_compare) {
    ws_rig rig(sim_ws_make_multigame_programmer());
    std::stringstream backup;
    task_controller progress;
    rig.cart->backup_cartridge_save_data(backup, 5, &progress);
    EXPECT_EQ(backup.str(), ws_text(rig.chips->sram_contents(0, 4 * MiB)));
    EXPECT_EQ(progress.get_task_work_progress(), int(4 * MiB));

    std::vector<unsigned char> save(32 * KiB);
    for (std::size_t i = 0; i < save.size(); ++i)
        save[i] = static_cast<unsigned char>(i * 13 + 1);
    // The 64 bytes after the 32 KiB save are kept to show the restore writes no further than the
    // file's end.
    const auto rest_before = rig.chips->sram_contents(32 * KiB, 64);
    std::stringstream file(ws_text(save));
    rig.cart->restore_cartridge_save_data(file, 0, nullptr);
    EXPECT_EQ(rig.chips->sram_contents(0, 32 * KiB), save);
    EXPECT_EQ(rig.chips->sram_contents(32 * KiB, 64), rest_before);

    std::stringstream same(ws_text(save));
    EXPECT_TRUE(rig.cart->compare_cartridge_save_data(same, 0, nullptr));
    save.back() ^= 1;
    std::stringstream differs(ws_text(save));
    EXPECT_FALSE(rig.cart->compare_cartridge_save_data(differs, 0, nullptr));
    std::stringstream full(backup.str());
    // The full backup was taken before the 32 KiB restore, so its first bytes no longer match.
    EXPECT_FALSE(rig.cart->compare_cartridge_save_data(full, 0, nullptr)); // changed since

    std::stringstream odd(std::string(70, '\x44')); // bulk, then single bytes
    rig.cart->restore_cartridge_save_data(odd, 0, nullptr);
    // All 70 bytes of 0x44 must arrive whatever mix of transfers the restore uses.
    EXPECT_EQ(rig.chips->sram_contents(0, 70), std::vector<unsigned char>(70, 0x44));
    EXPECT_FALSE(rig.device->is_open());
}
