// How both front ends name a cartridge and its games, from what the emulated
// cartridges hold.
#include "catalogs/cartridge_summary.h"

#include "cartridges/cartridge.h"
#include "cartridges/ngp_cartridge.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Knows every game as one name.
class one_game_catalog : public game_catalog {
public:
    // Ignores both the cartridge and the slot, so every lookup succeeds and each call returns a
    // new descriptor. Its 0x80000 bytes are what the summary test expects in catalog_bytes
    // whenever this catalog is passed.
    game_descriptor* identify_game(cartridge*, int) override {
        auto* game = new game_descriptor("Catalog Game", "");
        game->num_bytes = 0x80000;
        return game;
    }
};

// Returned by value from the helpers below. cart is declared after device, so the cartridge is
// destroyed before the device it was built from.
template <typename Device> struct rig {
    explicit rig(usb::usb_device* programmer) : device(new Device(programmer)) {
        device->init();
        cart.reset(device->build_cartridge());
    }
    std::unique_ptr<Device> device;
    std::unique_ptr<cartridge> cart;
};

// Only the title varies between headers made here, because the game id is fixed at 0x7777.
sim_ngp_game_header header_titled(const std::string& title) {
    sim_ngp_game_header header;
    header.game_id = 0x7777;
    header.game_name = title;
    return header;
}

// A one-chip flash cartridge whose slot holds a header with the title, or is
// erased.
rig<ngp_tandro_device> ngp_flash(const char* title) {
    std::unique_ptr<sim_ngp_programmer> programmer =
        sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0x2C, 1));
    // With no title the chip is left as the emulator created it, which the cases treat as an
    // erased slot.
    if (title) {
        const auto bytes = header_titled(title).bytes();
        // The header bytes go to offset 0 of the only chip, which is the start of slot 0.
        programmer->chip(0)->load(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    }
    return rig<ngp_tandro_device>(programmer.release());
}

} // namespace

// Each row gives a slot's contents and whether the catalog is passed. Blank padding is trimmed
// from the name but kept in the header title. The byte 0xC9 comes out as the UTF-8 pair C3 89. A
// title of only spaces, or one holding a control byte, names the slot Unknown. A catalog hit names
// the slot even when it is erased.
TEST(cartridge_summary, names_a_slot_by_the_catalog_then_its_header_then_unknown) {
    one_game_catalog catalog;
    struct {
        const char* title; // null: an erased slot
        bool in_catalog;
        shown_name::origin source;
        std::string name;
        std::string header_title; // as the header's title row shows it
    } cases[] = {
        {nullptr, false, shown_name::FIXED, "Empty", "Unknown"},
        {"MY GAME", false, shown_name::FROM_CARTRIDGE, "MY GAME", "MY GAME"},
        {"  MY GAME   ", false, shown_name::FROM_CARTRIDGE, "MY GAME", "  MY GAME   "},
        {"CAF\xC9", false, shown_name::FROM_CARTRIDGE, "CAF\xC3\x89", "CAF\xC3\x89"},
        {"            ", false, shown_name::FIXED, "Unknown", "Unknown"},
        {" \x01\xA0\xAD", false, shown_name::FIXED, "Unknown", " \x01\xC2\xA0\xC2\xAD"},
        {"MY GAME", true, shown_name::FROM_CATALOG, "Catalog Game", "MY GAME"},
        {nullptr, true, shown_name::FROM_CATALOG, "Catalog Game", "Unknown"},
    };
    for (const auto& c : cases) {
        const std::string what = c.title ? c.title : "(erased)";
        rig<ngp_tandro_device> r = ngp_flash(c.title);
        // The catalog is passed only for the in_catalog rows, so the other rows fall back to the
        // header or to a fixed name.
        const game_summary game = summarize_game(*r.cart, 0, c.in_catalog ? &catalog : nullptr);
        EXPECT_EQ(game.name.source, c.source) << what;
        EXPECT_EQ(game.name.text, c.name) << what;
        EXPECT_EQ(game.known, c.in_catalog) << what;
        EXPECT_EQ(game.catalog_bytes, c.in_catalog ? 0x80000u : 0u) << what;
        // has_header holds even for the rows whose slot is erased.
        EXPECT_TRUE(game.has_header) << what;
        EXPECT_FALSE(game.has_footer) << what;
        EXPECT_EQ(header_title_name(game.header_title).text, c.header_title) << what;
        // Slot -1 names the cartridge's one game: its first slot's.
        EXPECT_EQ(summarize_game(*r.cart, -1, nullptr).name.text,
                  c.in_catalog ? cartridge_game_name(*r.cart, 0).text : c.name)
            << what;
    }
}

// On the multigame cartridge, slot 2 has a footer naming no known developer or game. Slot 6 is
// blank, with developer id 0xFF and no game size. Slot 8 lies past the last slot.
TEST(cartridge_summary, names_a_wonderswan_slot_by_its_footer) {
    rig<ws_tandro_device> r(sim_ws_make_multigame_programmer().release());
    const game_summary game = summarize_game(*r.cart, 2, nullptr);
    EXPECT_EQ(game.name.text, "Unknown");
    EXPECT_EQ(game.developer.text, "Unknown");
    EXPECT_TRUE(game.has_footer);
    EXPECT_FALSE(game.has_header);
    EXPECT_EQ(game.footer_game_bytes, 0x80000u);
    const game_summary blank = summarize_game(*r.cart, 6, nullptr);
    EXPECT_EQ(blank.name.text, "Empty");
    EXPECT_EQ(blank.footer.developer_id, 0xFF);
    EXPECT_EQ(blank.footer_game_bytes, 0u);
    // No such slot: nothing the cartridge could say.
    EXPECT_FALSE(summarize_game(*r.cart, 8, nullptr).has_footer);

    // The flash chip's 0x8000000 bytes in 1024 blocks make each block 0x20000 bytes, or 128 KiB.
    // The SRAM chip comes second.
    const std::vector<chip_summary> chips = cartridge_chips(*r.cart);
    ASSERT_EQ(chips.size(), 2u);
    EXPECT_TRUE(chips[0].described && !chips[0].sram);
    EXPECT_EQ(chips[0].bytes, 0x8000000u);
    EXPECT_EQ(chips[0].blocks, 1024u);
    EXPECT_TRUE(chips[1].sram);
    EXPECT_EQ(chips[1].bytes, WS_SRAM_CHIP_BYTES);
}

// A retail cartridge is titled first by the catalog and then by its header, falling back to
// Unrecognized Game when the header title is unreadable. Flash cartridges are titled by their
// programmer even when a catalog is given.
TEST(cartridge_summary, titles_a_cartridge_as_the_window_does) {
    one_game_catalog catalog;
    const auto retail = [](const std::string& title) {
        return rig<ngp_tandro_device>(
            sim_make_ngp_tandro(sim_make_ngp_retail_cartridge(header_titled(title))).release());
    };
    EXPECT_EQ(cartridge_title(*retail("MY GAME").cart, nullptr).text, "MY GAME");
    EXPECT_EQ(cartridge_title(*retail("MY GAME").cart, &catalog).text, "Catalog Game");
    EXPECT_EQ(cartridge_title(*retail(" \x01 ").cart, nullptr).text, "Unrecognized Game");
    EXPECT_EQ(cartridge_title(*ngp_flash("MY GAME").cart, &catalog).text, "Neo Geo Pocket Pellix");
    rig<ws_tandro_device> ws(sim_ws_make_multigame_programmer().release());
    EXPECT_EQ(cartridge_title(*ws.cart, &catalog).text, "WonderSwan Pellix");

    // A cartridge that was never initialised.
    rig<ngp_tandro_device> link(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge()).release());
    // Made straight over the device without init, so it has read nothing from the chips.
    ngp_cartridge never(link.device.get());
    const shown_name title = cartridge_title(never, &catalog);
    EXPECT_EQ(title.text, "Unrecognized Cartridge");
    EXPECT_EQ(title.source, shown_name::FIXED);
    EXPECT_EQ(summarize_game(never, 0, nullptr).name.text, "Unknown");
}
