// A cartridge of a kind the program knows nothing more of: it answers only
// the specified interface, and what the operations, the checks, the catalogs
// and the front ends ask of it besides keeps its defaults.
#include "cartridges/cartridge.h"
#include "catalogs/cartridge_summary.h"
#include "support/error_of.h"
#include "tasks/task_controller.h"
#include "verify/learned_catalog.h"
#include "verify/write_verification.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

// A cartridge that implements only the pure interface: backups and restores do nothing, and
// `equal` sets what both compare methods return.
class other_cartridge : public cartridge {
public:
    bool equal = true;

    system_type system() const override { return SYSTEM_NEO_GEO_POCKET; }
    cartridge_type type() const override { return CARTRIDGE_OFFICIAL; }
    const cartridge_descriptor* descriptor() const override { return nullptr; }
    void init() override {}
    void backup_cartridge_game_data(std::ostream&, int, task_controller*) override {}
    void restore_cartridge_game_data(std::istream&, int, task_controller*) override {}
    bool compare_cartridge_game_data(std::istream&, int, task_controller*) override {
        return equal;
    }
    void backup_cartridge_save_data(std::ostream&, int, task_controller*) override {}
    void restore_cartridge_save_data(std::istream&, int, task_controller*) override {}
    bool compare_cartridge_save_data(std::istream&, int, task_controller*) override {
        return equal;
    }
    unsigned int num_slots() const override { return 1; }
    unsigned int slot_size(int) const override { return 0x100000; }
    std::string fetch_game_name(int) override { return "OTHER"; }
};

} // namespace

TEST(other_cartridge_kind, is_compared_as_a_whole_and_read_back_without_an_address) {
    other_cartridge cart;
    // One stream is shared by every call; the cartridge never reads it, so its contents and
    // position do not matter.
    std::stringstream file("the file");
    set_read_policy(cart, read_policy{true}); // reads as it always does
    for (const bool equal : {true, false}) {
        cart.equal = equal;
        for (const bool game : {true, false}) {
            // The full comparison can only pass on the cartridge's yes or no: equal follows it,
            // while complete stays false and no differing bytes are counted.
            const data_comparison d = game ? compare_game_data_in_full(cart, file, 0, nullptr)
                                           : compare_save_data_in_full(cart, file, 0, nullptr);
            EXPECT_EQ(d.equal, equal);
            EXPECT_FALSE(d.complete);
            EXPECT_EQ(d.differing_bytes, 0u);

            task_controller progress;
            // error_of runs the lambda and yields the exception text, or "(no exception)"; a
            // restore whose comparison returns false must throw the verification message.
            const std::string error = error_of([&] {
                game ? restore_game_data_verified(cart, file, 0, &progress, true)
                     : restore_save_data_verified(cart, file, 0, &progress, true);
            });
            EXPECT_EQ(error, equal ? "(no exception)"
                                   : "Verification after writing failed: the cartridge differs "
                                     "from the file");
            // The failed verification must also be reported through the task controller, not only
            // as an exception.
            if (!equal) {
                EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
            }
        }
    }
}

// The cartridge reports nothing about its games, so no catalog key exists and the summary falls
// back to a fixed "Unknown" name with no header or footer.
TEST(other_cartridge_kind, keeps_nothing_of_its_games_so_no_catalog_names_them) {
    other_cartridge cart;
    EXPECT_FALSE(game_catalog_key_of(cart, 0));
    const game_summary game = summarize_game(cart, 0, nullptr);
    EXPECT_EQ(game.name.text, "Unknown");
    EXPECT_EQ(game.name.source, shown_name::FIXED);
    EXPECT_FALSE(game.has_header);
    EXPECT_FALSE(game.has_footer);
    EXPECT_EQ(game.footer_game_bytes, 0u);
    // The title and the chip list also stay at their defaults when no catalog is given.
    EXPECT_EQ(cartridge_title(cart, nullptr).text, "Unrecognized Game");
    EXPECT_TRUE(cartridge_chips(cart).empty());
}
