// Reading twice on the emulated programmers' dirty contacts: a read that is
// wrong once (a link programmer's cartridge out of contact for one read
// command, a misread byte) no longer reaches a backup or makes a verify
// answer "different"; reads that never agree fail the backup with the
// addresses, and the file the user had stays as it was.
#include "cartridges/backup_file.h"
#include "cartridges/cartridge_comparison.h"
#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_cartridge.h"
#include "support/error_of.h"
#include "support/file_contents.h"
#include "support/random_bytes.h"
#include "support/sim_fault_sweep.h"
#include "tasks/task_controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t KiB = 0x400;

// A Neo Geo Pocket link programmer holding a cartridge of one 512 KiB chip
// full of game bytes, whose blocks 8 and 9 are its save.
std::unique_ptr<sim_sweep_rig> ngp_link() {
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.factory_protection = 0x83;
    spec.protected_blocks = {0, 1, 2, 3, 4, 5, 6, 7, 10};
    auto cartridge = sim_make_ngp_cartridge({spec});
    const std::string game = random_bytes(512 * KiB, 1);
    cartridge->chip(0)->load(0, reinterpret_cast<const unsigned char*>(game.data()), 512 * KiB);
    return sim_sweep_ngp_rig(sim_make_ngp_tandro(std::move(cartridge)));
}

sim_ngp_programmer& link_programmer(sim_sweep_rig& r) {
    return static_cast<sim_ngp_programmer&>(r.programmer());
}

// The WonderSwan flash cut to four slots of 256 KiB, a whole-slot game in slot 1.
std::unique_ptr<sim_sweep_rig> ws_flash() {
    sim_ws_slot_layout layout;
    layout.num_slots = 4;
    layout.slot_size_exponent = 18;
    auto chips = std::make_shared<sim_ws_cartridge>(layout);
    sim_ws_footer footer;
    footer.rom_size = 0;
    chips->load_game(1, sim_ws_game_image(256 * KiB, footer, 5));
    return sim_sweep_ws_rig(chips);
}

std::string backup_of(sim_sweep_rig& r, bool game, int slot, task_controller* progress = nullptr) {
    std::ostringstream out;
    if (game)
        r.cart().backup_cartridge_game_data(out, slot, progress);
    else
        r.cart().backup_cartridge_save_data(out, slot, progress);
    return out.str();
}

struct dirty_case {
    const char* name;
    std::function<std::unique_ptr<sim_sweep_rig>()> make;
    bool game;
    int slot;
    // The fault, armed just before the operation.
    std::function<void(sim_sweep_rig&)> fault;
};

const std::vector<dirty_case>& reads_wrong_once() {
    static const std::vector<dirty_case> cases = {
        {"NGP game, contact lost for one read", ngp_link, true, 0,
         [](sim_sweep_rig& r) { link_programmer(r).lose_contact_for_one_read(3); }},
        {"NGP save, contact lost for one read", ngp_link, false, 0,
         [](sim_sweep_rig& r) { link_programmer(r).lose_contact_for_one_read(2); }},
        {"WS game, one byte misread", ws_flash, true, 1,
         [](sim_sweep_rig& r) { r.flash_chips()[0]->misread_once(256 * KiB + 0x2345); }},
    };
    return cases;
}

} // namespace

// The same read that spoils a plain backup without a word is caught by
// reading twice: the backup completes with the cartridge's bytes, and its
// progress counts both reads as work.
TEST(read_twice, a_read_wrong_once_spoils_a_plain_backup_but_not_one_that_reads_twice) {
    for (const dirty_case& c : reads_wrong_once()) {
        SCOPED_TRACE(c.name);
        const std::string clean = backup_of(*c.make(), c.game, c.slot);
        for (const bool twice : {false, true}) {
            SCOPED_TRACE(twice ? "read twice" : "read once");
            std::unique_ptr<sim_sweep_rig> r = c.make();
            set_read_policy(r->cart(), read_policy{twice});
            c.fault(*r);
            task_controller progress;
            const std::string dump = backup_of(*r, c.game, c.slot, &progress);
            EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
            if (!twice) {
                EXPECT_NE(dump, clean) << "the fault must reach a plain backup";
                continue;
            }
            EXPECT_EQ(dump, clean);
            const std::size_t payload = c.game ? dump.size() : dump.size() - 8 - 8 * 2;
            EXPECT_EQ(progress.get_task_expected_work(), static_cast<int>(2 * payload));
            EXPECT_EQ(progress.get_task_work_progress(), progress.get_task_expected_work());
            EXPECT_FALSE(r->device().is_open());
        }
    }
}

// A comparison reads a block that differs again before it calls it
// different: one bad read no longer makes an equal cartridge "different",
// and a real difference is still found, where it is.
TEST(read_twice, a_verify_reads_a_differing_block_again_before_it_answers) {
    for (const dirty_case& c : reads_wrong_once()) {
        SCOPED_TRACE(c.name);
        const std::string clean = backup_of(*c.make(), c.game, c.slot);
        std::string changed = clean;
        const std::size_t at = c.game ? 0x1F00 : 8 + 8 + 0x10;
        changed[at] = static_cast<char>(changed[at] ^ 0x40);
        for (const bool twice : {false, true}) {
            SCOPED_TRACE(twice ? "read twice" : "read once");
            std::unique_ptr<sim_sweep_rig> r = c.make();
            set_read_policy(r->cart(), read_policy{twice});
            c.fault(*r);
            std::istringstream same(clean);
            const bool equal = c.game
                                   ? r->cart().compare_cartridge_game_data(same, c.slot, nullptr)
                                   : r->cart().compare_cartridge_save_data(same, c.slot, nullptr);
            EXPECT_EQ(equal, twice);
            if (!twice)
                continue;
            std::istringstream other(changed);
            const data_comparison d =
                c.game ? compare_game_data_in_full(r->cart(), other, c.slot, nullptr)
                       : compare_save_data_in_full(r->cart(), other, c.slot, nullptr);
            EXPECT_FALSE(d.equal);
            EXPECT_TRUE(d.complete);
            EXPECT_EQ(d.differing_bytes, 1u);
            EXPECT_EQ(d.first_file_offset, at);
        }
    }
}

// Reads of two blocks that never agree: the backup fails with an error that
// names where (the first byte that differed in each block) and what to do,
// and the file that stood under the chosen name is left as it was.
TEST(read_twice, a_backup_whose_reads_never_agree_fails_and_keeps_the_earlier_file) {
    char pattern[] = "/tmp/read_twice_test.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string path = folder + "/game.ngp";
    std::ofstream(path, std::ios::binary) << "the earlier backup";

    struct {
        const char* name;
        std::function<std::unique_ptr<sim_sweep_rig>()> make;
        int slot;
        std::uint32_t first; // flash position of the region that never settles
        const char* error;
    } cases[] = {
        {"NGP", ngp_link, 0, 0x1FFF8,
         "Reads of the cartridge never agreed at 2 places (0x01FFF8 and 0x020000): clean the "
         "cartridge's contacts, reseat it and try again."},
        // Slot 1 begins at flash position 256 KiB; bus addresses count from there.
        {"WS", ws_flash, 1, 256 * KiB + 0x12345,
         "Reads of the cartridge never agreed at 0x012345: clean the cartridge's contacts, "
         "reseat it and try again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<sim_sweep_rig> r = c.make();
        set_read_policy(r->cart(), read_policy{true});
        r->flash_chips()[0]->set_unsettled(c.first, 16);
        task_controller progress;
        const std::string error = error_of([&] {
            backup_file file(path);
            r->cart().backup_cartridge_game_data(file.stream(), c.slot, &progress);
            file.commit();
        });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
        EXPECT_FALSE(r->device().is_open());
        EXPECT_EQ(read_file(path), "the earlier backup");
    }
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
}

// A verify whose reads of a block never agree cannot answer either way.
TEST(read_twice, a_verify_whose_reads_never_agree_fails) {
    std::unique_ptr<sim_sweep_rig> r = ngp_link();
    const std::string clean = backup_of(*r, true, 0);
    set_read_policy(r->cart(), read_policy{true});
    r->flash_chips()[0]->set_unsettled(0x30000, 1);
    std::istringstream in(clean);
    task_controller progress;
    try {
        r->cart().compare_cartridge_game_data(in, 0, &progress);
        ADD_FAILURE() << "no error";
    } catch (const unsettled_read_error& e) {
        EXPECT_EQ(e.addresses(), std::vector<std::uint64_t>{0x30000});
        EXPECT_EQ(e.blocks(), 1u);
    }
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
}

TEST(read_twice, the_error_names_the_first_few_places_and_how_many) {
    const struct {
        std::vector<std::uint64_t> addresses;
        std::uint64_t blocks;
        const char* where;
    } cases[] = {
        {{0x10}, 1, "0x000010"},
        {{0x10, 0x20000}, 2, "2 places (0x000010 and 0x020000)"},
        {{0x10, 0x20000, 0x1234567}, 3, "3 places (0x000010, 0x020000 and 0x1234567)"},
        {{1, 2, 3, 4}, 9, "9 places (0x000001, 0x000002, 0x000003, 0x000004 and 5 more)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unsettled_read_text(c.addresses, c.blocks),
                  std::string("Reads of the cartridge never agreed at ") + c.where +
                      ": clean the cartridge's contacts, reseat it and try again.");
}
