// The catalog that learns verified games, and the lookups that ask it.
#include "verify/learned_catalog.h"

#include "cartridges/cartridge.h"
#include "catalogs/game_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "support/file_contents.h"
#include "verify/verify_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

learned_game game(system_type system, std::uint64_t key, const std::string& name) {
    learned_game g;
    g.system = system;
    g.key = key;
    g.name = name;
    g.publisher = "Test Soft";
    g.num_bytes = 0x80000;
    g.crc32 = "01234567";
    g.sha1 = std::string(40, 'a');
    return g;
}

// A shipped catalog that knows one name, or nothing.
struct fixed_catalog : game_catalog {
    explicit fixed_catalog(const char* name) : name(name) {}
    game_descriptor* identify_game(cartridge*, int) override {
        return name ? new game_descriptor(name, "") : nullptr;
    }
    const char* name;
};

} // namespace

TEST(learned_catalog, survives_a_restart_and_keys_are_per_system) {
    temp_folder folder;
    const std::string path = folder / "sub/learned-games.json";
    {
        learned_catalog catalog(path);
        EXPECT_EQ(catalog.size(), 0u);
        EXPECT_EQ(catalog.warning(), "");
        catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 0xFFFFFFFF00000001ull, "Game \"One\" é"));
        catalog.learn(game(SYSTEM_WONDERSWAN, 0xFFFFFFFF00000001ull, "Swan Game"));
        catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 0xFFFFFFFF00000001ull, "Game One, again"));
    }
    learned_catalog again(path);
    EXPECT_EQ(again.warning(), "");
    EXPECT_EQ(again.size(), 2u);
    const auto ngp = again.find(SYSTEM_NEO_GEO_POCKET, 0xFFFFFFFF00000001ull);
    ASSERT_TRUE(ngp);
    EXPECT_EQ(ngp->name, "Game One, again");
    EXPECT_EQ(ngp->publisher, "Test Soft");
    EXPECT_EQ(ngp->num_bytes, 0x80000u);
    EXPECT_EQ(again.find(SYSTEM_WONDERSWAN, 0xFFFFFFFF00000001ull)->name, "Swan Game");
    EXPECT_FALSE(again.find(SYSTEM_WONDERSWAN, 2));
}

TEST(learned_catalog, a_damaged_file_is_set_aside_with_a_warning_and_a_new_one_begins) {
    const char* damaged[] = {
        "{\"format\": \"neotandro learned catalog\", \"version\": 1, \"games\": [", // cut off
        "not json at all",
        "{\"format\": \"something else\", \"version\": 1, \"games\": []}",
        "{\"format\": \"neotandro learned catalog\", \"version\": 1, \"games\": "
        "[{\"system\": \"ngp\", \"key\": \"12\", \"name\": \"short key\", \"size\": 1}]}",
    };
    for (const char* contents : damaged) {
        temp_folder folder;
        const std::string path = folder / "learned-games.json";
        write_file(path, contents);
        learned_catalog catalog(path);
        EXPECT_NE(catalog.warning().find("damaged"), std::string::npos) << catalog.warning();
        EXPECT_NE(catalog.warning().find(path + ".damaged-1"), std::string::npos);
        EXPECT_EQ(catalog.size(), 0u);
        EXPECT_EQ(read_file(path + ".damaged-1"), contents);
        catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 7, "Fresh"));
        EXPECT_EQ(learned_catalog(path).find(SYSTEM_NEO_GEO_POCKET, 7)->name, "Fresh");
        EXPECT_EQ(read_file(path + ".damaged-1"), contents);
    }
}

TEST(learned_catalog, a_file_that_cannot_be_written_keeps_the_old_contents) {
    temp_folder folder;
    // A folder where the file should be: it can be neither read nor replaced.
    const std::string path = folder / "learned-games.json";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    learned_catalog catalog(path);
    EXPECT_NE(catalog.warning(), "");
    EXPECT_THROW(catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 2, "Lost")), std::runtime_error);
    EXPECT_FALSE(catalog.find(SYSTEM_NEO_GEO_POCKET, 2));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// The file as earlier releases wrote it (and read it back): indented by four,
// members in the order of their names, a line break at the end. Bytes of a
// name that are not UTF-8 are written as U+FFFD, so the file stays JSON.
TEST(learned_catalog, the_file_keeps_its_layout_and_stays_json_with_bytes_that_are_not_utf8) {
    temp_folder folder;
    const std::string path = (folder / "learned-games.json");
    learned_catalog catalog(path);
    catalog.learn(game(SYSTEM_WONDERSWAN, 0xFFFFFFFFFFFFFFFFull, "Swan \"Q\"\t\x01"));
    learned_game bad = game(SYSTEM_NEO_GEO_POCKET, 0xAB, "Bad \xff name \xc3 end \xe6\x97\xa5");
    bad.num_bytes = 0xFFFFFFFF;
    catalog.learn(bad);
    const std::string sha1(40, 'a');
    EXPECT_EQ(read_file(path),
              "{\n"
              "    \"format\": \"neotandro learned catalog\",\n"
              "    \"games\": [\n"
              "        {\n"
              "            \"crc32\": \"01234567\",\n"
              "            \"key\": \"00000000000000ab\",\n"
              "            \"name\": \"Bad \xef\xbf\xbd name \xef\xbf\xbd end \xe6\x97\xa5\",\n"
              "            \"publisher\": \"Test Soft\",\n"
              "            \"sha1\": \"" +
                  sha1 +
                  "\",\n"
                  "            \"size\": 4294967295,\n"
                  "            \"system\": \"ngp\"\n"
                  "        },\n"
                  "        {\n"
                  "            \"crc32\": \"01234567\",\n"
                  "            \"key\": \"ffffffffffffffff\",\n"
                  "            \"name\": \"Swan \\\"Q\\\"\\t\\u0001\",\n"
                  "            \"publisher\": \"Test Soft\",\n"
                  "            \"sha1\": \"" +
                  sha1 +
                  "\",\n"
                  "            \"size\": 524288,\n"
                  "            \"system\": \"ws\"\n"
                  "        }\n"
                  "    ],\n"
                  "    \"version\": 1\n"
                  "}\n");
    learned_catalog again(path);
    EXPECT_EQ(again.warning(), "");
    EXPECT_EQ(again.find(SYSTEM_NEO_GEO_POCKET, 0xAB)->name,
              "Bad \xef\xbf\xbd name \xef\xbf\xbd end \xe6\x97\xa5");
    EXPECT_EQ(again.find(SYSTEM_NEO_GEO_POCKET, 0xAB)->num_bytes, 0xFFFFFFFFu);
    EXPECT_EQ(again.find(SYSTEM_WONDERSWAN, 0xFFFFFFFFFFFFFFFFull)->name, "Swan \"Q\"\t\x01");
}

// A write that fails half way (here: the file size limit) leaves the old
// catalog as it was, on disk and in memory, and no temporary file beside it.
TEST(learned_catalog, a_write_that_fails_half_way_leaves_the_old_file_and_no_temporary) {
    temp_folder folder;
    const std::string path = (folder / "learned-games.json");
    learned_catalog catalog(path);
    catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 1, "Kept"));
    const std::string before = read_file(path);

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = before.size() + 10;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string error;
    try {
        catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 2, "Lost"));
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(error, "Unable to write the learned game catalog " + path);
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(folder.names(), std::set<std::string>{"learned-games.json"});
    EXPECT_FALSE(catalog.find(SYSTEM_NEO_GEO_POCKET, 2));
    EXPECT_EQ(catalog.find(SYSTEM_NEO_GEO_POCKET, 1)->name, "Kept");
    // Once it can be written again, it is.
    catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 2, "Now"));
    EXPECT_EQ(learned_catalog(path).size(), 2u);
}

// A catalog the user keeps elsewhere through a link: the link stays, the file
// it names is replaced and keeps its permissions.
TEST(learned_catalog, a_link_to_the_file_stays_and_the_file_keeps_its_permissions) {
    temp_folder folder;
    ASSERT_EQ(mkdir((folder / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "data").c_str(), 0700), 0);
    const std::string target = (folder / "elsewhere/games.json");
    const std::string link = (folder / "data/learned-games.json");
    learned_catalog(target).learn(game(SYSTEM_WONDERSWAN, 1, "First"));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("../elsewhere/games.json", link.c_str()), 0);

    learned_catalog(link).learn(game(SYSTEM_WONDERSWAN, 2, "Second"));
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(learned_catalog(target).size(), 2u);
    EXPECT_EQ(temp_folder::list(folder / "elsewhere"), std::set<std::string>{"games.json"});
}

TEST(learned_catalog, lookups_ask_the_shipped_catalog_first_and_the_learned_one_next) {
    temp_folder folder;
    auto made = sim_make_ngp_pellix(sim_make_ngp_retail_cartridge(sim_ngp_game_header(), 0xAB));
    ngp_tandro_device device(made.release());
    device.init();
    std::unique_ptr<cartridge> cart(device.build_cartridge());
    const std::optional<std::uint64_t> key = game_catalog_key_of(*cart, -1);
    ASSERT_TRUE(key);
    // startup address, game id, version, compatible system of the emulated header
    EXPECT_EQ(*key, 0x0020004000010010ull);

    learned_catalog learned(folder / "learned-games.json");
    fixed_catalog knows("Shipped Name");
    fixed_catalog knows_nothing(nullptr);
    EXPECT_EQ(learning_game_catalog(&knows_nothing, &learned).identify_game(cart.get(), 0),
              nullptr);
    learned.learn(game(SYSTEM_NEO_GEO_POCKET, *key, "Learned Name"));
    std::unique_ptr<game_descriptor> from_learned(
        learning_game_catalog(&knows_nothing, &learned).identify_game(cart.get(), -1));
    ASSERT_TRUE(from_learned);
    EXPECT_STREQ(from_learned->name, "Learned Name");
    EXPECT_STREQ(from_learned->developer, "Test Soft");
    EXPECT_EQ(from_learned->system, SYSTEM_NEO_GEO_POCKET);
    EXPECT_EQ(from_learned->num_bytes, 0x80000u);
    std::unique_ptr<game_descriptor> from_shipped(
        learning_game_catalog(&knows, &learned).identify_game(cart.get(), 0));
    EXPECT_STREQ(from_shipped->name, "Shipped Name");
    // A Neo Geo Pocket key does not name a WonderSwan game.
    learned_catalog other(folder / "other.json");
    other.learn(game(SYSTEM_WONDERSWAN, *key, "Swan"));
    EXPECT_EQ(learning_game_catalog(nullptr, &other).identify_game(cart.get(), 0), nullptr);
}
