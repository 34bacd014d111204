// The built neotandro-cli, run against the emulated programmers as a user
// would run it. With --simulate the registry holds, by device id:
//   0  Neo Geo USB Pellix: a flash cartridge of two 2 MiB chips (blank)
//   1  Neo Geo Tandro holding a retail cartridge (one 1 MiB chip)
//   2  Wonderswan Pellix: 8 slots of 16 MiB, games in slots 1 to 5

#include "cli/cli_run.h"

#include "sim/sim_ws_cartridge.h"
#include "sim/sim_ws_programmer.h"
#include "support/random_bytes.h"
#include "verify/dump_digest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

// Parses one command's output with Qt and fails the test, printing the text, on a parse error or a
// non-object document. In that case an empty object is returned, so later lookups give null values
// instead of crashing.
QJsonObject parse_json(const std::string& text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n"
                                                     << text;
    EXPECT_TRUE(doc.isObject());
    return doc.object();
}

// Copies raw bytes into a std::string so they compare directly with file contents read as strings.
std::string as_string(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The lines a backup or comparison prints after its first: size and checksums.
std::string checksum_lines(const std::string& bytes, const std::string& size) {
    // The expected checksums come from the same digest routine run over the expected bytes. The
    // size is passed in already formatted, because the commands print it with thousands separators
    // and, for whole KiB, a unit in parentheses.
    std::istringstream in(bytes);
    const dump_digest d = digest_stream(in);
    return "Size: " + size + "\nCRC32: " + d.crc32_text() + "\nSHA-1: " + d.sha1 + "\n";
}

// What one line of standard error must say, exactly once, with nothing else.
void expect_error_line(const cli_result& r, const std::string& message) {
    EXPECT_EQ(r.err, "neotandro-cli: " + message + "\n");
}

} // namespace

TEST(cli_program, help_version_and_usage_errors) {
    // --help and bare 'help' must print the same full manual to standard output with status 0;
    // only section headings and two entries are looked for.
    const cli_result help = run_cli({"--help"});
    EXPECT_EQ(help.status, 0);
    for (const char* part : {"NAME", "SYNOPSIS", "COMMANDS", "OPTIONS", "EXIT STATUS", "EXAMPLES",
                             "--simulate-state DIR", "backup-rom FILE"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
    EXPECT_EQ(run_cli({"help"}).out, help.out);

    // Per-command help works both as --help after the command and as 'help COMMAND', and it starts
    // with that command's usage line.
    const cli_result command_help = run_cli({"flash-rom", "--help"});
    EXPECT_EQ(command_help.status, 0);
    EXPECT_EQ(command_help.out.rfind("Usage: neotandro-cli flash-rom FILE", 0), 0u);
    EXPECT_EQ(run_cli({"help", "flash-rom"}).out, command_help.out);

    const cli_result version = run_cli({"--version"});
    EXPECT_EQ(version.status, 0);
    // rfind(prefix, 0) == 0 checks that the output starts with the prefix; the licence line is
    // searched for anywhere.
    EXPECT_EQ(version.out.rfind("neotandro-cli (NeoTandro) ", 0), 0u);
    EXPECT_NE(version.out.find("\nLicense GPL-3.0-or-later: GNU GPL version 3 or later"),
              std::string::npos);

    // Each usage error must exit with status 2, print nothing on standard output, and write one
    // standard-error line ending with a pointer to --help.
    const struct {
        std::vector<std::string> args;
        std::string message;
    } usage[] = {
        {{}, "no command given"},
        {{"erase"}, "unknown command 'erase'"},
        {{"backup-rom"}, "backup-rom: missing FILE operand"},
        {{"backup-rom", "a", "b"}, "backup-rom: unexpected argument 'b'"},
        {{"flash-rom", "--slot", "0", "x"},
         "invalid slot '0' for --slot (slots are numbered from 1)"},
        {{"info", "-d", "one"}, "invalid device id 'one' for -d (a number as 'list' shows it)"},
        {{"list", "--slot=1"}, "list: option '--slot' does not apply to this command"},
        {{"verify-rom", "--no-verify", "x"},
         "verify-rom: option '--no-verify' does not apply to this command"},
        {{"info", "--read-twice"}, "info: option '--read-twice' does not apply to this command"},
        {{"list", "--frobnicate"}, "unrecognized option '--frobnicate'"},
    };
    for (const auto& u : usage) {
        // None of these arguments include --simulate; each must fail while arguments are checked.
        const cli_result r = run_cli(u.args);
        EXPECT_EQ(r.status, 2) << u.message;
        expect_error_line(r, u.message + " (see 'neotandro-cli --help')");
        EXPECT_EQ(r.out, "");
    }
}

TEST(cli_program, list_shows_every_emulated_programmer_in_text_and_json) {
    // --simulate gives the three emulated programmers described at the top of the file. Rows are
    // matched as substrings, so the column padding is part of what is checked.
    const cli_result text = run_cli({"--simulate", "list"});
    EXPECT_EQ(text.status, 0);
    EXPECT_EQ(text.err, "");
    const std::string rows[] = {
        "0   Neo Geo USB Pellix  20a0:4256  SIM-NGP-PX-0001   1.0       built in",
        "1   Neo Geo Tandro      20a0:4178  SIM-NGP-TD-0001   1.0       inserted",
        "2   Wonderswan Pellix   20a0:4252  WSP000001",
    };
    for (const std::string& row : rows)
        EXPECT_NE(text.out.find(row), std::string::npos) << row << "\n" << text.out;

    // Options may come after the command as well as before it.
    const cli_result json = run_cli({"list", "--json", "--simulate"});
    EXPECT_EQ(json.status, 0);
    const QJsonObject doc = parse_json(json.out);
    const QJsonArray devices = doc["devices"].toArray();
    ASSERT_EQ(devices.size(), 3);
    const char* names[] = {"Neo Geo USB Pellix", "Neo Geo Tandro", "Wonderswan Pellix"};
    const int products[] = {0x4256, 0x4178, 0x4252};
    // Ids are given in registry order, 0 to 2. All three share vendor id 0x20A0, and each has a
    // cartridge present and a null error.
    for (int i = 0; i < 3; ++i) {
        const QJsonObject d = devices[i].toObject();
        EXPECT_EQ(d["id"].toInt(), i);
        EXPECT_EQ(d["name"].toString().toStdString(), names[i]);
        EXPECT_EQ(d["vendor_id"].toInt(), 0x20A0);
        EXPECT_EQ(d["product_id"].toInt(), products[i]);
        EXPECT_TRUE(d["firmware_version"].isString());
        EXPECT_TRUE(d["cartridge_present"].toBool());
        EXPECT_TRUE(d["error"].isNull());
    }
    EXPECT_EQ(devices[0].toObject()["serial_number"].toString(), "SIM-NGP-PX-0001");
    // Only device 1's integrated flag is checked; its text row says 'inserted' where device 0's
    // says 'built in'.
    EXPECT_FALSE(devices[1].toObject()["integrated"].toBool());
    EXPECT_TRUE(doc["unusable"].toArray().isEmpty());
    EXPECT_TRUE(doc["problem"].isNull());
}

TEST(cli_program, info_describes_each_cartridge_in_text_and_json) {
    // The WonderSwan flash cartridge: slots, footers, the shared save memory.
    const cli_result ws = run_cli({"--simulate", "info", "--device", "2", "--json"});
    ASSERT_EQ(ws.status, 0) << ws.err;
    const QJsonObject doc = parse_json(ws.out);
    EXPECT_EQ(doc["device"].toObject()["name"].toString(), "Wonderswan Pellix");
    const QJsonObject cart = doc["cartridge"].toObject();
    EXPECT_EQ(cart["system"].toString(), "WonderSwan");
    EXPECT_EQ(cart["type"].toString(), "pellix");
    EXPECT_EQ(cart["title"].toString(), "WonderSwan Pellix");
    EXPECT_EQ(cart["size"].toDouble(), 0x8000000);
    const QJsonArray chips = cart["chips"].toArray();
    ASSERT_EQ(chips.size(), 2);
    EXPECT_EQ(chips[0].toObject()["manufacturer_id"].toInt(), 0xC2);
    EXPECT_EQ(chips[0].toObject()["device_id"].toInt(), 0x7E);
    EXPECT_EQ(chips[0].toObject()["blocks"].toInt(), 1024);
    EXPECT_EQ(chips[1].toObject()["kind"].toString(), "sram");
    // The 4 MiB save memory is reported as shared by the slots, not given to each one.
    EXPECT_EQ(cart["save_memory"].toObject()["size"].toInt(), 0x400000);
    EXPECT_TRUE(cart["save_memory"].toObject()["shared_by_slots"].toBool());
    const QJsonArray slot_list = cart["slots"].toArray();
    ASSERT_EQ(slot_list.size(), 8);
    // Reported game sizes for slots 1 to 5, and 0 for the three erased slots. Each slot is 16 MiB
    // (0x1000000), and 8 slots of 16 MiB make up the 128 MiB cartridge.
    const int game_sizes[] = {0x400000, 0x100000, 0x80000, 0x1000000, 0x200000, 0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        const QJsonObject s = slot_list[i].toObject();
        EXPECT_EQ(s["slot"].toInt(), i + 1);
        EXPECT_EQ(s["size"].toInt(), 0x1000000);
        // Named as the window names them: the last three slots are erased.
        EXPECT_EQ(s["game"].toObject()["name"].toString(), i < 5 ? "Unknown" : "Empty") << i;
        EXPECT_FALSE(s["game"].toObject()["known"].toBool());
        EXPECT_EQ(s["game"].toObject()["size"].toInt(), game_sizes[i]) << i;
        EXPECT_TRUE(s["footer"].isObject());
    }
    // Only slot 1's footer field is checked, against the fixed value the emulated image carries.
    EXPECT_EQ(slot_list[0].toObject()["footer"].toObject()["rom_size"].toInt(), 6);

    // The Neo Geo Pocket flash cartridge: two slots, header titles, saves unknown.
    const cli_result ngp = run_cli({"--simulate", "info", "-d0", "--json"});
    ASSERT_EQ(ngp.status, 0) << ngp.err;
    const QJsonObject ngp_cart = parse_json(ngp.out)["cartridge"].toObject();
    EXPECT_EQ(ngp_cart["system"].toString(), "Neo Geo Pocket");
    EXPECT_EQ(ngp_cart["size"].toInt(), 0x400000);
    EXPECT_EQ(ngp_cart["chips"].toArray().size(), 2);
    EXPECT_EQ(ngp_cart["chips"].toArray()[1].toObject()["device_id"].toInt(), 0x2F);
    EXPECT_EQ(ngp_cart["slots"].toArray().size(), 2);
    EXPECT_EQ(ngp_cart["slots"].toArray()[1].toObject()["size"].toInt(), 0x200000);
    EXPECT_EQ(ngp_cart["save_memory"].toObject()["kind"].toString(), "unknown");

    // The retail cartridge, as text: one game and no slot_list. A game no
    // catalog knows is named by its header's title, as the window titles it.
    const cli_result retail = run_cli({"--simulate", "info", "--device=1"});
    // Text lines are matched as substrings. Lines that end in a newline also pin the end of the
    // value, so 'SIM GAME' cannot be followed by more text.
    ASSERT_EQ(retail.status, 0) << retail.err;
    for (const char* line :
         {"Programmer:   1  Neo Geo Tandro (20a0:4178, serial SIM-NGP-TD-0001, firmware 1.0)",
          "Cartridge:    SIM GAME\n", "System:       Neo Geo Pocket\n",
          "Type:         Official Cartridge\n", "Size:         1 MiB\n",
          "Flash chip 1  1 MiB    manufacturer 0x98, device 0x2c, 19 blocks\n",
          "Save memory:  19 blocks, 1 MiB", "Game:         SIM GAME\n", "Header title: SIM GAME\n"})
        EXPECT_NE(retail.out.find(line), std::string::npos) << line << "\n" << retail.out;
    // A cartridge holding one game prints no Slots section at all.
    EXPECT_EQ(retail.out.find("Slots:"), std::string::npos);
}

TEST(cli_program, backups_of_a_slot_and_of_the_whole_cartridge_have_their_sizes) {
    // dir / name gives a std::string path inside the scratch folder; it is concatenated with other
    // strings below.
    temp_folder dir;
    // WonderSwan slot 3 holds a 512 KiB game at the top of its 16 MiB slot.
    const cli_result slot =
        run_cli({"--simulate", "backup-rom", "-d", "2", "-s", "3", dir / "g.wsc"});
    ASSERT_EQ(slot.status, 0) << slot.err;
    const std::string game = as_string(sim_ws_multigame_image(2, sim_ws_slot_layout()));
    // Everything before the known-good line must be exactly the summary line and the checksum
    // lines; the list of likely reasons after it is checked separately.
    EXPECT_EQ(slot.out.substr(0, slot.out.find("Known-good list: no entry for this dump.\n")),
              "Backed up slot 3 to " + (dir / "g.wsc") + " (524288 bytes).\n" +
                  checksum_lines(game, "524,288 bytes (512 KiB)"))
        << slot.out;
    EXPECT_NE(slot.out.find("Likely reasons for a game of a flash cartridge:"), std::string::npos);
    EXPECT_EQ(slot.err, ""); // no terminal, no --progress: no progress
    EXPECT_EQ(read_file(dir / "g.wsc"), game);

    // The whole Neo Geo Pocket cartridge: both 2 MiB chips; one slot: one chip.
    const cli_result whole =
        run_cli({"--simulate", "backup-rom", "--device", "0", dir / "all.ngp", "--progress"});
    ASSERT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(file_size(dir / "all.ngp"), 0x400000);
    EXPECT_NE(whole.err.find("Backing up entire cartridge to file  ["), std::string::npos)
        << whole.err;
    EXPECT_NE(whole.err.find("100%  4 MiB / 4 MiB"), std::string::npos) << whole.err;
    // -q silences both streams. --slot=2 backs up only the second 2 MiB half of the cartridge.
    const cli_result second =
        run_cli({"--simulate", "backup-rom", "-q", "-d0", "--slot=2", dir / "s2.ngp"});
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out + second.err, "");
    EXPECT_EQ(file_size(dir / "s2.ngp"), 0x200000);
    // Only the three backups exist: no temporary or partial files remain in the folder.
    EXPECT_EQ(dir.names(), (std::set<std::string>{"all.ngp", "g.wsc", "s2.ngp"}));

    // Save data: the WonderSwan save memory, and a retail cartridge's unprotected blocks.
    ASSERT_EQ(run_cli({"--simulate", "backup-save", "-d2", dir / "s.wsf"}).status, 0);
    EXPECT_EQ(file_size(dir / "s.wsf"), 0x400000);
    // The retail save file is 8 + 19 * 8 + 0x100000 = 1,048,736 bytes by this arithmetic: 8 bytes,
    // then 8 for each of the cartridge's 19 blocks, then the 1 MiB of data. 1,048,736 is not a
    // whole number of KiB, so the size line below has no unit in parentheses.
    ASSERT_EQ(run_cli({"--simulate", "backup-save", "-d1", dir / "r.ngf"}).status, 0);
    EXPECT_EQ(file_size(dir / "r.ngf"), 8 + 19 * 8 + 0x100000);
    // verify-save against the file just written must report a match with status 0.
    const cli_result same = run_cli({"--simulate", "verify-save", "-d1", dir / "r.ngf"});
    EXPECT_EQ(same.status, 0) << same.err;
    EXPECT_EQ(same.out, "Cartridge and file match.\n" +
                            checksum_lines(read_file(dir / "r.ngf"), "1,048,736 bytes"));
}

TEST(cli_program, an_image_flashed_in_one_run_is_verified_in_the_next) {
    temp_folder dir;
    // The state folder keeps what the emulated cartridges hold from one run to the next;
    // --simulate-state is passed to every run that must see earlier writes.
    const std::string state = dir / "state";
    const std::string image = random_bytes(0x10000, 11);
    write_file(dir / "game.wsc", image);

    // Slot 6 is one of the erased slots. Without --no-verify, the flash reads the slot back and
    // prints the second line.
    const cli_result flash =
        run_cli({"--simulate-state", state, "flash-rom", "-d2", "-s6", dir / "game.wsc"});
    ASSERT_EQ(flash.status, 0) << flash.err;
    EXPECT_EQ(flash.out, "Flashed " + (dir / "game.wsc") +
                             " to slot 6 (65536 bytes).\nRead back and verified: the cartridge "
                             "holds the file.\n");

    // A separate run with the same state folder must find the flashed image in place.
    const cli_result match =
        run_cli({"--simulate-state", state, "verify-rom", "-d2", "-s6", dir / "game.wsc"});
    EXPECT_EQ(match.status, 0) << match.err;
    EXPECT_EQ(match.out.substr(0, match.out.find("Known-good list: no entry for this file.\n")),
              "Cartridge and file match.\n" + checksum_lines(image, "65,536 bytes (64 KiB)"));

    std::string changed = image;
    // One bit is flipped at offset 0x8000.
    changed[0x8000] = static_cast<char>(changed[0x8000] ^ 0x01);
    write_file(dir / "changed.wsc", changed);
    const cli_result differ =
        run_cli({"--simulate-state", state, "verify-rom", "-d2", "-s6", dir / "changed.wsc"});
    // A mismatch exits with status 1, not the 2 used for errors, and prints nothing on standard
    // error.
    EXPECT_EQ(differ.status, 1) << differ.err;
    EXPECT_EQ(differ.out.rfind("Cartridge data does not match the chosen file.\nSize: ", 0), 0u)
        << differ.out;
    EXPECT_EQ(differ.err, "");
    // Where: the file's offset, and the address in the 16 MiB slot whose top
    // holds the 64 KiB file; the whole file is compared to count.
    EXPECT_NE(differ.out.find("\nFirst difference: offset 0x008000 of the file (cartridge "
                              "address 0xFF8000); 1 byte differs\n"),
              std::string::npos)
        << differ.out;
    // A second flipped bit at the last byte, 0xFFFF, makes two differing bytes while the first
    // difference stays at 0x8000. Its address is 0x1000000 - 0x10000 + 0x8000 = 0xFF8000, because
    // the 64 KiB file sits at the top of the 16 MiB slot.
    changed[0xFFFF] = static_cast<char>(changed[0xFFFF] ^ 0x80);
    write_file(dir / "changed.wsc", changed);
    const cli_result counted = run_cli(
        {"--simulate-state", state, "verify-rom", "--json", "-d2", "-s6", dir / "changed.wsc"});
    EXPECT_EQ(counted.status, 1) << counted.err;
    const QJsonObject difference =
        parse_json(counted.out)["dump"].toObject()["difference"].toObject();
    EXPECT_EQ(difference["first_offset"].toInt(), 0x8000);
    EXPECT_EQ(difference["first_address"].toInt(), 0xFF8000);
    EXPECT_EQ(difference["differing_bytes"].toInt(), 2);
    EXPECT_TRUE(difference["complete"].toBool());
    // With -q a mismatch is reported by status 1 alone.
    const cli_result quiet =
        run_cli({"--simulate-state", state, "verify-rom", "-q", "-d2", "-s6", dir / "changed.wsc"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out + quiet.err, "");

    // A fresh emulation never saw the flash.
    EXPECT_EQ(run_cli({"--simulate", "verify-rom", "-d2", "-s6", dir / "game.wsc"}).status, 1);

    // The state holds what the cartridges hold (the games the WonderSwan
    // cartridge starts with, 23.5 MiB, and the flashed block), not 128 MiB.
    long long total = 0;
    // Sums the sizes of the files stored under the WonderSwan programmer's serial number. The
    // starting games are 4 + 1 + 0.5 + 16 + 2 = 23.5 MiB, which is 0x1780000, and the flash adds
    // 0x20000.
    for (const std::string& sub : temp_folder::list(state + "/WSP000001/flash"))
        total += file_size(state + "/WSP000001/flash/" + sub);
    EXPECT_EQ(total, 0x1780000 + 0x20000);
}

TEST(cli_program, missing_files_bad_devices_and_refusals_fail_with_one_line) {
    temp_folder dir;
    // Files for the size and content errors: one byte over 4 MiB, empty, and one byte over 16 MiB.
    write_file(dir / "big.ngp", std::string(0x400001, 'x'));
    write_file(dir / "empty.wsc", "");
    write_file(dir / "big.wsc", std::string(0x1000001, 'x'));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"verify-rom", "-d2", dir / "none.wsc"},
         dir / "none.wsc" + ": Unable to open file (No such file or directory)"},
        {{"flash-rom", "-d2", "-s6", dir / "empty.wsc"}, dir / "empty.wsc" + ": the file is empty"},
        {{"verify-rom", "-d2", dir.path}, dir.path + ": Unable to open file (Is a directory)"},
        {{"backup-rom", "-d2", dir / "no/such/dir/x.wsc"},
         dir / "no/such/dir/x.wsc" + ": Unable to open destination file"},
        {{"info", "--device", "7"}, "no programmer with device id 7 (connected: 0, 1, 2)"},
        {{"info"},
         "several programmers are connected (device ids 0, 1, 2); choose one with "
         "--device ID"},
        {{"backup-rom", "-d2", "-s9", dir / "x.wsc"},
         "slot 9 does not exist: the cartridge has 8 slots"},
        {{"backup-rom", "-d1", "-s1", dir / "x.ngp"},
         "this cartridge holds one game and has no slots; leave out --slot"},
        {{"flash-rom", "-d1", dir / "big.ngp"},
         "Unable to flash data to cartridge. Because of the cartridge type, this software is "
         "unable to overwrite the data stored on this cartridge."},
        {{"backup-save", "-d0", dir / "x.ngf"},
         "Unable to backup save game data. Because of the cartridge type, this software is unable "
         "to detect where the game save data is stored."},
        {{"flash-rom", "-d0", dir / "big.ngp"},
         dir / "big.ngp" + ": The selected file is too large to fit on this cartridge."},
        {{"flash-rom", "-d2", "-s1", dir / "big.wsc", "--yes"},
         "error during operation: File too "
         "large for destination"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--simulate");
        const cli_result r = run_cli(args);
        EXPECT_EQ(r.status, 2) << c.message;
        expect_error_line(r, c.message);
        EXPECT_EQ(r.out, "");
    }
    // No failing command left a file behind; only the three fixtures remain.
    EXPECT_EQ(dir.names(), (std::set<std::string>{"big.ngp", "big.wsc", "empty.wsc"}));
}

TEST(cli_program, questions_are_asked_on_a_terminal_answered_by_yes_and_refused_without_either) {
    temp_folder dir;
    const std::string state = dir / "state";
    const std::string image = random_bytes(0x10000, 5);
    write_file(dir / "small.ngp", image);
    // The question asked when a file, here 64 KiB, is smaller than the chosen 2 MiB slot.
    const std::string question =
        "Compatibility Warning: The selected file is smaller than the selected slot on this "
        "cartridge. There is a chance that the game will not work as expected due to hardware "
        "differences. Continue?";

    // No terminal, no --yes: refused before the cartridge is touched.
    const cli_result refused =
        run_cli({"--simulate-state", state, "flash-rom", "-d0", "-s1", dir / "small.ngp"});
    EXPECT_EQ(refused.status, 2);
    expect_error_line(refused,
                      "cannot ask without a terminal (pass --yes to answer yes): " + question);
    EXPECT_EQ(
        run_cli({"--simulate-state", state, "verify-rom", "-d0", "-s1", dir / "small.ngp"}).status,
        1);

    // On a terminal: "n" declines, nothing is written.
    {
        // Runs the program on a terminal. wait_for waits until the screen shows the text; the
        // prompt ends with ' [Y/n] '.
        cli_terminal_session terminal(
            {"--simulate-state", state, "flash-rom", "-d0", "-s1", dir / "small.ngp"});
        ASSERT_TRUE(terminal.wait_for(question + " [Y/n] ")) << terminal.screen;
        terminal.type("n\n");
        // Answering 'n' ends with status 2 and the message that nothing was written.
        EXPECT_EQ(terminal.wait(), 2);
        EXPECT_NE(terminal.screen.find("flash cancelled; nothing was written"), std::string::npos);
    }
    // "y" flashes, with the progress bar drawn on the terminal.
    {
        cli_terminal_session terminal(
            {"--simulate-state", state, "flash-rom", "-d0", "-s1", dir / "small.ngp"});
        ASSERT_TRUE(terminal.wait_for("[Y/n] ")) << terminal.screen;
        terminal.type("y\n");
        EXPECT_EQ(terminal.wait(), 0) << terminal.screen;
        // On a terminal the bar is redrawn in place, each frame starting with a carriage return.
        EXPECT_NE(terminal.screen.find("\rFlashing data from file to slot 1  ["), std::string::npos)
            << terminal.screen;
        EXPECT_NE(terminal.screen.find("100%  64 KiB / 64 KiB"), std::string::npos);
    }
    EXPECT_EQ(
        run_cli({"--simulate-state", state, "verify-rom", "-d0", "-s1", dir / "small.ngp"}).status,
        0);

    // --yes answers for a script, and says so.
    const cli_result yes =
        run_cli({"--simulate-state", state, "flash-rom", "--yes", "-d0", "-s2", dir / "small.ngp"});
    EXPECT_EQ(yes.status, 0) << yes.err;
    expect_error_line(yes, question + " yes (--yes)");
    EXPECT_EQ(
        run_cli({"--simulate-state", state, "verify-rom", "-d0", "-s2", dir / "small.ngp"}).status,
        0);
}

TEST(cli_program, ctrl_c_stops_a_long_transfer_and_leaves_nothing_behind) {
    temp_folder dir;
    const std::string target = dir / "sub";
    // A subfolder holding only an older backup, so anything an interrupted backup leaves behind
    // shows up in its listing.
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    write_file(target + "/whole.wsc", "an older backup");

    // The whole 128 MiB WonderSwan flash.
    cli_process backup({"--simulate", "backup-rom", "--progress", "-d2", target + "/whole.wsc"});
    // One 60-second deadline is shared by all three interrupts below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Sends SIGINT once the phase text appears. Status 130 is 128 + 2, the usual status for a
    // program ended by SIGINT.
    backup.signal_when("Creating cartridge backup", SIGINT, deadline);
    const cli_result stopped = backup.wait();
    EXPECT_EQ(stopped.status, 130) << stopped.err;
    EXPECT_NE(stopped.err.find("neotandro-cli: interrupted; nothing was written to " + target +
                               "/whole.wsc\n"),
              std::string::npos)
        << stopped.err;
    // The older backup keeps its content, and no partial or temporary file is left beside it.
    EXPECT_EQ(temp_folder::list(target), std::set<std::string>{"whole.wsc"});
    EXPECT_EQ(read_file(target + "/whole.wsc"), "an older backup");

    // A flash cut short warns that the cartridge may be unplayable.
    write_file(dir / "whole.ngp", random_bytes(0x400000, 3));
    // A 4 MiB random image over the whole Neo Geo Pocket flash cartridge, interrupted while it is
    // being written.
    cli_process flash({"--simulate", "flash-rom", "--progress", "-d0", dir / "whole.ngp"});
    flash.signal_when("Flashing data from file to entire cartridge", SIGINT, deadline);
    const cli_result aborted = flash.wait();
    EXPECT_EQ(aborted.status, 130) << aborted.err;
    EXPECT_NE(aborted.err.find("neotandro-cli: Operation aborted: cartridge may be in an "
                               "unplayable state.\nneotandro-cli: interrupted\n"),
              std::string::npos)
        << aborted.err;
    EXPECT_EQ(aborted.out, "");

    // Stopped in the read-back, the write itself is whole: no such warning.
    // (A whole WonderSwan slot: its read-back takes long enough to be caught.)
    write_file(dir / "slot.wsc", random_bytes(0x1000000, 4));
    // A 16 MiB image in WonderSwan slot 6, interrupted only once the read-back phase has started.
    cli_process reading({"--simulate", "flash-rom", "--progress", "-d2", "-s6", dir / "slot.wsc"});
    reading.signal_when("Verifying the data written to the cartridge", SIGINT, deadline);
    const cli_result unverified = reading.wait();
    EXPECT_EQ(unverified.status, 130) << unverified.err;
    EXPECT_NE(unverified.err.find("neotandro-cli: interrupted; the file was written whole, but "
                                  "not verified\n"),
              std::string::npos)
        << unverified.err;
    // The warning about an unplayable cartridge must not appear once the write has finished.
    EXPECT_EQ(unverified.err.find("Operation aborted"), std::string::npos) << unverified.err;
}

namespace {

// Sets an environment variable for the programs a test starts, and puts the
// old value back afterwards.
class scoped_env {
public:
    // Saves the current value, if there is one, and then sets the new one. Only the pointer to the
    // name is kept, so the string it points to must outlive the object. Copying is deleted so the
    // old value is put back only once.
    scoped_env(const char* name, const std::string& value) : name(name) {
        if (const char* old = std::getenv(name))
            previous = old;
        had = std::getenv(name) != nullptr;
        setenv(name, value.c_str(), 1);
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;
    // Puts back the saved value, or removes the variable if it was not set before.
    ~scoped_env() {
        if (had)
            setenv(name, previous.c_str(), 1);
        else
            unsetenv(name);
    }

private:
    const char* name;
    std::string previous;
    bool had = false;
};

// Returns everything before the last '/'. A path with no slash comes back whole, because rfind
// gives npos and substr(0, npos) takes the whole string.
std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// A copy of the program in `folder`, with the game catalogs beside it and a
// list of known dumps that knows one Neo Geo Pocket Color dump.
std::string program_knowing(const std::string& folder, const std::string& dump,
                            const std::string& name) {
    // Copies the built program and both game catalogs into the folder, then creates knowngood.db
    // there with one Dumps row: the given name, the dump's size, CRC32 and SHA-1, and system ngpc.
    // The result of mkdir is ignored, so a folder that already exists is reused.
    mkdir(folder.c_str(), 0755);
    const std::string built = folder_of(NEOTANDRO_CLI_PROGRAM);
    const std::string program = folder + "/neotandro-cli";
    write_file(program, read_file(NEOTANDRO_CLI_PROGRAM));
    chmod(program.c_str(), 0755);
    for (const char* catalog : {"/ngpgames.db", "/wsgames.db"})
        write_file(folder + catalog, read_file(built + catalog));
    std::istringstream in(dump);
    const dump_digest d = digest_stream(in);
    // Serial and Entry are NULL; Size is the dump's length in bytes.
    const std::string sql =
        "CREATE TABLE Dumps (Name TEXT NOT NULL, Publisher TEXT, Year TEXT, Serial TEXT, Size "
        "INTEGER NOT NULL, Crc32 TEXT NOT NULL, Sha1 TEXT NOT NULL, System TEXT NOT NULL, Entry "
        "TEXT); INSERT INTO Dumps VALUES ('" +
        name + "', 'Known Soft', '2001', NULL, " + std::to_string(d.size) + ", '" + d.crc32_text() +
        "', '" + d.sha1 + "', 'ngpc', NULL);";
    sqlite3* db = nullptr;
    const std::string list = folder + "/knowngood.db";
    // EXPECT is used here because gtest's ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(sqlite3_open(list.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    return program;
}

// Follows info --json output down to the game object of slot 1; a missing key along the way gives
// an empty object.
QJsonObject first_slot_game(const cli_result& info) {
    return parse_json(info.out)["cartridge"]
        .toObject()["slots"]
        .toArray()[0]
        .toObject()["game"]
        .toObject();
}

} // namespace

TEST(cli_program, a_verified_backup_teaches_the_catalog_and_writes_are_read_back) {
    temp_folder dir;
    // Sends the history database into the test folder, where it is found below at
    // data/neotandro/history.db.
    const scoped_env data("XDG_DATA_HOME", dir / "data");
    const std::string image = random_bytes(0x10000, 5);
    const std::string program = program_knowing(dir / "program", image, "Homebrew Hero");
    const std::string state = dir / "state";
    write_file(dir / "game.ngp", image);
    // Every run uses the shared state folder and the copy of the program whose known-good list
    // holds the image.
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"--simulate-state", state});
        return run_cli(args, program);
    };

    // With --no-verify the read-back is skipped, and so is the second output line.
    const cli_result unchecked =
        run({"flash-rom", "-d0", "-s1", "--yes", "--no-verify", dir / "game.ngp"});
    ASSERT_EQ(unchecked.status, 0) << unchecked.err;
    EXPECT_EQ(unchecked.out, "Flashed " + (dir / "game.ngp") + " to slot 1 (65536 bytes).\n");
    const cli_result flash = run({"flash-rom", "-d0", "-s1", "--yes", dir / "game.ngp"});
    ASSERT_EQ(flash.status, 0) << flash.err;
    EXPECT_EQ(flash.out, "Flashed " + (dir / "game.ngp") +
                             " to slot 1 (65536 bytes).\nRead back and verified: the cartridge "
                             "holds the file.\n");
    // Before any backup, the slot's game is not known, even though its first bytes are the listed
    // dump.
    EXPECT_FALSE(first_slot_game(run({"info", "-d0", "--json"}))["known"].toBool());

    // The slot holds the game and the erased rest of its 2 MiB: its first
    // 64 KiB are the known dump, and the game is learned.
    // (--quiet keeps the progress and warnings off, not the document asked for.)
    const cli_result backup =
        run({"backup-rom", "-d0", "-s1", "--json", "--quiet", dir / "slot.ngp"});
    // The backup reads the whole 2 MiB slot and writes nothing to the cartridge. The dump
    // checksums must equal those of the file written, which is the whole 2 MiB slot.
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(backup.err, "");
    const QJsonObject done = parse_json(backup.out);
    EXPECT_EQ(done["command"].toString(), "backup-rom");
    EXPECT_EQ(done["result"].toString(), "backed up");
    EXPECT_EQ(done["slot"].toInt(), 1);
    EXPECT_EQ(done["size"].toInt(), 0x200000);
    EXPECT_EQ(done["bytes_read"].toInt(), 0x200000);
    EXPECT_EQ(done["bytes_written"].toInt(), 0);
    EXPECT_TRUE(done["transfer_seconds"].isDouble());
    EXPECT_GT(done["transfer_seconds"].toDouble(), 0.0);
    const QJsonObject dump = done["dump"].toObject();
    std::istringstream file(read_file(dir / "slot.ngp"));
    const dump_digest written = digest_stream(file);
    EXPECT_EQ(dump["crc32"].toString().toStdString(), written.crc32_text());
    EXPECT_EQ(dump["sha1"].toString().toStdString(), written.sha1);
    EXPECT_TRUE(dump["verified"].toBool());
    EXPECT_EQ(dump["message"].toString(), "Verified good dump: Homebrew Hero (Known Soft, 2001)");
    EXPECT_TRUE(dump["learned"].toBool());

    // The next run names the slot's game at once.
    const QJsonObject named = first_slot_game(run({"info", "-d0", "--json"}));
    EXPECT_TRUE(named["known"].toBool());
    EXPECT_EQ(named["name"].toString(), "Homebrew Hero");
    EXPECT_NE(run({"info", "-d0"}).out.find("  Slot 1  2 MiB    Homebrew Hero\n"),
              std::string::npos);

    // A changed byte: a difference, and a file that is no known dump.
    std::string changed = image;
    // One flipped bit at 0x100: the file now differs from the slot and matches no known-good
    // entry.
    changed[0x100] = static_cast<char>(changed[0x100] ^ 0x10);
    write_file(dir / "changed.ngp", changed);
    const cli_result differ = run({"verify-rom", "-d0", "-s1", dir / "changed.ngp"});
    EXPECT_EQ(differ.status, 1) << differ.err;
    EXPECT_NE(
        differ.out.find("Known-good list: no entry for this file.\nLikely reasons for a game of a "
                        "flash cartridge:\n"),
        std::string::npos)
        << differ.out;

    // A damaged history database (which holds the learned catalog) is set
    // aside with a warning; nothing stops.
    const std::string catalog = dir / "data/neotandro/history.db";
    // Replaces the history database with text that is not a database.
    write_file(catalog, "{ not a catalog");
    const cli_result info = run({"info", "-d0", "--json"});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.err.find("neotandro-cli: warning: "), std::string::npos) << info.err;
    EXPECT_FALSE(first_slot_game(info)["known"].toBool());
    bool set_aside = false;
    // Some file in the data folder must have '.damaged' in its name.
    for (const std::string& name : temp_folder::list(dir / "data/neotandro"))
        set_aside = set_aside || name.find(".damaged") != std::string::npos;
    EXPECT_TRUE(set_aside);
}

// --read-twice: the emulated contacts are clean, so the backup is the game,
// read twice; the report says so, with what the game's header says and
// which check gave the verdict, in text and JSON.
TEST(cli_program, read_twice_backs_up_and_verifies_and_the_report_names_its_checks) {
    temp_folder dir;
    // The game in WonderSwan slot 3, which is index 2 of the emulated layout.
    const std::string game = as_string(sim_ws_multigame_image(2, sim_ws_slot_layout()));
    const cli_result backup =
        run_cli({"--simulate", "backup-rom", "--read-twice", "-d2", "-s3", dir / "g.wsc"});
    ASSERT_EQ(backup.status, 0) << backup.err;
    EXPECT_EQ(read_file(dir / "g.wsc"), game);
    // The text report gives the read-twice summary, the header checksum result and which check
    // decided the verdict.
    for (const char* line : {"\nRead twice: every block was read until two reads agreed.\n",
                             "\nHeader checksum: correct\n", "\nVerdict by: the header checksum\n"})
        EXPECT_NE(backup.out.find(line), std::string::npos) << line << backup.out;

    const cli_result verify = run_cli(
        {"--simulate", "verify-rom", "--read-twice", "--json", "-d2", "-s3", dir / "g.wsc"});
    EXPECT_EQ(verify.status, 0) << verify.err;
    const QJsonObject dump = parse_json(verify.out)["dump"].toObject();
    EXPECT_TRUE(dump["read_twice"].toBool());
    EXPECT_EQ(dump["verdict_by"].toString(), "header checksum");
    EXPECT_EQ(dump["header"].toObject()["check"].toString(), "correct");
    // A matching verify leaves no difference member in the dump object.
    EXPECT_FALSE(dump.contains("difference"));

    // The retail Neo Geo Pocket game opens with its licence text.
    const cli_result retail = run_cli({"--simulate", "backup-rom", "-d1", dir / "r.ngp"});
    ASSERT_EQ(retail.status, 0) << retail.err;
    EXPECT_NE(retail.out.find("\nHeader: the Neo Geo Pocket licence text is present\n"),
              std::string::npos)
        << retail.out;
    EXPECT_NE(retail.out.find("\nVerdict by: neither the known-good list nor a header "
                              "checksum\n"),
              std::string::npos);
}
