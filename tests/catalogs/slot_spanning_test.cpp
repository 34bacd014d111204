/*
 * Tests check_slot_spanning, which uses catalog game sizes to tell whether a game is larger than a
 * slot and so runs into its neighbour. It checks both the game in the slot before a given one and
 * the game in that slot itself. slot_catalog answers from a map of slot to name and size. A
 * two-slot flash cartridge is tried against a table of cases, then a one-slot cartridge is tried
 * on its own.
 */
#include "catalogs/slot_spanning.h"

#include "cartridges/ngp_cartridge.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace {

// A catalog that knows the games of some slots, by slot number.
class slot_catalog : public game_catalog {
public:
    explicit slot_catalog(std::map<int, std::pair<std::string, std::uint32_t>> games)
        : games(std::move(games)) {}
    game_descriptor* identify_game(cartridge*, int slot) override {
        // Slot -1 is looked up as slot 0.
        auto it = games.find(slot < 0 ? 0 : slot);
        if (it == games.end())
            return nullptr;
        auto* game = new game_descriptor(it->second.first.c_str(), "");
        game->num_bytes = it->second.second;
        return game;
    }

private:
    std::map<int, std::pair<std::string, std::uint32_t>> games;
};

// A Neo Geo Pocket flash cartridge with `chips` slots of 1 MiB.
struct ngp_rig {
    explicit ngp_rig(unsigned int chips) {
        device = std::make_unique<ngp_tandro_device>(
            sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0x2C, chips)).release());
        device->init();
        cart.reset(device->build_cartridge());
    }
    std::unique_ptr<ngp_tandro_device> device;
    std::unique_ptr<cartridge> cart;
};

} // namespace

TEST(slot_spanning, a_known_game_larger_than_its_slot_spills_into_the_next_unknown_one) {
    ngp_rig two(2);
    const std::uint32_t mib = 0x100000;
    // Slot 1's previous slot is 0, and slot 0's wraps round to 1. A 2 MiB game spills only into a
    // neighbour the catalog does not know. A game of exactly 1 MiB fits, and slot -1, the whole
    // cartridge, has no previous slot.
    struct {
        const char* what;
        std::map<int, std::pair<std::string, std::uint32_t>> games;
        int slot;
        int previous;
        bool previous_spills;
        bool this_spills;
    } cases[] = {
        {"previous game spills", {{0, {"Big Game", 2 * mib}}}, 1, 0, true, false},
        {"the count wraps: this game spills", {{0, {"Big Game", 2 * mib}}}, 0, 1, false, true},
        {"both known", {{0, {"Big", 2 * mib}}, {1, {"Other", mib}}}, 1, 0, false, false},
        {"a game of the slot's size", {{0, {"Fits", mib}}}, 1, 0, false, false},
        {"nothing known", {}, 1, 0, false, false},
        {"the whole cartridge", {{0, {"Big Game", 2 * mib}}}, -1, -1, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        slot_catalog catalog(c.games);
        const slot_spanning s = check_slot_spanning(*two.cart, catalog, c.slot);
        EXPECT_EQ(s.previous_slot, c.previous);
        EXPECT_EQ(s.previous_spills_over, c.previous_spills);
        EXPECT_EQ(s.this_spills_over, c.this_spills);
        EXPECT_EQ(s.either_spills_over(), c.previous_spills || c.this_spills);
        if (c.previous_spills) {
            // Slots are shown counting from 1, so slot 0's game is named as slot 1.
            EXPECT_EQ(spanning_flash_question(s),
                      "Flashing a game to this slot may make slot 1 (Big Game) unplayable. Are "
                      "you sure you want to continue?");
        }
    }

    // A cartridge of one slot has no previous slot.
    ngp_rig one(1);
    // Even a game twice the slot size has nowhere to spill on a one-slot cartridge.
    slot_catalog big({{0, {"Big Game", 2 * mib}}});
    const slot_spanning single = check_slot_spanning(*one.cart, big, 0);
    EXPECT_EQ(single.previous_slot, -1);
    EXPECT_FALSE(single.either_spills_over());
}
