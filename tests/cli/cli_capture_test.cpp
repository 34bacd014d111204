// USB captures through the command-line program: --capture writes what
// Wireshark reads, --replay plays a capture back as the programmers, and a
// replay that goes another way stops at the transfer where it does.
#include "cli/cli_run.h"

#include "capture/capture_reader.h"
#include "support/capture_sessions.h"
#include "verify/dump_digest.h"

#include "support/tshark_fields.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Each bulk event of a capture as tshark prints its fields: endpoint, URB
// type, data length, data.
std::vector<std::string> tshark_rows(const std::string& path) {
    // The display filter keeps only bulk transfers, transfer type 3, and tshark prints each row's
    // fields separated by tabs.
    return tshark_lines(path, "-Y 'usb.transfer_type == 0x03' -T fields -e usb.endpoint_address "
                              "-e usb.urb_type -e usb.data_len -e usb.capdata");
}

// The same rows as this program's own reader reads them.
std::vector<std::string> our_rows(const std::string& path) {
    // Rows are formatted exactly as tshark prints these fields, so the two vectors compare row by
    // row. The endpoint is 0x followed by two hex digits, the URB type is in single quotes, and
    // the length and hex data follow, all separated by tabs.
    usb::capture_reader reader(path);
    std::vector<std::string> rows;
    usb::captured_event e;
    while (reader.next(e)) {
        if (e.event.transfer_type != usb::USBMON_BULK)
            continue;
        char endpoint[8];
        std::snprintf(endpoint, sizeof endpoint, "0x%02x", e.event.endpoint);
        rows.push_back(std::string(endpoint) + "\t'" + e.event.type + "'\t" +
                       std::to_string(e.data.size()) + "\t" + hex_of(e.data));
    }
    return rows;
}

// Records a simulated backup of device 1 and checks it against tshark's reading when tshark is
// installed. It then replays the capture, which must give the same 1 MiB file and the same output
// except for the file name.
TEST(cli_capture, a_recorded_backup_is_what_tshark_decodes_and_replays_to_the_same_file) {
    temp_folder dir;
    const cli_result recorded = run_cli({"--simulate", "--capture", dir / "backup.pcapng",
                                         "backup-rom", "--device", "1", dir / "game.ngp"});
    ASSERT_EQ(0, recorded.status) << recorded.err;
    const std::string backup = read_file(dir / "game.ngp");
    ASSERT_EQ(1048576u, backup.size());

    // tshark reads every transfer as this program wrote it; played back, the
    // transfers are exactly what the program sends for the backup, and give it.
    const std::vector<std::string> ours = our_rows(dir / "backup.pcapng");
    // More than 100 bulk rows shows that the backup's transfers were recorded, rather than an
    // empty capture.
    ASSERT_GT(ours.size(), 100u);
    if (have_tshark()) {
        const std::vector<std::string> decoded = tshark_rows(dir / "backup.pcapng");
        ASSERT_EQ(ours.size(), decoded.size());
        for (std::size_t i = 0; i < ours.size(); ++i)
            ASSERT_EQ(ours[i], decoded[i]) << "row " << i;
    } else {
        std::fprintf(stderr, "tshark is not installed (scripts/install-deps installs it): "
                             "the capture was not decoded by it\n");
    }

    const cli_result replayed = run_cli(
        {"--replay", dir / "backup.pcapng", "backup-rom", "--device", "1", dir / "again.ngp"});
    ASSERT_EQ(0, replayed.status) << replayed.err;
    EXPECT_TRUE(backup == read_file(dir / "again.ngp"));
    std::string told = recorded.out;
    // game.ngp is eight characters long. Its first mention in the recorded output becomes
    // again.ngp, so the two outputs can be compared whole.
    told.replace(told.find("game.ngp"), 8, "again.ngp");
    EXPECT_EQ(told, replayed.out);
}

// Replays each stored capture with the command for its operation. An .expected file starting with
// "backup of" holds the size and SHA-1 the backup must have. One reading "different" means exit
// status 1, and anything else means 0.
TEST(cli_capture, each_regression_capture_replays_to_its_recorded_result) {
    const std::map<capture_operation, std::string> commands = {
        {CAPTURE_BACKUP_GAME, "backup-rom"},    {CAPTURE_FLASH_GAME, "flash-rom"},
        {CAPTURE_VERIFY_GAME, "verify-rom"},    {CAPTURE_BACKUP_SAVE, "backup-save"},
        {CAPTURE_RESTORE_SAVE, "restore-save"}, {CAPTURE_VERIFY_SAVE, "verify-save"}};
    for (const capture_session& session : capture_sessions()) {
        SCOPED_TRACE(session.name);
        temp_folder dir;
        const std::string expected =
            read_file(std::string(TANDRO_CAPTURES_DIR) + "/" + session.name + ".expected");
        const std::string file = dir / "file";
        // Sessions with input have the file written first. The others leave it for the command to
        // create.
        if (session.input)
            write_file(file, session.input());
        std::vector<std::string> args = {
            "--replay", std::string(TANDRO_CAPTURES_DIR) + "/" + session.name + ".pcapng.gz",
            commands.at(session.operation), file, "--yes"};
        // A retail cartridge has no slots: its one game is the whole cartridge.
        if (session.slot >= 0 && session.programmer != "ngp-tandro") {
            // --slot counts from 1, so a recorded slot 0 is passed as --slot 1.
            args.push_back("--slot");
            args.push_back(std::to_string(session.slot + 1));
        }
        const cli_result r = run_cli(args);
        // rfind from position 0 can only match at the start, so this tests whether expected begins
        // with "backup of".
        if (expected.rfind("backup of ", 0) == 0) {
            ASSERT_EQ(0, r.status) << r.err;
            std::istringstream in(read_file(file));
            const dump_digest d = digest_stream(in);
            EXPECT_EQ(expected,
                      "backup of " + std::to_string(d.size) + " bytes, SHA-1 " + d.sha1 + "\n");
        } else {
            const int status = expected == "different\n" ? 1 : 0;
            EXPECT_EQ(status, r.status) << r.err;
        }
    }
}

// XOR with 0x5A always changes the byte, so the write carrying byte 100 differs from the
// recording. The replay must exit with status 2 and name the capture, the transfer, the bus, the
// device, the frame and the byte.
TEST(cli_capture, a_replay_that_goes_another_way_fails_naming_the_transfer) {
    // The recorded flash wrote other bytes: the first write that carries a
    // changed byte is where the replay stops, before anything is reported done.
    const capture_session* flash = nullptr;
    for (const capture_session& session : capture_sessions())
        if (session.name == "ngp-pellix-flash-rom")
            flash = &session;
    ASSERT_NE(nullptr, flash);
    temp_folder dir;
    std::string changed = flash->input();
    changed[100] = static_cast<char>(changed[100] ^ 0x5A);
    write_file(dir / "changed.ngp", changed);
    const cli_result r =
        run_cli({"--replay", std::string(TANDRO_CAPTURES_DIR) + "/ngp-pellix-flash-rom.pcapng.gz",
                 "flash-rom", dir / "changed.ngp", "--yes"});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find("ngp-pellix-flash-rom.pcapng.gz diverged at transfer "))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find(" of bus 1 device 2 (frame ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("differing first at byte ")) << r.err;
}

// The report lists its four files in the archive's order, which tar's listing confirms when tar is
// installed. Combining --replay with --capture is refused with status 2 before any capture file is
// made.
TEST(cli_capture, report_lists_what_it_wrote_and_refuses_to_record_a_replay) {
    temp_folder dir;
    const cli_result r =
        run_cli({"--simulate", "--capture", dir / "c.pcapng", "report", dir / "report.tar.gz"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("Problem report written to " + (dir / "report.tar.gz") +
                  ":\n  neotandro-report/log.txt\n  neotandro-report/versions.txt\n"
                  "  neotandro-report/programmers.txt\n  neotandro-report/capture.pcapng\n",
              r.out);
    if (std::system("tar --version >/dev/null 2>&1") == 0) {
        const std::string listing = dir / "listing";
        const std::string command =
            "tar -tzf '" + (dir / "report.tar.gz") + "' > '" + listing + "'";
        ASSERT_EQ(0, std::system(command.c_str()));
        EXPECT_EQ("neotandro-report/log.txt\nneotandro-report/versions.txt\n"
                  "neotandro-report/programmers.txt\nneotandro-report/capture.pcapng\n",
                  read_file(listing));
    }

    const cli_result both =
        run_cli({"--replay", dir / "c.pcapng", "--capture", dir / "d.pcapng", "list"});
    EXPECT_EQ(2, both.status);
    // find returning 0 means the message starts the error output.
    EXPECT_EQ(0u, both.err.find("neotandro-cli: --replay cannot be used with --capture"))
        << both.err;
    EXPECT_EQ(-1, file_size(dir / "d.pcapng"));
}

} // namespace
