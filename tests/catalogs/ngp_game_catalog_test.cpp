/*
 * Checks the Neo Geo Pocket catalog's lookups against small SQLite files made for each test. Each
 * case builds an emulated retail cartridge and initialises the device and the cartridge, so the
 * header is read as the program reads it. It then asks identify_game for a slot and checks the
 * descriptor, or the null, that comes back. The key packs the start-up address, game id, version
 * and system into 64 bits, and the CartSize column, given in megabits, becomes bytes. The tests
 * also cover missing files, missing tables, uninitialised cartridges, the WonderSwan catalog given
 * a Neo Geo Pocket cartridge, and the catalogs built with the program.
 */
#include "catalogs/ngp_game_catalog.h"

#include "cartridges/ngp_cartridge.h"
#include "catalogs/catalog_test_support.h"
#include "catalogs/game_descriptor.h"
#include "catalogs/ws_game_catalog.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>

namespace {

// A retail cartridge in an emulated link programmer, initialised, so that its
// headers are read as the program reads them.
struct ngp_fixture {
    explicit ngp_fixture(const sim_ngp_game_header& header, unsigned int chips = 1)
        : device(new ngp_tandro_device(
              sim_make_ngp_tandro(sim_make_ngp_retail_cartridge(header, 0x2C, chips)).release())),
          cart(new ngp_cartridge(device.get())) {
        // The device is initialised before the cartridge reads through it. The cartridge is made
        // directly rather than by build_cartridge, so its type is ngp_cartridge.
        device->init();
        cart->init();
    }
    // Declared before cart, so the cartridge is destroyed before the device it reads through.
    std::unique_ptr<ngp_tandro_device> device;
    std::unique_ptr<ngp_cartridge> cart;
};

sim_ngp_game_header header(std::uint32_t startup, std::uint16_t game_id, unsigned char version,
                           unsigned char system) {
    sim_ngp_game_header h;
    h.startup_address = startup;
    h.game_id = game_id;
    h.game_version = version;
    h.compatible_system = system;
    return h;
}

const char* const schema = "CREATE TABLE Games (GameName TEXT, Hash INTEGER, CartSize INTEGER);";

// The missing file sits in a folder that does exist, so any refusal comes from the catalog and not
// from a missing folder. The stat failing afterwards shows that neither catalog type created the
// file.
TEST(ngp_game_catalog_test, a_missing_file_is_refused_and_not_created) {
    temp_catalog existing(schema);
    std::string missing = existing.folder + "/absent.db";
    for (int kind = 0; kind < 2; ++kind) {
        try {
            if (kind == 0)
                ngp_game_catalog catalog(missing.c_str());
            else
                ws_game_catalog catalog(missing.c_str());
            // Reached only when the constructor above did not throw.
            ADD_FAILURE() << "catalog " << kind << " opened a missing file";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("Unable to open database", e.what());
        }
        struct stat info;
        EXPECT_NE(0, stat(missing.c_str(), &info)) << "catalog " << kind << " created the file";
    }
    EXPECT_THROW(ngp_game_catalog(nullptr), std::runtime_error);
}

// The key is startup address, game id, version and system in that order; the
// size column is in megabits.
TEST(ngp_game_catalog_test, games_are_found_by_their_header_key) {
    // 0x00200040 << 32 | 0x0031 << 16 | 0x10 << 8 | 0x00
    temp_catalog catalog_file(std::string(schema) +
                              "INSERT INTO Games VALUES ('Eight megabits', 9007474135863296, 8);"
                              "INSERT INTO Games VALUES ('No size', 9007474135863297, NULL);"
                              "INSERT INTO Games VALUES (NULL, 9007474135863298, 16);"
                              "INSERT INTO Games VALUES ('Huge', 9007474135863299, 99999999);");
    ngp_game_catalog catalog(catalog_file.path.c_str());
    // With start-up 0x00200040, id 0x0031 and version 0x10, the key is 9007474135863296 plus the
    // system byte, so systems 0 to 3 hit the four rows. Eight megabits is 8 × 131072 = 1048576
    // bytes. A NULL size, or one too large for 32 bits of bytes, gives 0. A NULL name gives an
    // empty string, and system 4 has no row.
    struct {
        unsigned char system;
        const char* name; // null: not found
        std::uint32_t bytes;
    } cases[] = {
        {0x00, "Eight megabits", 1048576},
        {0x01, "No size", 0},
        {0x02, "", 2097152},
        {0x03, "Huge", 0},
        {0x04, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.system));
        // A fresh cartridge for each case, differing only in its system byte.
        ngp_fixture cart(header(0x00200040, 0x0031, 0x10, c.system));
        std::unique_ptr<game_descriptor> game(catalog.identify_game(cart.cart.get(), 0));
        if (!c.name) {
            EXPECT_EQ(nullptr, game);
            continue;
        }
        ASSERT_NE(nullptr, game);
        EXPECT_STREQ(c.name, game->name);
        // This schema has no developer column, and the developer comes back empty.
        EXPECT_STREQ("", game->developer);
        EXPECT_EQ(SYSTEM_NEO_GEO_POCKET, game->system);
        EXPECT_EQ(c.bytes, game->num_bytes);
    }
}

// A start-up address with bit 31 set gives a negative key; slot -1 looks up
// slot 0; slot 1 is the second chip's header; the first of two rows counts.
TEST(ngp_game_catalog_test, slots_negative_keys_and_duplicate_rows) {
    // 0x80001234 << 32 | 0xBEEF << 16 | 0x01 << 8 | 0x10, as a signed value
    temp_catalog catalog_file(std::string(schema) +
                              "INSERT INTO Games VALUES ('First', -9223352019103842032, 4);"
                              "INSERT INTO Games VALUES ('Second', -9223352019103842032, 8);");
    ngp_game_catalog catalog(catalog_file.path.c_str());
    // With two chips, slots 0 and 1 both exist, while slots 2 and -2 lie outside them.
    ngp_fixture cart(header(0x80001234, 0xBEEF, 0x01, 0x10), 2);
    for (int slot : {-1, 0, 1}) {
        std::unique_ptr<game_descriptor> game(catalog.identify_game(cart.cart.get(), slot));
        ASSERT_NE(nullptr, game) << slot;
        EXPECT_STREQ("First", game->name);
        // This is the first row's 4 megabits, or 524288 bytes, not the second row's 8.
        EXPECT_EQ(4u * 131072u, game->num_bytes);
    }
    EXPECT_EQ(nullptr, catalog.identify_game(cart.cart.get(), 2));
    EXPECT_EQ(nullptr, catalog.identify_game(cart.cart.get(), -2));
}

TEST(ngp_game_catalog_test, lookups_that_cannot_be_made_give_null) {
    sim_ngp_game_header h = header(0x00200040, 0x0031, 0x10, 0x00);
    temp_catalog good(std::string(schema) +
                      "INSERT INTO Games VALUES ('Game', 9007474135863296, 8);");
    temp_catalog no_table("CREATE TABLE Other (x INTEGER);");

    ngp_fixture cart(h);
    // Shares the initialised fixture's device but never calls init, so its headers are never read.
    ngp_cartridge uninitialised(cart.device.get());
    ngp_game_catalog catalog(good.path.c_str());
    EXPECT_EQ(nullptr, catalog.identify_game(&uninitialised, 0));
    EXPECT_EQ(nullptr, catalog.identify_game(nullptr, 0));

    // A file without a Games table still opens. Only the lookup fails, and it gives null rather
    // than throwing.
    ngp_game_catalog broken(no_table.path.c_str());
    EXPECT_EQ(nullptr, broken.identify_game(cart.cart.get(), 0));

    // A Neo Geo Pocket cartridge means nothing to the WonderSwan catalog, even
    // when its key is there.
    temp_catalog ws_file("CREATE TABLE Games (GameName TEXT, Developer TEXT, Hash INTEGER);"
                         "INSERT INTO Games VALUES ('Game', 'Dev', 9007474135863296);");
    ws_game_catalog ws(ws_file.path.c_str());
    EXPECT_EQ(nullptr, ws.identify_game(cart.cart.get(), 0));
}

// The catalogs built with the program open read-only and answer both queries.
TEST(ngp_game_catalog_test, the_shipped_catalogs_have_the_tables_the_lookups_use) {
    // The catalogs sit in the parent of the test program's folder. Opening read-only makes a
    // missing file fail rather than be created. Preparing each query without running it checks
    // only that the table and columns it names exist.
    std::string folder = test_program_folder() + "/..";
    for (const char* file : {"/ngpgames.db", "/wsgames.db"}) {
        std::string path = folder + file;
        sqlite3* db = nullptr;
        ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr))
            << path << " (built with the program)";
        const char* query = std::string(file) == "/ngpgames.db"
                                ? "SELECT GameName, CartSize FROM Games WHERE `Hash`=:hash LIMIT 1"
                                : "SELECT GameName, Developer FROM Games WHERE Hash=:hash LIMIT 1";
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, query, -1, &stmt, nullptr))
            << path << ": " << sqlite3_errmsg(db);
        sqlite3_finalize(stmt);
        sqlite3_close(db);
    }
    // The key of this test header is expected to be absent from the shipped catalog.
    ngp_fixture cart(header(0x00200040, 0x0031, 0x10, 0x00));
    ngp_game_catalog catalog((folder + "/ngpgames.db").c_str());
    EXPECT_EQ(nullptr, catalog.identify_game(cart.cart.get(), 0));
}

} // namespace
