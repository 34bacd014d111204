// The dump report as one compact JSON document, as the command line's --json
// prints it: members in the order of their names, numbers as integers, text
// escaped as JSON has it, and bytes that are not UTF-8 as U+FFFD.
#include "verify/dump_report.h"

#include <gtest/gtest.h>

namespace {

// A save verify whose comparison found 3 differing bytes; its first_file_offset 0x100 and
// first_address 0x200100 print as 256 and 2097408, the offset under the key first_offset.
dump_report save_verify_that_differs() {
    dump_report r;
    r.kind = DUMP_SAVE_VERIFY;
    r.digest.size = 32768;
    r.digest.crc32 = 0x1234abcd;
    r.digest.sha1 = "0123456789abcdef0123456789abcdef01234567";
    data_comparison d;
    d.equal = false;
    d.complete = true;
    d.differing_bytes = 3;
    d.first_file_offset = 0x100;
    d.first_address = 0x200100;
    r.difference = d;
    r.read_twice = true;
    return r;
}

// A game backup that matches the known-good list. The header's game_size 0x180000 (1572864 bytes)
// is what the text shows as 1536 KiB.
dump_report verified_game_backup() {
    dump_report r;
    r.kind = DUMP_GAME_BACKUP;
    r.digest.size = 0x400000;
    r.digest.crc32 = 0xdeadbeef;
    r.digest.sha1 = "0123456789abcdef0123456789abcdef01234567";
    r.list_available = true;
    known_dump m;
    // The name mixes a quote, a backslash, a slash, a tab, control byte 0x01, DEL, a valid UTF-8
    // sequence and two bytes that are not UTF-8, so every escaping rule is exercised.
    m.name = "Game \"Q\" \\ /\t\x01\x7f \xc3\xa9 \xff\xfe end";
    m.publisher = "Pub";
    m.year = "1999";
    m.serial = "NEOP0001";
    m.size = 0x200000;
    m.list = "ngpc";
    r.match = m;
    r.learned = true;
    r.header.verdict = HEADER_CHECKSUM_CORRECT;
    r.header.stored = 0xBEEF;
    r.header.computed = 0xBEEF;
    r.header.game_offset = 0x80000;
    r.header.game_size = 0x180000;
    return r;
}

// An unmatched game verify. Digest fields left at their defaults print as crc32 "00000000" and an
// empty sha1, and the flash_cartridge and several_slots flags bring in the matching reasons lines.
dump_report unknown_game_verify() {
    dump_report r;
    r.kind = DUMP_GAME_VERIFY;
    r.digest.size = 1;
    r.list_available = true;
    r.flash_cartridge = true;
    r.several_slots = true;
    r.learn_error = "Unable to write the learned game catalog /x/y";
    r.header.verdict = HEADER_FILLED;
    // The fill byte prints as the integer 255 and as 0xFF inside the header text.
    r.header.fill = 0xFF;
    // A comparison with only file_too_large set prints just that member, while the complete
    // comparison above prints all five.
    data_comparison d;
    d.equal = false;
    d.file_too_large = true;
    r.difference = d;
    return r;
}

} // namespace

TEST(dump_report, json_is_one_compact_document_with_its_members_in_name_order) {
    const std::string save =
        R"j({"crc32":"1234abcd","difference":{"complete":true,"differing_bytes":3,)j"
        R"j("file_too_large":false,"first_address":2097408,"first_offset":256},)j"
        R"j("kind":"save verify","read_twice":true,)j"
        R"j("sha1":"0123456789abcdef0123456789abcdef01234567","size":32768})j";
    // The known dump's name as JSON: escapes, DEL and UTF-8 as they are, and
    // one U+FFFD for each byte that is not UTF-8.
    const std::string name = R"j(Game \"Q\" \\ /\t\u0001)j"
                             "\x7f \xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd end";
    // The match makes checked and verified true and verdict_by "known-good list"; the message
    // repeats the escaped name followed by publisher and year.
    const std::string verified =
        R"j({"checked":true,"crc32":"deadbeef","header":{"check":"correct","computed":48879,)j"
        R"j("game_offset":524288,"game_size":1572864,"stored":48879,)j"
        R"j("text":"Header checksum: correct (over the game's 1536 KiB at the end of the dump)"},)j"
        R"j("kind":"game backup","known_dump":{"list":"ngpc","name":")j" +
        name +
        R"j(","publisher":"Pub","serial":"NEOP0001","size":2097152,"year":"1999"},)j"
        R"j("learned":true,"message":"Verified good dump: )j" +
        name +
        R"j( (Pub, 1999)","read_twice":false,"reasons":[],)j"
        R"j("sha1":"0123456789abcdef0123456789abcdef01234567","size":4194304,)j"
        R"j("verdict_by":"known-good list","verified":true})j";
    const std::string unknown =
        R"j({"checked":true,"crc32":"00000000","difference":{"file_too_large":true},)j"
        R"j("header":{"check":"filled","fill":255,)j"
        R"j("text":"Every byte is 0xFF: no game, or the cartridge did not make contact"},)j"
        R"j("kind":"game verify","learn_error":"Unable to write the learned game catalog /x/y",)j"
        R"j("learned":false,"message":"Known-good list: no entry for this file.",)j"
        R"j("read_twice":false,"reasons":["Likely reasons for a game of a flash cartridge:",)j"
        R"j("- homebrew, or a game that is not in the list;",)j"
        R"j("- a different revision of the game (another version, a translation or a patch);",)j"
        R"j("- several games in one dump (the entire cartridge rather than one slot)."],)j"
        R"j("sha1":"","size":1,"verdict_by":"neither","verified":false})j";
    // The strings are compared byte for byte, so member order, the lack of whitespace and every
    // escape must be exact.
    EXPECT_EQ(save_verify_that_differs().to_json(), save);
    EXPECT_EQ(verified_game_backup().to_json(), verified);
    EXPECT_EQ(unknown_game_verify().to_json(), unknown);
}
