/*
 * Tests the WonderSwan catalog's lookups. ws_fixture writes game images, whose last ten bytes are
 * their footers, into a four-slot emulated flash cartridge and reads it through the program's
 * cartridge code. It also computes each slot's key from the image it wrote. Each test puts rows
 * with those keys into a temporary SQLite file and checks what identify_game returns for each
 * slot. This includes null for empty slots, out-of-range slots and lookups that cannot be made.
 */
#include "catalogs/ws_game_catalog.h"

#include "cartridges/ws_cartridge.h"
#include "catalogs/catalog_test_support.h"
#include "catalogs/game_descriptor.h"
#include "catalogs/ngp_game_catalog.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ws_programmer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <vector>

namespace {

const std::uint32_t slot_bytes = 0x100000; // four slots of 1 MiB

struct slot_game {
    sim_ws_footer footer;
    std::uint32_t size;
};

// An emulated WonderSwan flash cartridge with a game in some of its slots,
// read by the program's own cartridge code.
struct ws_fixture {
    explicit ws_fixture(const std::vector<slot_game>& games) {
        sim_ws_slot_layout layout;
        layout.num_slots = 4;
        layout.slot_size_exponent = 20;
        std::shared_ptr<sim_ws_cartridge> flash = std::make_shared<sim_ws_cartridge>(layout);
        for (std::size_t slot = 0; slot < games.size(); ++slot) {
            images.push_back(sim_ws_game_image(games[slot].size, games[slot].footer,
                                               static_cast<std::uint32_t>(slot + 1)));
            // The image is kept in images so that key can read its footer after loading.
            flash->load_game(static_cast<unsigned int>(slot), images.back());
        }
        device.reset(new ws_tandro_device(new sim_ws_programmer(flash)));
        device->init();
        cart.reset(new ws_cartridge(device.get()));
        cart->init();
    }

    // The catalog key of a slot's game, made from its image as a reader of
    // the footer would.
    std::int64_t key(std::size_t slot) const {
        const std::vector<unsigned char>& image = images[slot];
        // The footer is taken as the image's last ten bytes. Eight of them, skipping offsets 3 and
        // 7, are packed with f[0] as the top byte, so an f[0] of 0x80 or more makes the key
        // negative.
        const unsigned char* f = image.data() + image.size() - 10;
        std::uint64_t k = std::uint64_t(f[0]) << 56 | std::uint64_t(f[1]) << 48 |
                          std::uint64_t(f[2]) << 40 | std::uint64_t(f[4]) << 32 |
                          std::uint64_t(f[5]) << 24 | std::uint64_t(f[6]) << 16 |
                          std::uint64_t(f[8]) << 8 | f[9];
        // Reinterpreted as signed, because SQLite stores a 64-bit INTEGER as a signed value.
        return static_cast<std::int64_t>(k);
    }

    std::vector<std::vector<unsigned char>> images;
    std::unique_ptr<ws_tandro_device> device;
    std::unique_ptr<ws_cartridge> cart;
};

sim_ws_footer footer(unsigned char developer, unsigned char rom_size, unsigned char version = 0,
                     unsigned char rtc = 0) {
    sim_ws_footer f;
    f.developer_id = developer;
    f.minimum_system = 0x01;
    f.game_id = 0x2A;
    f.game_version = version;
    f.rom_size = rom_size;
    f.save_type = 0x02;
    f.flags = 0x04;
    f.rtc_flag = rtc;
    return f;
}

const char* const schema = "CREATE TABLE Games (GameName TEXT, Developer TEXT, Hash INTEGER);";

// The name and developer are spliced in as SQL text, so callers pass quoted literals or NULL.
std::string row(const char* name, const char* developer, std::int64_t key) {
    std::ostringstream sql;
    sql << "INSERT INTO Games VALUES (" << name << ", " << developer << ", " << key << ");";
    return sql.str();
}

TEST(ws_game_catalog_test, games_are_found_by_their_footer_key) {
    ws_fixture cart({
        {footer(0x81, 2), 0x80000},       // developer id 0x80 or more: a negative key
        {footer(0x01, 3), 0x100000},      // NULL name and developer
        {footer(0x02, 5, 7, 1), 0x80000}, // no size for code 5; version and clock byte ignored
    });
    ASSERT_LT(cart.key(0), 0);
    temp_catalog file(std::string(schema) + row("'Far game'", "'Dev A'", cart.key(0)) +
                      row("'Shadow'", "'Dev B'", cart.key(0)) + row("NULL", "NULL", cart.key(1)) +
                      row("'Sizeless'", "'Dev C'", cart.key(2)));
    ws_game_catalog catalog(file.path.c_str());

    // Two rows share slot 0's key, and the first one wins. NULL columns read back as empty
    // strings. Size code 2 gives 0x80000 bytes, code 3 gives 0x100000, and code 5 gives none. Slot
    // 3 holds no game, slot 4 is past the four slots, and -1 stands for slot 0.
    struct {
        int slot;
        const char* name; // null: not found
        const char* developer;
        std::uint32_t bytes;
    } cases[] = {
        {0, "Far game", "Dev A", 0x80000},
        {-1, "Far game", "Dev A", 0x80000},
        {1, "", "", 0x100000},
        {2, "Sizeless", "Dev C", 0},
        {3, nullptr, nullptr, 0},
        {4, nullptr, nullptr, 0},
        {-2, nullptr, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        std::unique_ptr<game_descriptor> game(catalog.identify_game(cart.cart.get(), c.slot));
        if (!c.name) {
            EXPECT_EQ(nullptr, game);
            continue;
        }
        ASSERT_NE(nullptr, game);
        EXPECT_STREQ(c.name, game->name);
        EXPECT_STREQ(c.developer, game->developer);
        EXPECT_EQ(SYSTEM_WONDERSWAN, game->system);
        EXPECT_EQ(c.bytes, game->num_bytes);
    }
}

// Lookups return null, without throwing, in three cases: when the Games table is missing, when the
// cartridge was never initialised, and when a WonderSwan key is asked of the Neo Geo Pocket
// catalog.
TEST(ws_game_catalog_test, lookups_that_cannot_be_made_give_null) {
    ws_fixture cart({{footer(0x01, 2), 0x80000}});
    temp_catalog good(std::string(schema) + row("'Game'", "'Dev'", cart.key(0)));
    temp_catalog no_table("CREATE TABLE Other (x INTEGER);");

    ws_game_catalog broken(no_table.path.c_str());
    EXPECT_EQ(nullptr, broken.identify_game(cart.cart.get(), 0));

    // Reads through the fixture's initialised device but has not read any footer.
    ws_cartridge uninitialised(cart.device.get());
    ws_game_catalog catalog(good.path.c_str());
    EXPECT_EQ(nullptr, catalog.identify_game(&uninitialised, 0));

    // A WonderSwan cartridge means nothing to the Neo Geo Pocket catalog.
    temp_catalog ngp_file("CREATE TABLE Games (GameName TEXT, Hash INTEGER, CartSize INTEGER);" +
                          std::string("INSERT INTO Games VALUES ('Game', ") +
                          std::to_string(cart.key(0)) + ", 8);");
    ngp_game_catalog ngp(ngp_file.path.c_str());
    EXPECT_EQ(nullptr, ngp.identify_game(cart.cart.get(), 0));
}

} // namespace
