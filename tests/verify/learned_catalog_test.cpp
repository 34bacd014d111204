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
    // Folders where the file and the history's database should be: neither
    // can be read nor written.
    const std::string path = folder / "learned-games.json";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "history.db").c_str(), 0700), 0);
    learned_catalog catalog(path);
    EXPECT_NE(catalog.warning(), "");
    EXPECT_THROW(catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 2, "Lost")), std::runtime_error);
    EXPECT_FALSE(catalog.find(SYSTEM_NEO_GEO_POCKET, 2));
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

// The file as earlier releases wrote it: indented by four, members in the
// order of their names, a line break at the end, bytes of a name that were
// not UTF-8 written as U+FFFD.
std::string earlier_release_file() {
    const std::string sha1(40, 'a');
    return "{\n"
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
           "}\n";
}

// The games of the file of earlier releases move into the history once, when
// it holds no learned game; the file is never written, moved or read again
// (a game learned now is not in it), until a damaged database has been
// rebuilt without learned games. A name learned with bytes that are not UTF-8
// keeps U+FFFD in their place, as the file did.
TEST(learned_catalog, the_file_of_earlier_releases_is_imported_once_and_left_alone) {
    temp_folder folder;
    const std::string path = folder / "learned-games.json";
    write_file(path, earlier_release_file());
    {
        learned_catalog catalog(path);
        EXPECT_EQ(catalog.warning(), "");
        EXPECT_EQ(catalog.size(), 2u);
        const auto bad = catalog.find(SYSTEM_NEO_GEO_POCKET, 0xAB);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->name, "Bad \xef\xbf\xbd name \xef\xbf\xbd end \xe6\x97\xa5");
        EXPECT_EQ(bad->num_bytes, 0xFFFFFFFFu);
        EXPECT_EQ(bad->publisher, "Test Soft");
        EXPECT_EQ(bad->crc32, "01234567");
        EXPECT_EQ(bad->sha1, std::string(40, 'a'));
        EXPECT_EQ(catalog.find(SYSTEM_WONDERSWAN, 0xFFFFFFFFFFFFFFFFull)->name, "Swan \"Q\"\t\x01");
        catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 0xAC, "New \xff name \xc3 end"));
        // Another program that opens the history now does not import again.
        EXPECT_EQ(learned_catalog(path).size(), 3u);
    }
    EXPECT_EQ(read_file(path), earlier_release_file());
    EXPECT_EQ(folder.names(), (std::set<std::string>{"history", "history.db", "history.db-shm",
                                                     "history.db-wal", "learned-games.json"}));

    const std::string changed = "{\"format\": \"neotandro learned catalog\", \"version\": 1, "
                                "\"games\": [{\"system\": \"ws\", \"key\": \"00000000000000cd\", "
                                "\"name\": \"Only Here\", \"size\": 1}]}";
    write_file(path, changed);
    {
        learned_catalog again(path);
        EXPECT_EQ(again.warning(), "");
        EXPECT_EQ(again.size(), 3u);
        EXPECT_FALSE(again.find(SYSTEM_WONDERSWAN, 0xCD));
        EXPECT_EQ(again.find(SYSTEM_NEO_GEO_POCKET, 0xAC)->name,
                  "New \xef\xbf\xbd name \xef\xbf\xbd end");
    }
    EXPECT_EQ(read_file(path), changed);

    // A damaged database is set aside and rebuilt (its learned games are
    // lost with it), and what the file holds is read again.
    write_file(folder / "history.db", std::string(8192, '\x5a'));
    learned_catalog rebuilt(path);
    EXPECT_NE(
        rebuilt.warning().find("The history database " + (folder / "history.db") + " was damaged"),
        std::string::npos)
        << rebuilt.warning();
    EXPECT_EQ(rebuilt.size(), 1u);
    EXPECT_EQ(rebuilt.find(SYSTEM_WONDERSWAN, 0xCD)->name, "Only Here");
    EXPECT_EQ(read_file(path), changed);
}

// A write that fails half way (here: the file size limit) leaves the old
// catalog as it was, on disk and in memory, and no temporary file beside it.
TEST(learned_catalog, a_write_that_fails_half_way_leaves_the_old_file_and_no_temporary) {
    temp_folder folder;
    const std::string path = (folder / "learned-games.json");
    learned_catalog catalog(path);
    catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 1, "Kept"));
    const std::set<std::string> before = folder.names();

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 10;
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

    EXPECT_EQ(error, "Unable to write the learned game catalog " + (folder / "history.db") +
                         ": disk I/O error");
    EXPECT_EQ(folder.names(), before);
    EXPECT_FALSE(catalog.find(SYSTEM_NEO_GEO_POCKET, 2));
    EXPECT_EQ(catalog.find(SYSTEM_NEO_GEO_POCKET, 1)->name, "Kept");
    // Once it can be written again, it is.
    catalog.learn(game(SYSTEM_NEO_GEO_POCKET, 2, "Now"));
    EXPECT_EQ(learned_catalog(path).size(), 2u);
}

// A catalog file the user keeps elsewhere through a link is read through it;
// the link, the file and its permissions stay as they were.
TEST(learned_catalog, a_link_to_the_file_stays_and_the_file_keeps_its_permissions) {
    temp_folder folder;
    ASSERT_EQ(mkdir((folder / "elsewhere").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder / "data").c_str(), 0700), 0);
    const std::string target = (folder / "elsewhere/games.json");
    const std::string link = (folder / "data/learned-games.json");
    write_file(target, earlier_release_file());
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink("../elsewhere/games.json", link.c_str()), 0);

    learned_catalog(link).learn(game(SYSTEM_WONDERSWAN, 2, "Second"));
    struct stat info;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(target), earlier_release_file());
    EXPECT_EQ(learned_catalog(link).size(), 3u);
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
    learned_catalog other(folder / "other/learned-games.json");
    other.learn(game(SYSTEM_WONDERSWAN, *key, "Swan"));
    EXPECT_EQ(learning_game_catalog(nullptr, &other).identify_game(cart.get(), 0), nullptr);
}
