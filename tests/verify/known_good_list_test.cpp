// The list of known good dumps as it is built beside the program.
#include "verify/known_good_list.h"

#include "catalogs/catalog_test_support.h"
#include "verify/dump_services.h"
#include "verify/verify_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// The list file is looked up by its FILE_NAME in the test program's folder, where the build puts
// it.
std::string built_list() {
    return test_program_folder() + "/" + known_good_list::FILE_NAME;
}

dump_digest digest_of(std::uint64_t size, std::uint32_t crc, const char* sha1) {
    dump_digest d;
    d.size = size;
    d.crc32 = crc;
    d.sha1 = sha1;
    return d;
}

} // namespace

// The per-list counts come from the built data, and count() with no argument is their sum: 10 +
// 119 + 124 + 104 = 357.
TEST(known_good_list, holds_every_usable_entry_of_the_four_lists) {
    known_good_list list(built_list());
    EXPECT_EQ(list.count("ngp"), 10u);
    EXPECT_EQ(list.count("ngpc"), 119u);
    EXPECT_EQ(list.count("wswan"), 124u);
    EXPECT_EQ(list.count("wscolor"), 104u);
    EXPECT_EQ(list.count(), 357u);
}

TEST(known_good_list, finds_a_dump_only_when_size_crc_and_sha1_all_agree) {
    known_good_list list(built_list());
    // The digest of one known entry; below, size, CRC and SHA-1 are each changed alone, and any
    // single change must make find fail.
    const dump_digest stars =
        digest_of(1048576, 0x4781ae84, "8ece00f21ae49ed4777a9c990b2782465ef95380");
    const std::optional<known_dump> found = list.find(stars);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Pocket Sports Series - Baseball Stars (Europe, Japan)");
    EXPECT_EQ(found->publisher, "SNK");
    EXPECT_EQ(found->year, "1998");
    EXPECT_EQ(found->serial, "NeoP00070");
    EXPECT_EQ(found->size, 1048576u);
    EXPECT_EQ(found->list, "ngp");
    EXPECT_EQ(found->system(), SYSTEM_NEO_GEO_POCKET);
    // The system filter matches only when the entry's system is the one asked for, so the same
    // digest is not found for SYSTEM_WONDERSWAN.
    EXPECT_TRUE(list.find(stars, SYSTEM_NEO_GEO_POCKET));
    EXPECT_FALSE(list.find(stars, SYSTEM_WONDERSWAN));

    dump_digest other = stars;
    other.crc32 ^= 1;
    EXPECT_FALSE(list.find(other));
    other = stars;
    other.size = 2097152;
    EXPECT_FALSE(list.find(other));
    other = stars;
    // Changes only the first hex digit of the SHA-1, keeping size and CRC equal.
    other.sha1[0] = '9';
    EXPECT_FALSE(list.find(other));
}

TEST(known_good_list, a_missing_or_foreign_file_is_refused) {
    EXPECT_THROW(known_good_list("/nonexistent/knowngood.db"), std::runtime_error);
    // A database whose table does not fit the list's layout is refused with the same exception as
    // a missing file.
    temp_catalog other("CREATE TABLE Games (GameName TEXT, Hash INTEGER);");
    EXPECT_THROW(known_good_list list(other.path), std::runtime_error);
}

TEST(dump_services, a_missing_list_or_a_damaged_catalog_is_a_warning_not_a_failure) {
    temp_folder folder;
    // The real folder holds the list, and a learned-catalog file that does not exist yet must not
    // produce a warning.
    dump_services present(running_program_folder(), folder / "learned.json");
    EXPECT_TRUE(present.known_dumps());
    EXPECT_TRUE(present.warnings().empty());

    {
        std::ofstream damaged(folder / "damaged.json");
        damaged << "{";
    }
    // A folder without the list and a learned file holding only "{" must still build the services;
    // the two problems come back as warnings in this order, list first, and no known-dump list is
    // available.
    dump_services absent(folder.path, folder / "damaged.json");
    EXPECT_FALSE(absent.known_dumps());
    const std::vector<std::string> warnings = absent.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("list of known good dumps"), std::string::npos);
    EXPECT_NE(warnings[1].find("damaged"), std::string::npos);
}
