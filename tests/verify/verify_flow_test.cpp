// Trustworthy dumps end to end on the emulated programmers: backups reported
// against the list of known dumps, the catalog they teach, and the read-back
// after writing.
#include "cartridges/cartridge_comparison.h"
#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"
#include "cartridges/ws_sim_fixture.h"
#include "catalogs/game_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "support/random_bytes.h"
#include "verify/dump_report.h"
#include "verify/learned_catalog.h"
#include "verify/verify_fixture.h"
#include "verify/write_verification.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace {

// Compares whole lines exactly, so an expected line fails if the report adds, drops or rewords any
// part of it.
bool has_line(const dump_report& r, const std::string& line) {
    const std::vector<std::string> lines = r.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Only the block erase time is set, to 5 ms, so that tests which flash whole chips stay quick.
sim_timing quick_erase() {
    sim_timing t;
    t.ngp_block_erase_ns = 5000000;
    return t;
}

// A Neo Geo Pocket programmer with its cartridge, and the host's side.
struct ngp_rig {
    // The programmer pointer is taken before release() hands ownership to the device, so the test
    // can still reach the emulated chips. init runs before the first cartridge is built by
    // reinsert.
    explicit ngp_rig(std::unique_ptr<sim_ngp_cartridge> chips) {
        auto made = sim_make_ngp_tandro(std::move(chips));
        programmer = made.get();
        device = std::make_unique<ngp_tandro_device>(made.release());
        device->init();
        reinsert();
    }
    // A new cartridge object, as after the cartridge was inserted again.
    void reinsert() { cart.reset(static_cast<ngp_cartridge*>(device->build_cartridge())); }
    sim_flash_chip& chip(unsigned int i) { return *programmer->chip(i); }
    // Copies the chip's full size from offset 0 into a string; this is the content a backup of
    // that chip is expected to produce.
    std::string contents(unsigned int i) {
        std::string out(chip(i).size(), '\0');
        chip(i).peek_run(0, reinterpret_cast<unsigned char*>(&out[0]), chip(i).size());
        return out;
    }
    // Places the bytes at offset 0 of chip i; the tests call reinsert before using cart again.
    void load(unsigned int i, const std::string& bytes) {
        chip(i).load(0, reinterpret_cast<const unsigned char*>(bytes.data()),
                     static_cast<std::uint32_t>(bytes.size()));
    }

    // Not owned here: the device owns the programmer after the constructor released it.
    sim_ngp_programmer* programmer = nullptr;
    std::unique_ptr<ngp_tandro_device> device;
    // Replaced by each reinsert; holds what device->build_cartridge() returned.
    std::unique_ptr<ngp_cartridge> cart;
};

// Backs up a slot through a digesting stream and reports it.
dump_report backup(cartridge& cart, int slot, const known_good_list* list, learned_catalog* learned,
                   std::string* file_bytes = nullptr) {
    // The digesting stream hashes the bytes as they pass into the string stream, so the report's
    // digest comes from the backup itself. A slot of -1 is the whole cartridge, as these tests use
    // it.
    std::ostringstream file;
    digesting_ostream out(file);
    cart.backup_cartridge_game_data(out, slot, nullptr);
    // Flushing first makes sure every byte has reached file before good() and the running digest
    // are checked.
    out.flush();
    EXPECT_TRUE(out.good());
    if (file_bytes)
        *file_bytes = file.str();
    // The running digest must equal a fresh hash of the bytes written, or the report would
    // describe other data than the file holds.
    EXPECT_EQ(out.digest(), digest_of(file.str()));
    return report_game_backup(cart, slot, out, list, learned);
}

// An empty string stands for no game identified; the tests use it to show that nothing is known
// yet for that cartridge and slot.
std::string name_of(game_catalog& catalog, cartridge& cart, int slot) {
    std::unique_ptr<game_descriptor> game(catalog.identify_game(&cart, slot));
    return game ? game->name : "";
}

// Records the progress phases and the start reports.
struct phase_watcher : task_controller {
    // Calls the base after recording, so the controller's own progress and task status still work
    // for the tests that read them.
    void on_task_start(int n) override {
        starts.push_back(n);
        task_controller::on_task_start(n);
    }
    write_phase_listener listener() {
        // Captures this, so the listener must not be used after the watcher is gone.
        return [this](write_phase p) { phases.push_back(p); };
    }
    std::vector<int> starts;
    std::vector<write_phase> phases;
};

} // namespace

TEST(verify_flow, a_retail_backup_equal_to_a_known_dump_is_verified_and_teaches_the_catalog) {
    temp_folder folder;
    ngp_rig rig(sim_make_ngp_retail_cartridge(sim_ngp_game_header(), 0xAB));
    const std::string game = rig.contents(0);
    auto list_file =
        known_dumps_file({{"Test Game", "Test Soft", "1999", "ngpc", digest_of(game)}});
    known_good_list list(list_file->path);
    // The path lives outside the inner block, so a new catalog object made from it below stands
    // for a restart of the program.
    const std::string learned_path = folder / "learned-games.json";
    {
        learned_catalog learned(learned_path);
        learning_game_catalog names(nullptr, &learned);
        // Before any backup the learning catalog knows no name for this cartridge.
        EXPECT_EQ(name_of(names, *rig.cart, -1), "");

        std::string file;
        // The backup is of the whole retail cartridge, slot -1, with both the list and the learned
        // catalog given.
        const dump_report r = backup(*rig.cart, -1, &list, &learned, &file);
        EXPECT_EQ(file, game);
        EXPECT_TRUE(r.verified());
        EXPECT_EQ(r.verdict(), "Verified good dump: Test Game (Test Soft, 1999)");
        // 524,288 bytes is 0x80000, the whole of chip 0; the report prints it with thousands
        // separators and in KiB.
        EXPECT_TRUE(has_line(r, "Size: 524,288 bytes (512 KiB)"));
        EXPECT_TRUE(has_line(r, "CRC32: " + digest_of(game).crc32_text()));
        EXPECT_TRUE(has_line(r, "SHA-1: " + digest_of(game).sha1));
        EXPECT_TRUE(r.learned);
        EXPECT_TRUE(r.reasons().empty());
        EXPECT_NE(r.to_json().find("\"verified\":true"), std::string::npos);
        // The name learned from the whole-cartridge backup is also found when slot 0 is asked.
        EXPECT_EQ(name_of(names, *rig.cart, 0), "Test Game");
    }
    // After a restart the cartridge, inserted again, is named at once.
    learned_catalog restarted(learned_path);
    learning_game_catalog names(nullptr, &restarted);
    rig.reinsert();
    EXPECT_EQ(name_of(names, *rig.cart, -1), "Test Game");

    // One changed byte: no longer the known dump, and nothing more is learned.
    rig.chip(0).poke(0x1234, static_cast<unsigned char>(game[0x1234] ^ 0x01));
    rig.reinsert();
    const dump_report changed = backup(*rig.cart, -1, &list, &restarted);
    EXPECT_FALSE(changed.verified());
    EXPECT_FALSE(changed.learned);
    // With the learned catalog given but no list match, the report says so and learns nothing.
    EXPECT_EQ(changed.verdict(), "Known-good list: no entry for this dump.");
    ASSERT_EQ(changed.reasons().size(), 1u);
    // A retail cartridge gets a single reason, about the contacts.
    EXPECT_NE(changed.reasons()[0].find("clean the cartridge's contacts"), std::string::npos);
    // Without a list the user is told that nothing was checked.
    const dump_report unchecked = backup(*rig.cart, -1, nullptr, nullptr);
    EXPECT_FALSE(unchecked.list_available);
    EXPECT_NE(unchecked.verdict().find("not available"), std::string::npos);
}

TEST(verify_flow, a_flash_slot_names_a_game_smaller_than_the_slot_and_explains_a_mismatch) {
    temp_folder folder;
    ngp_rig rig(sim_make_ngp_flash_cartridge(0xAB, 2));
    sim_ngp_game_header header;
    header.game_id = 0x4242;
    const auto h = header.bytes();
    std::string game = random_bytes(0x40000, 11); // 256 KiB in a 512 KiB slot
    // The emulated header overwrites the first bytes of the random image, so the game's bytes
    // begin with it.
    std::copy(h.begin(), h.end(), game.begin());
    rig.load(1, game);
    rig.reinsert();
    auto list_file =
        known_dumps_file({{"Small Game", "Homebrew Team", "2001", "ngpc", digest_of(game)}});
    known_good_list list(list_file->path);
    learned_catalog learned(folder / "learned-games.json");

    const dump_report r = backup(*rig.cart, 1, &list, &learned);
    EXPECT_TRUE(r.verified());
    // The dump covers the whole slot, 0x80000 bytes, yet it matches the 0x40000-byte list entry
    // through its leading part; the next line explains the unused rest.
    EXPECT_EQ(r.digest.size, 0x80000u);
    EXPECT_EQ(r.verdict(), "Verified good dump: Small Game (Homebrew Team, 2001)");
    EXPECT_TRUE(has_line(r, "The game fills the first 262,144 bytes (256 KiB) of the dump; the "
                            "rest is unused space of its slot."));
    ASSERT_TRUE(r.learned);
    learning_game_catalog names(nullptr, &learned);
    EXPECT_EQ(name_of(names, *rig.cart, 1), "Small Game");
    // Slot 0 stays unnamed: the name was learned for slot 1 only.
    EXPECT_EQ(name_of(names, *rig.cart, 0), "");
    std::unique_ptr<game_descriptor> named(names.identify_game(rig.cart.get(), 1));
    // The learned descriptor carries the game's size, 0x40000, not the slot's.
    EXPECT_EQ(named->num_bytes, 0x40000u);

    // The whole flash cartridge holds several slots: verified or not, it
    // teaches nothing under one slot's key.
    rig.chip(1).poke(0x100, static_cast<unsigned char>(game[0x100] ^ 0x80));
    rig.reinsert();
    const dump_report changed = backup(*rig.cart, 1, &list, nullptr);
    EXPECT_FALSE(changed.verified());
    const std::vector<std::string> reasons = changed.reasons();
    // One heading line and three reasons specific to a slot of a flash cartridge.
    ASSERT_EQ(reasons.size(), 4u);
    EXPECT_EQ(reasons[0], "Likely reasons for a slot of a flash cartridge:");
    EXPECT_NE(reasons[1].find("homebrew"), std::string::npos);
    EXPECT_NE(reasons[2].find("slot larger than itself"), std::string::npos);
    EXPECT_NE(reasons[3].find("different revision"), std::string::npos);

    // The whole cartridge of two slots, and a file of the game's own size:
    // neither holds a slot's unused part, and neither is told it does.
    const dump_report whole = backup(*rig.cart, -1, &list, nullptr);
    std::string other_game = game;
    // A game-sized file, 256 KiB, differing in one byte from the listed game; it is passed with
    // equal set to false.
    other_game[0x200] = static_cast<char>(other_game[0x200] ^ 0x01);
    std::istringstream game_sized(other_game);
    const dump_report compared =
        report_game_verify(*rig.cart, 1, game_sized, false, &list, nullptr);
    for (const dump_report* r : {&whole, &compared}) {
        EXPECT_FALSE(r->verified());
        const std::vector<std::string> why = r->reasons();
        ASSERT_FALSE(why.empty());
        // Both reports use the heading for a game, not for a slot, since neither holds a slot's
        // unused part.
        EXPECT_EQ(why[0], "Likely reasons for a game of a flash cartridge:");
        for (const std::string& reason : why)
            EXPECT_EQ(reason.find("unused part"), std::string::npos) << reason;
        // Only the whole cartridge holds several games.
        EXPECT_EQ(why.back().find("several games") != std::string::npos, r == &whole);
    }
}

TEST(verify_flow, a_wonderswan_slot_backup_is_verified_and_named_next_time) {
    temp_folder folder;
    ws_rig rig(ws_blank_programmer(ws_layout(4, 20), 2000000));
    sim_ws_footer footer;
    footer.developer_id = 0x81; // a negative key
    footer.rom_size = 0x02;     // 512 KiB
    const std::vector<unsigned char> game = sim_ws_game_image(0x80000, footer, 5);
    // Loads the image into slot 2, then builds a new cartridge object for the backups below.
    rig.chips->load_game(2, game);
    rig.cart.reset(static_cast<ws_cartridge*>(rig.device->build_cartridge()));
    auto list_file =
        known_dumps_file({{"Swan Game", "Bandit", "2000", "wscolor", digest_of(game)}});
    known_good_list list(list_file->path);
    learned_catalog learned(folder / "learned-games.json");

    const dump_report r = backup(*rig.cart, 2, &list, &learned);
    EXPECT_EQ(r.verdict(), "Verified good dump: Swan Game (Bandit, 2000)");
    // A WonderSwan slot backup is marked as coming from a flash cartridge.
    EXPECT_TRUE(r.flash_cartridge);
    EXPECT_TRUE(r.learned);
    // A new catalog object on the same file stands for a restart.
    learned_catalog restarted(folder / "learned-games.json");
    learning_game_catalog names(nullptr, &restarted);
    EXPECT_EQ(name_of(names, *rig.cart, 2), "Swan Game");
    // Slot 1 stays unnamed: only slot 2 was learned.
    EXPECT_EQ(name_of(names, *rig.cart, 1), "");
    // A list of the other console does not verify it.
    auto ngp_list_file =
        known_dumps_file({{"Swan Game", "Bandit", "2000", "ngpc", digest_of(game)}});
    known_good_list ngp_list(ngp_list_file->path);
    // Null learned catalog, so this failed check cannot add anything either.
    EXPECT_FALSE(backup(*rig.cart, 2, &ngp_list, nullptr).verified());
}

TEST(verify_flow, a_comparison_reports_the_file_and_learns_only_when_equal) {
    temp_folder folder;
    ngp_rig rig(sim_make_ngp_retail_cartridge(sim_ngp_game_header(), 0xAB));
    const std::string game = rig.contents(0);
    auto list_file = known_dumps_file({{"Test Game", "Test Soft", "1999", "ngp", digest_of(game)}});
    known_good_list list(list_file->path);
    learned_catalog learned(folder / "learned-games.json");

    std::string other = game;
    // Flipping bit 5 of byte 10 makes the file differ from the cartridge.
    other[10] ^= 0x20;
    std::istringstream different(other);
    const bool different_equal = rig.cart->compare_cartridge_game_data(different, -1, nullptr);
    EXPECT_FALSE(different_equal);
    // The comparison result is passed in, and the report digests the file itself; with false,
    // nothing is learned.
    const dump_report mismatch =
        report_game_verify(*rig.cart, -1, different, different_equal, &list, &learned);
    EXPECT_EQ(mismatch.kind, DUMP_GAME_VERIFY);
    EXPECT_EQ(mismatch.digest, digest_of(other));
    // After a comparison the verdict speaks of a file rather than of a dump.
    EXPECT_EQ(mismatch.verdict(), "Known-good list: no entry for this file.");

    std::istringstream same(game);
    const bool equal = rig.cart->compare_cartridge_game_data(same, -1, nullptr);
    EXPECT_TRUE(equal);
    const dump_report r = report_game_verify(*rig.cart, -1, same, equal, &list, &learned);
    EXPECT_TRUE(r.verified());
    EXPECT_TRUE(r.learned);
    // Only the equal file was learned, so the catalog holds a single entry.
    EXPECT_EQ(learned.size(), 1u);
}

// The dump's own header is checked in every game report, and the report
// says which check gave its verdict: the list of known dumps (naming the
// game), the WonderSwan header checksum, or neither.
TEST(verify_flow, game_reports_check_the_header_and_name_what_gave_the_verdict) {
    ws_rig ws(ws_blank_programmer(ws_layout(4, 20), 2000000));
    sim_ws_footer footer;
    footer.rom_size = 0x02; // 512 KiB in a 1 MiB slot
    const std::vector<unsigned char> game = sim_ws_game_image(0x80000, footer, 5);
    ws.chips->load_game(2, game);
    ws.cart.reset(static_cast<ws_cartridge*>(ws.device->build_cartridge()));
    auto list_file =
        known_dumps_file({{"Swan Game", "Bandit", "2000", "wscolor", digest_of(game)}});
    known_good_list list(list_file->path);

    // No list: a correct WonderSwan header checksum decides the verdict.
    const dump_report unknown = backup(*ws.cart, 2, nullptr, nullptr);
    EXPECT_EQ(unknown.header.verdict, HEADER_CHECKSUM_CORRECT);
    EXPECT_EQ(unknown.basis(), VERDICT_BY_HEADER_CHECKSUM);
    EXPECT_TRUE(has_line(unknown, "Header checksum: correct"));
    EXPECT_TRUE(has_line(unknown, "Verdict by: the header checksum"));
    EXPECT_NE(unknown.to_json().find("\"verdict_by\":\"header checksum\""), std::string::npos);
    EXPECT_NE(unknown.to_json().find("\"check\":\"correct\""), std::string::npos);

    // With a matching list, the list decides, and the checksum is still shown.
    const dump_report known = backup(*ws.cart, 2, &list, nullptr);
    EXPECT_EQ(known.basis(), VERDICT_BY_KNOWN_DUMPS);
    EXPECT_TRUE(has_line(known, "Header checksum: correct"));
    EXPECT_TRUE(has_line(known, "Verdict by: the known-good list (Swan Game (Bandit, 2000))"));

    // A damaged byte: the checksum says so, and gives the verdict.
    ws.chips->flash().poke(2 * 0x100000 + 0x80000 + 0x4321,
                           static_cast<unsigned char>(game[0x4321] ^ 0x04));
    // The poke above addresses the flash as a whole: slot 2 starts at 2 × 0x100000, the 512 KiB
    // game sits 0x80000 into its 1 MiB slot, so game byte 0x4321 is at 0x284321.
    const dump_report damaged = backup(*ws.cart, 2, &list, nullptr);
    EXPECT_FALSE(damaged.verified());
    // The list no longer matches and the checksum is wrong; the checksum gives the verdict.
    EXPECT_EQ(damaged.basis(), VERDICT_BY_HEADER_CHECKSUM);
    EXPECT_TRUE(has_line(damaged, "Header checksum: wrong (the dump or the game is damaged)"));
    EXPECT_NE(damaged.summary().find("Header checksum: wrong"), std::string::npos);
    EXPECT_NE(damaged.summary().find("Verdict by: the header checksum"), std::string::npos);
    // An erased slot.
    const dump_report blank = backup(*ws.cart, 0, &list, nullptr);
    EXPECT_TRUE(has_line(blank, "Empty (erased)"));
    EXPECT_EQ(blank.basis(), VERDICT_BY_NEITHER);

    // The emulated retail Neo Geo Pocket game opens with the licence text;
    // a whole flash cartridge of two slots holds no one header.
    ngp_rig retail(sim_make_ngp_retail_cartridge(sim_ngp_game_header(), 0xAB));
    // A header with the licence text is reported, but it has no checksum, so neither check
    // decides.
    const dump_report licensed = backup(*retail.cart, -1, nullptr, nullptr);
    EXPECT_TRUE(has_line(licensed, "Header: the Neo Geo Pocket licence text is present"));
    EXPECT_TRUE(
        has_line(licensed, "Verdict by: neither the known-good list nor a header checksum"));
    // A whole flash cartridge of two slots holds no single header to check.
    ngp_rig flash(sim_make_ngp_flash_cartridge(0xAB, 2));
    EXPECT_TRUE(has_line(backup(*flash.cart, -1, nullptr, nullptr),
                         "Header: not checked (the dump holds several slots)"));
    // Slot 1 of that flash cartridge was never loaded, so it reads as erased.
    EXPECT_TRUE(has_line(backup(*flash.cart, 1, nullptr, nullptr), "Empty (erased)"));
}

// A comparison read to the end tells where the file first differs and by how
// many bytes, in the report's lines, its summary and its JSON.
TEST(verify_flow, a_verify_report_says_where_the_file_differs) {
    ngp_rig retail(sim_make_ngp_retail_cartridge(sim_ngp_game_header(), 0xAB));
    std::string game = retail.contents(0);
    // The later byte is changed first; the report still names the lowest offset, 0x0A.
    game[0x3000] ^= 0x01;
    game[0x0A] ^= 0x01;
    std::istringstream ngp_file(game);
    // compare_game_data_in_full reads the file to the end and returns a data_comparison; the
    // report takes that in place of a bool.
    const data_comparison ngp = compare_game_data_in_full(*retail.cart, ngp_file, -1, nullptr);
    const dump_report ngp_report =
        report_game_verify(*retail.cart, -1, ngp_file, ngp, nullptr, nullptr);
    EXPECT_TRUE(
        has_line(ngp_report, "First difference: offset 0x00000A of the file; 2 bytes differ"));
    EXPECT_NE(ngp_report.summary().find("offset 0x00000A"), std::string::npos);
    // For a whole retail cartridge the file offset and the cartridge address are both 10; two
    // bytes differ in all.
    EXPECT_NE(ngp_report.to_json().find("\"difference\":{\"complete\":true,\"differing_bytes\":2,"
                                        "\"file_too_large\":false,\"first_address\":10,"
                                        "\"first_offset\":10}"),
              std::string::npos)
        << ngp_report.to_json();

    // A WonderSwan file smaller than its slot lies at the slot's top: the
    // cartridge address is another number.
    ws_rig ws(ws_blank_programmer(ws_layout(4, 20), 2000000));
    // The file is the last 0x1000 bytes of the 1 MiB slot; lying at the slot's top, file offset
    // 0x20 is cartridge address 0x100000 − 0x1000 + 0x20 = 0xFF020.
    std::string file = ws_text(ws.chips->slot_contents(1)).substr(0x100000 - 0x1000);
    file[0x20] ^= 0x10;
    std::istringstream ws_file(file);
    const data_comparison wsd = compare_game_data_in_full(*ws.cart, ws_file, 1, nullptr);
    const dump_report ws_report = report_game_verify(*ws.cart, 1, ws_file, wsd, nullptr, nullptr);
    EXPECT_TRUE(has_line(ws_report, "First difference: offset 0x000020 of the file (cartridge "
                                    "address 0x0FF020); 1 byte differs"));

    // Save files too; and an equal comparison adds nothing.
    std::ostringstream save;
    ws.cart->backup_cartridge_save_data(save, 0, nullptr);
    // The first 0x8000 bytes of the save backup, with the last of them flipped at 0x7FFF.
    std::string changed = save.str().substr(0, 0x8000);
    changed[0x7FFF] ^= 0x01;
    std::istringstream save_file(changed);
    const data_comparison saved = compare_save_data_in_full(*ws.cart, save_file, 0, nullptr);
    EXPECT_TRUE(has_line(report_save_verify(save_file, saved),
                         "First difference: offset 0x007FFF of the file; 1 byte differs"));
    std::istringstream same(save.str());
    const data_comparison equal = compare_save_data_in_full(*ws.cart, same, 0, nullptr);
    // An equal comparison adds no difference line; three lines remain, as many as a save backup
    // report gives.
    EXPECT_EQ(report_save_verify(same, equal).lines().size(), 3u);
}

TEST(verify_flow, save_reports_carry_size_and_checksums_only) {
    ngp_rig rig(sim_make_ngp_flash_cartridge(0xAB, 1));
    std::ostringstream file;
    digesting_ostream out(file);
    rig.cart->backup_cartridge_save_data(out, 0, nullptr);
    out.flush();
    const dump_report r = report_save_backup(out);
    EXPECT_EQ(r.digest, digest_of(file.str()));
    // Save reports give no verdict; they hold only the size and the two checksums.
    EXPECT_EQ(r.verdict(), "");
    EXPECT_EQ(r.lines().size(), 3u);
    std::istringstream in(file.str());
    // Without a comparison, report_save_verify digests the file alone, and this equals the
    // backup's digest.
    EXPECT_EQ(report_save_verify(in).digest, r.digest);
}

TEST(verify_flow, a_flash_onto_a_bit_that_will_not_program_fails_its_verification) {
    struct case_ {
        int slot;
        unsigned int chip;
        std::uint32_t stuck_at;
        std::size_t file_size;
        const char* text;
    };
    // Each case sets a slot, the chip with the stuck bit, its offset in that chip, the file size
    // and the address the error must name.
    const case_ cases[] = {
        {0, 0, 0x12345, 100000, "Verification after writing failed at 0x012345"},
        {1, 1, 0x00200, 4096, "Verification after writing failed at 0x000200"},
        // The whole cartridge counts chip 1 from the end of chip 0.
        {-1, 1, 0x00100, 0x80000 + 4096, "Verification after writing failed at 0x080100"},
    };
    for (const case_& c : cases) {
        ngp_rig rig(sim_make_ngp_cartridge(
            {sim_ngp_chip_spec{0xAB, 0x98, 0x85, {}}, sim_ngp_chip_spec{0xAB, 0x98, 0x85, {}}},
            quick_erase()));
        std::string file = random_bytes(c.file_size, 3);
        // The stuck byte's offset in the file: for the whole cartridge chip 1 starts at 0x80000,
        // so the third case puts it at 0x80100, the address in its error.
        const std::size_t at = (c.slot == -1 ? 0x80000 : 0) + c.stuck_at;
        file[at] = 0x00; // every bit must be programmed
        // Mask 0x10 keeps bit 4 from programming; the file wants it cleared at this byte, so the
        // read-back differs.
        rig.chip(c.chip).set_stuck_bits(c.stuck_at, 0x10);

        std::istringstream in(file);
        phase_watcher progress;
        EXPECT_EQ(error_of([&] {
                      restore_game_data_verified(*rig.cart, in, c.slot, &progress, true,
                                                 progress.listener());
                  }),
                  c.text);
        // Writing runs to the end before verifying starts; each phase is started once.
        EXPECT_EQ(progress.phases,
                  (std::vector<write_phase>{WRITE_PHASE_WRITING, WRITE_PHASE_VERIFYING}));
        // Both phases start with the file size as their amount of work.
        EXPECT_EQ(progress.starts,
                  (std::vector<int>{static_cast<int>(c.file_size), static_cast<int>(c.file_size)}));
        EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
        // After the failure the device is no longer open.
        EXPECT_FALSE(rig.device->is_open());

        // Without verification the same flash passes as the cartridge would
        // have it; on a sound chip it passes verified.
        std::istringstream again(file);
        // With verification off the same stuck bit goes unnoticed and the restore completes.
        EXPECT_NO_THROW(restore_game_data_verified(*rig.cart, again, c.slot, nullptr, false));
        // Mask 0 clears the stuck bit, so the chip is sound again.
        rig.chip(c.chip).set_stuck_bits(c.stuck_at, 0);
        std::istringstream sound(file);
        task_controller done;
        EXPECT_NO_THROW(restore_game_data_verified(*rig.cart, sound, c.slot, &done, true));
        EXPECT_EQ(done.get_task_status(), TASK_COMPLETED);
        // Progress of a verified restore ends at the file size.
        EXPECT_EQ(done.get_task_work_progress(), static_cast<int>(c.file_size));
    }
}

TEST(verify_flow, a_wonderswan_flash_names_the_bus_address_of_the_bad_bit) {
    ws_rig rig(ws_blank_programmer(ws_layout(4, 20), 2000000));
    std::string file = random_bytes(0x40000, 9); // 256 KiB at the top of a 1 MiB slot
    file[0x100] = 0x00;
    // Slot 2 starts at 2 × 0x100000; a 256 KiB file at the top of a 1 MiB slot starts 0xC0000 into
    // it, so file byte 0x100 is slot address 0xC0100, the number in the error.
    rig.chips->flash().set_stuck_bits(2 * 0x100000 + 0xC0000 + 0x100, 0x01);
    std::istringstream in(file);
    phase_watcher progress;
    EXPECT_EQ(error_of([&] {
                  restore_game_data_verified(*rig.cart, in, 2, &progress, true,
                                             progress.listener());
              }),
              "Verification after writing failed at 0x0C0100");
    // Both the writing and the verifying phases were reported before the failure.
    EXPECT_EQ(progress.phases.size(), 2u);
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
    EXPECT_FALSE(rig.device->is_open());
}

TEST(verify_flow, a_restored_save_is_read_back) {
    // Neo Geo Pocket: one unprotected 32 KiB block holds the save.
    ngp_rig rig(sim_make_ngp_cartridge(
        {sim_ngp_chip_spec{0xAB, 0x98, 0x85, {0, 1, 2, 3, 4, 5, 6, 8, 9, 10}}}, quick_erase()));
    // 16 header bytes come before the 32 KiB of save data, so data byte 0x10 is at file offset 16
    // + 0x10.
    std::string save = std::string("\x53\x00\x01\x00\x10\x80\x00\x00", 8) +
                       std::string("\x00\x00\x27\x00\x00\x80\x00\x00", 8) + random_bytes(0x8000, 4);
    save[16 + 0x10] = 0x00;
    // The stuck bit at chip offset 0x70010 leaves that zeroed byte unprogrammed; the error names
    // the chip offset.
    rig.chip(0).set_stuck_bits(0x70010, 0x80);
    std::istringstream in(save);
    EXPECT_EQ(error_of([&] { restore_save_data_verified(*rig.cart, in, 0, nullptr, true); }),
              "Verification after writing failed at 0x070010");
    rig.chip(0).set_stuck_bits(0x70010, 0);
    std::istringstream sound(save);
    EXPECT_NO_THROW(restore_save_data_verified(*rig.cart, sound, 0, nullptr, true));

    // WonderSwan: the save memory changed behind the restore's back.
    ws_rig swan(ws_blank_programmer(ws_layout(4, 20), 2000000));
    const std::string sram = random_bytes(0x8000, 6);
    std::istringstream sram_file(sram);
    // This restore verifies and succeeds; only the poke afterwards changes the save memory.
    restore_save_data_verified(*swan.cart, sram_file, 0, nullptr, true);
    swan.chips->sram().poke(0x1234, static_cast<unsigned char>(sram[0x1234] ^ 0xFF));
    // 0xFF inverts every bit of byte 0x1234; the check is given the same stream the restore read,
    // and the error names that byte's offset.
    EXPECT_EQ(error_of([&] { verify_written_save_data(*swan.cart, sram_file, 0, nullptr); }),
              "Verification after writing failed at 0x001234");
}
