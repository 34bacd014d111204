// Comparisons read to the end: where the cartridge first differs from the
// file (its offset in the file and its cartridge address) and by how many
// bytes, on both cartridges, for game and save data.
#include "cartridges/cartridge.h"
#include "cartridges/cartridge_comparison.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_cartridge.h"
#include "support/sim_fault_sweep.h"
#include "tasks/task_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t KiB = 0x400;

// One 512 KiB Neo Geo Pocket chip of patterned bytes; blocks 8 (at
// 0x78000) and 9 (at 0x7A000), 8 KiB each, are the save.
std::unique_ptr<sim_sweep_rig> ngp_rig() {
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.protected_blocks = {0, 1, 2, 3, 4, 5, 6, 7, 10};
    auto cartridge = sim_make_ngp_cartridge({spec});
    std::vector<unsigned char> bytes(512 * KiB);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 13 + (i >> 8));
    cartridge->chip(0)->load(0, bytes.data(), 512 * KiB);
    return sim_sweep_ngp_rig(sim_make_ngp_pellix(std::move(cartridge)));
}

// Four WonderSwan slots of 256 KiB, a whole-slot game in slot 1 and 32 KiB of save.
std::unique_ptr<sim_sweep_rig> ws_rig() {
    sim_ws_slot_layout layout;
    layout.num_slots = 4;
    layout.slot_size_exponent = 18;
    auto chips = std::make_shared<sim_ws_cartridge>(layout);
    sim_ws_footer footer;
    footer.rom_size = 0;
    chips->load_game(1, sim_ws_game_image(256 * KiB, footer, 7));
    std::vector<unsigned char> save(32 * KiB);
    for (std::size_t i = 0; i < save.size(); ++i)
        save[i] = static_cast<unsigned char>(i * 5 + 1);
    chips->sram().load(0, save.data(), 32 * KiB);
    return sim_sweep_ws_rig(chips);
}

std::string backup(cartridge& cart, bool game, int slot) {
    std::ostringstream out;
    if (game)
        cart.backup_cartridge_game_data(out, slot, nullptr);
    else
        cart.backup_cartridge_save_data(out, slot, nullptr);
    return out.str();
}

std::string changed_at(std::string file, const std::vector<std::size_t>& offsets) {
    for (std::size_t at : offsets)
        file[at] = static_cast<char>(file[at] ^ 0x5A);
    return file;
}

} // namespace

TEST(cartridge_comparison, a_full_comparison_says_where_and_by_how_much_the_cartridge_differs) {
    const struct {
        const char* name;
        std::function<std::unique_ptr<sim_sweep_rig>()> make;
        bool game;
        int slot;
        // The file: the backup, cut to its last `keep` bytes (0: all of it).
        std::size_t keep;
        std::vector<std::size_t> changes; // offsets in that file
        std::uint64_t first_address;
    } cases[] = {
        {"NGP game: the file is the chip", ngp_rig, true, 0, 0, {300000, 70000, 70001}, 70000},
        {"NGP save: records in the file, blocks on the chip",
         ngp_rig,
         false,
         0,
         0,
         // Record 2's data start at 8 + 8 + 8 KiB + 8 and lie at 0x7A000.
         {8 + 8 + 8 * KiB + 8 + 0x10},
         0x7A000 + 0x10},
        {"WS game smaller than its slot: at the slot's top",
         ws_rig,
         true,
         1,
         200 * KiB,
         {150 * KiB, 5},
         56 * KiB + 5},
        {"WS save", ws_rig, false, 0, 0, {0x100, 0x7FFF}, 0x100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim_sweep_rig> r = c.make();
        std::string file = backup(r->cart(), c.game, c.slot);
        if (c.keep)
            file = file.substr(file.size() - c.keep);
        {
            std::istringstream same(file);
            const data_comparison d =
                c.game ? compare_game_data_in_full(r->cart(), same, c.slot, nullptr)
                       : compare_save_data_in_full(r->cart(), same, c.slot, nullptr);
            EXPECT_TRUE(d.equal);
            EXPECT_TRUE(d.complete);
            EXPECT_EQ(d.differing_bytes, 0u);
        }
        std::istringstream other(changed_at(file, c.changes));
        task_controller progress;
        const data_comparison d =
            c.game ? compare_game_data_in_full(r->cart(), other, c.slot, &progress)
                   : compare_save_data_in_full(r->cart(), other, c.slot, &progress);
        EXPECT_FALSE(d.equal);
        EXPECT_FALSE(d.file_too_large);
        EXPECT_TRUE(d.complete);
        EXPECT_EQ(d.differing_bytes, c.changes.size());
        EXPECT_EQ(d.first_file_offset, *std::min_element(c.changes.begin(), c.changes.end()));
        EXPECT_EQ(d.first_address, c.first_address);
        // Read to the end, as the progress shows.
        EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
        EXPECT_EQ(progress.get_task_work_progress(), progress.get_task_expected_work());
    }
}

TEST(cartridge_comparison, a_file_larger_than_the_slot_reads_nothing) {
    for (const bool ngp : {true, false}) {
        std::unique_ptr<sim_sweep_rig> r = ngp ? ngp_rig() : ws_rig();
        std::istringstream in(std::string((ngp ? 512 : 256) * KiB + 1, '\0'));
        task_controller progress;
        const std::uint64_t transfers = r->programmer().transfer_count();
        const data_comparison d = compare_game_data_in_full(r->cart(), in, ngp ? 0 : 1, &progress);
        EXPECT_FALSE(d.equal);
        EXPECT_TRUE(d.file_too_large);
        EXPECT_EQ(progress.get_task_status(), TASK_NOT_STARTED);
        if (ngp) {
            EXPECT_EQ(r->programmer().transfer_count(), transfers);
        }
    }
}

// A comparison stopped by the user has not counted every difference.
TEST(cartridge_comparison, a_cancelled_comparison_is_not_complete) {
    struct cancel_after_first : task_controller {
        void on_task_update(task_status s, int d) override {
            task_controller::on_task_update(s, d);
            if (get_task_work_progress() > 0)
                cancel_task();
        }
    };
    std::unique_ptr<sim_sweep_rig> r = ngp_rig();
    std::istringstream in(changed_at(backup(r->cart(), true, 0), {0x10, 0x70000}));
    cancel_after_first progress;
    const data_comparison d = compare_game_data_in_full(r->cart(), in, 0, &progress);
    EXPECT_FALSE(d.complete);
    EXPECT_EQ(d.differing_bytes, 1u);
    EXPECT_EQ(progress.get_task_status(), TASK_CANCELLED);
}
