// The problem report and the recording of a run's USB traffic.
#include "base/logged_file_name.h"
#include "base/program_info.h"
#include "capture/replay_device_manager.h"
#include "capture/usb_capture.h"
#include "capture/usb_descriptors.h"
#include "devices/device_claim.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"
#include "operations/operations_fixture.h"
#include "services/problem_report.h"
#include "services/program_services.h"
#include "support/report_archive.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// scrub_paths gets the program folder and the home directory as its second and third arguments. A
// path under the program folder keeps its tail, with the folder replaced by <program>. Any other
// path becomes <path>, including a relative one like roms/game.ngp and one that only climbs out of
// the program folder with "..". A folder that merely begins with the home text also becomes
// <path>. The bare home directory becomes "~". A path ends at a space, quote or trailing
// punctuation, so "my game.ngp" leaves " game.ngp" behind.
TEST(problem_report, scrub_paths_takes_every_file_path_and_the_home_directory_out_of_the_log) {
    const struct {
        const char* line;
        const char* scrubbed;
    } cases[] = {
        {"program start...", "program start..."},
        {"start-up failed: /opt/neotandro/ngpgames.db: Unable to open database",
         "start-up failed: <program>/ngpgames.db: Unable to open database"},
        {"could not save the screenshot to /home/ann/Pictures/shot.png",
         "could not save the screenshot to <path>"},
        {"reading '/media/ann/usb/my game.ngp' failed", "reading '<path> game.ngp' failed"},
        {"wrote roms/game.ngp.", "wrote <path>."},
        {"a home of its own: /home/annex/file", "a home of its own: <path>"},
        {"out of the program: /opt/neotandro/../secret", "out of the program: <path>"},
        {"(/home/ann)", "(~)"},
        {"two: /a/b,/c/d", "two: <path>,<path>"},
    };
    // The streamed input line names the failing case, since the expected text alone may not show
    // which one it was.
    for (const auto& c : cases)
        EXPECT_EQ(c.scrubbed, scrub_paths(c.line, "/opt/neotandro", "/home/ann")) << c.line;
}

// A file name in the log is delimited and escaped so that it reads back
// whole, whatever it holds, and stays on its line.
TEST(problem_report, a_logged_file_name_reads_back_whole_whatever_it_holds) {
    // Each path is paired with the exact text logged_file_name gives: the word file, a space, then
    // the name in double quotes. Backslashes, quotes, control bytes, the two Unicode format
    // characters and bytes that are not valid UTF-8 are escaped; valid non-ASCII letters pass
    // unchanged.
    const struct {
        std::string path;
        std::string logged;
    } cases[] = {
        {"/home/ann/roms/game (v1.0) \u00FC \u00F1 \u65E5\u672C 'q' $x.ngp",
         "file \"/home/ann/roms/game (v1.0) \u00FC \u00F1 \u65E5\u672C 'q' $x.ngp\""},
        {"say \"hi\" \\ there.ngp", "file \"say \\\"hi\\\" \\\\ there.ngp\""},
        {"two\nlines\tand\rtab\x01\x7F.ngp", "file \"two\\nlines\\tand\\rtab\\x01\\x7F.ngp\""},
        {"\u202Egpn.exe\u2028", "file \"\\u202Egpn.exe\\u2028\""},
        {"not utf-8 \xFF\xC3", "file \"not utf-8 \\xFF\\xC3\""},
        {"a\" file \"b.ngp", "file \"a\\\" file \\\"b.ngp\""},
        {"ends in \\", "file \"ends in \\\\\""},
        {"", "file \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        EXPECT_EQ(logged_file_name(c.path), c.logged);
        // The logged name is embedded after "saved " with more text and a second line behind it,
        // so the finder must stop at its own closing quote rather than run on.
        const std::string line = "saved " + c.logged + ", then more\nnext line";
        logged_file_name_at found;
        ASSERT_TRUE(find_logged_file_name(line, 0, &found));
        // begin is 6 because "saved " is six bytes, and end lies just past the closing quote, so
        // end minus begin equals the logged text's length.
        EXPECT_EQ(found.begin, 6u);
        EXPECT_EQ(found.end, 6 + c.logged.size());
        EXPECT_EQ(found.path, c.path);
        // Searching again from found.end finds nothing, which shows that ", then more" and the
        // next line hold no further name.
        EXPECT_FALSE(find_logged_file_name(line, found.end, &found));
    }
    // A name cut short by the end of its line ends there; "file" inside a
    // word opens nothing.
    logged_file_name_at found;
    // "profile" contains "file" inside a word, so nothing opens there; the name opens at the
    // standalone file at offset 12. The text file, space, quote, cut and the trailing backslash
    // take 10 bytes, so the name ends at 22, before the newline. The dangling backslash is
    // dropped, leaving the path "cut".
    ASSERT_TRUE(find_logged_file_name("profile \"x\" file \"cut\\\nnext", 0, &found));
    EXPECT_EQ(found.begin, 12u);
    EXPECT_EQ(found.end, 22u);
    EXPECT_EQ(found.path, "cut");

    // An error text that names a known file names it so, where it stands whole.
    EXPECT_EQ(text_naming_logged_files(
                  "cannot write the USB capture /tmp/my cap.pcapng: Permission denied",
                  {"/tmp/my", "/tmp/my cap.pcapng", ""}),
              "cannot write the USB capture file \"/tmp/my cap.pcapng\": Permission denied");
    // A one-letter name is matched only as a word of its own, so the c inside "capture" and
    // "could" is left alone.
    EXPECT_EQ(text_naming_logged_files("the USB capture c could not be written", {"c"}),
              "the USB capture file \"c\" could not be written");
}

// The emulated programmers, the program's files in program_folder and the
// learned list in dir.
services_options emulated_in(const temp_folder& dir, const std::string& program_folder) {
    services_options options;
    options.registry = REGISTRY_EMULATED;
    options.program_folder = program_folder;
    // The learned list lives in the test's own temporary folder, which each test makes fresh.
    options.learned_path = dir / "learned.json";
    return options;
}

// Points HOME at a test folder for its lifetime and puts the earlier value back on destruction.
// The report's scrubbing then sees the test folder as the home directory.
struct home_directory {
    std::string saved;
    // had tells an unset HOME from an empty one, so the destructor can unset HOME instead of
    // leaving it set to an empty value.
    bool had = false;
    explicit home_directory(const std::string& path) {
        if (const char* home = std::getenv("HOME")) {
            saved = home;
            had = true;
        }
        setenv("HOME", path.c_str(), 1);
    }
    ~home_directory() {
        if (had)
            setenv("HOME", saved.c_str(), 1);
        else
            unsetenv("HOME");
    }
};

TEST(problem_report, holds_the_log_versions_programmers_and_capture_and_nothing_of_the_user) {
    temp_folder dir;
    const std::string home = dir / "home-of-ann";
    const std::string program = dir / "program";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(program);
    // HOME must point at the test's home before the report is written, or the home paths in the
    // log would not be recognised as the home directory.
    home_directory as_ann(home);
    write_file(dir / "log.txt", "program start...\nstart-up failed: " + program +
                                    "/ngpgames.db: Unable to open database\nsaved " + home +
                                    "/roms/game.ngp\n");

    services_options options = emulated_in(dir, program);
    // Setting capture records this run's USB traffic into a file in the home folder, which the
    // report must copy without naming its path.
    options.capture = home + "/traffic.pcapng";
    program_services services(options);
    services.registry()->refresh_device_list();
    {
        device_claim claim(services.registry(), 0);
        ASSERT_TRUE(claim.held());
        claim.device()->open();
        claim.device()->firmware_version();
        claim.device()->close();
    }

    problem_report_options report;
    report.program_name = "neotandro-cli";
    report.versions.emplace_back("Qt", "5.15.8");
    report.log_path = dir / "log.txt";
    const std::string path = home + "/report.tar.gz";
    // The returned names are the archive's members in the order they were written.
    const std::vector<std::string> names = write_problem_report(path, services, report);

    const std::vector<std::string> expected = {
        "neotandro-report/log.txt", "neotandro-report/versions.txt",
        "neotandro-report/programmers.txt", "neotandro-report/capture.pcapng"};
    EXPECT_EQ(expected, names);
    const std::string tar = gunzip(path);
    const auto members = members_of(tar);
    ASSERT_EQ(4u, members.size());
    for (const std::string& name : expected)
        EXPECT_EQ(1u, members.count(name)) << name;
    // The search runs over the raw tar bytes, so neither a member's content nor its header may
    // carry the temporary folder or the home folder's name.
    EXPECT_EQ(std::string::npos, tar.find(dir.path)) << "no path of the user's in the archive";
    EXPECT_EQ(std::string::npos, tar.find("home-of-ann"));

    EXPECT_EQ("program start...\nstart-up failed: <program>/ngpgames.db: Unable to open "
              "database\nsaved <path>\n",
              members.at("neotandro-report/log.txt"));
    const std::string& versions = members.at("neotandro-report/versions.txt");
    // A find result of zero means a match at the start: the program name and version, then each
    // added version line, then libusb.
    EXPECT_EQ(0u, versions.find("neotandro-cli " + program_version() + "\nQt 5.15.8\nlibusb 1."));
    EXPECT_NE(std::string::npos, versions.find("\nkernel Linux "));
    const std::string& programmers = members.at("neotandro-report/programmers.txt");
    // All three emulated programmers are listed and none of them is counted as unusable.
    EXPECT_EQ(0u, programmers.find("Connected programmers: 3\n"));
    for (const char* text : {"device 0: Neo Geo USB Pellix", "USB ids: 0x20a0:0x4256",
                             "serial number: SIM-NGP-PX-0001", "firmware: 1.0",
                             "device 2: Wonderswan Pellix", "Programmers that cannot be used: 0"})
        EXPECT_NE(std::string::npos, programmers.find(text)) << text;
    // The capture member equals the file on disk byte for byte; more than 1000 bytes shows that
    // the claimed device's traffic was recorded.
    EXPECT_EQ(read_file(options.capture), members.at("neotandro-report/capture.pcapng"));
    EXPECT_GT(members.at("neotandro-report/capture.pcapng").size(), 1000u);
}

// The file names the program logged leave nothing of themselves in the
// report, whatever they hold: spaces, both quotes, accents and kana, a line
// break, a name that looks like the program's own path, the delimiter
// itself. A name in the program's own folder is kept as the program's.
TEST(problem_report, takes_out_logged_file_names_whole_whatever_they_hold) {
    temp_folder dir;
    const std::string home = dir / "home-of-ann";
    const std::string program = dir / "program";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(program);
    home_directory as_ann(home);

    const std::vector<std::string> names = {
        home + "/roms/game (v1.0) \u00FC \u00F1 \u65E5\u672C 'q' $x.ngp",
        home + "/say \"hi\" it's \\ here.ngp",
        "/media/stick/two\nlines\tand a tab.ngp",
        "<program>/ngpgames.db",
        home + "/a\" file \"b, 4 bytes.ngp",
    };
    // Every name is logged through logged_file_name, so the scrubber can find it whole even when
    // it holds quotes, a line break or the delimiter.
    std::string log = "\nT: program start...";
    for (const std::string& name : names)
        log += "\nT:   Backup ROM: programmer Neo Geo USB Pellix (firmware 1.0, serial S1), entire "
               "cartridge, " +
               logged_file_name(name) +
               ", 4194304 bytes read, completed, 0.14 s (2.31 s with "
               "the dialogs)";
    // This name lies in the program's folder, so it keeps its quoted form with the folder shown as
    // <program>.
    log += "\nT:   could not save the screenshot to " + logged_file_name(program + "/shot.png");
    // The error text goes through text_naming_logged_files so that the capture path, which holds a
    // space, is delimited and removed whole. Plain scrubbing would stop at the space and leave
    // "traffic.pcapng" behind.
    log += "\nT:   start-up failed: " +
           text_naming_logged_files("cannot write the USB capture " + home +
                                        "/my traffic.pcapng: Permission denied",
                                    {home + "/my traffic.pcapng"});
    log += "\nT: program end\n";
    write_file(dir / "log.txt", log);

    program_services services(emulated_in(dir, program));
    problem_report_options report;
    report.program_name = "neotandro";
    report.log_path = dir / "log.txt";
    write_problem_report(dir / "r.tar.gz", services, report);
    const std::string scrubbed =
        members_of(gunzip(dir / "r.tar.gz")).at("neotandro-report/log.txt");

    // Each backup line is expected to collapse to the same text, whatever name it held; even the
    // literal "<program>/ngpgames.db" becomes <path> because it is not under the real program
    // folder.
    const std::string each = "\nT:   Backup ROM: programmer Neo Geo USB Pellix (firmware 1.0, "
                             "serial S1), entire cartridge, file <path>, 4194304 bytes read, "
                             "completed, 0.14 s (2.31 s with the dialogs)";
    std::string expected = "\nT: program start...";
    for (std::size_t i = 0; i < names.size(); ++i)
        expected += each;
    expected += "\nT:   could not save the screenshot to file \"<program>/shot.png\""
                "\nT:   start-up failed: cannot write the USB capture file <path>: Permission "
                "denied\nT: program end\n";
    EXPECT_EQ(scrubbed, expected);
    // Checking fragments as well catches any piece of a name that escaped outside the expected
    // whole line.
    for (const char* part :
         {"home-of-ann", "game", "v1.0", "\u00FC", "\u65E5\u672C", "'q'", "$x", "hi", "it's",
          "here", "stick", "lines", "tab", "ngpgames", "b, 4", "traffic"})
        EXPECT_EQ(scrubbed.find(part), std::string::npos) << part;
}

// With no log file, the report still writes a log member holding a placeholder sentence. An
// existing file at the report path is replaced. A path whose folder does not exist makes the call
// throw, and the folder is not created.
TEST(problem_report, without_a_log_or_a_capture_says_so_and_fails_cleanly_where_it_cannot_write) {
    temp_folder dir;
    services_options options = emulated_in(dir, dir.path);
    program_services services(options);
    problem_report_options report;
    report.program_name = "neotandro";
    report.log_path = dir / "no-log.txt";

    write_file(dir / "r.tar.gz", "an older report");
    const auto names = write_problem_report(dir / "r.tar.gz", services, report);
    // Three members are written because no capture was configured, so the report has no
    // capture.pcapng.
    EXPECT_EQ(3u, names.size());
    EXPECT_EQ("(no log.txt in the folder the program was started from)\n",
              members_of(gunzip(dir / "r.tar.gz")).at("neotandro-report/log.txt"));

    EXPECT_THROW(write_problem_report(dir / "missing/r.tar.gz", services, report),
                 std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(program_services, a_recording_started_later_names_its_programmers_and_replays) {
    temp_folder dir;
    services_options options = emulated_in(dir, dir.path);
    program_services services(options);
    ASSERT_TRUE(services.can_record());
    device_manager& registry = *services.registry();
    registry.refresh_device_list();
    device_claim claim(&registry, 1);
    ASSERT_TRUE(claim.held());
    claim.device()->open();
    // This traffic happens before start_recording and so must be absent from the capture.
    claim.device()->firmware_version(); // before the recording: not in it

    // Something of the user's under the name is never replaced by a capture.
    write_file(dir / "game.ngp", "ROM");
    // start_recording refuses a path where a file already exists, leaves that file's content as it
    // was and leaves recording off.
    EXPECT_THROW(services.start_recording(dir / "game.ngp"), std::runtime_error);
    EXPECT_EQ("ROM", read_file(dir / "game.ngp"));
    EXPECT_FALSE(services.recording());

    services.start_recording(dir / "later.pcapng");
    EXPECT_TRUE(services.recording());
    // Only this test_for_cartridge call falls inside the recording, which is what makes the
    // capture's device show transfers.
    EXPECT_TRUE(claim.device()->test_for_cartridge());
    claim.device()->close();
    services.stop_recording();
    EXPECT_FALSE(services.recording());
    EXPECT_EQ(dir / "later.pcapng", services.capture_path());
    EXPECT_EQ("", services.flush_capture());

    const auto capture = usb::usb_capture::load(dir / "later.pcapng");
    const usb::captured_device* tandro = nullptr;
    // The last captured device with any transfers is taken; devices that were only enumerated have
    // none.
    for (const auto& d : capture->devices)
        if (!d.transfers.empty())
            tandro = &d;
    ASSERT_NE(nullptr, tandro);
    // The product id is the one the emulated link programmer reports, so the traffic came from the
    // device claimed as id 1.
    EXPECT_EQ(0x4178u, usb::read_device_descriptor(tandro->device_descriptor).product_id);
    EXPECT_EQ(3u, tandro->address) << "bus id 2 behind the root hub";

    // Played back, the capture is the programmer, with its strings.
    replay_device_manager replay(dir / "later.pcapng");
    bool found = false;
    // The played-back device is found by the serial number stored in the capture, which shows that
    // its string descriptors were recorded.
    for (unsigned int id : replay.get_connected_devices())
        if (replay.get_serial_number(id) == "SIM-NGP-TD-0001") {
            found = true;
            ASSERT_TRUE(replay.try_claim_device(id));
            tandro_device* device = replay.get_tandro_device(id);
            device->open();
            EXPECT_TRUE(device->test_for_cartridge());
            replay.release_device(id);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ("", replay.unfinished());
}

// In replay mode a capture that cannot be read makes construction throw. Asking to record a
// replayed capture also throws. Without a capture path the services cannot record and offer the
// single programmer that the capture holds.
TEST(program_services, a_replayed_capture_is_not_recorded_again) {
    temp_folder dir;
    services_options options;
    options.registry = REGISTRY_REPLAY;
    options.replay_capture = dir / "missing.pcapng";
    options.program_folder = dir.path;
    EXPECT_THROW(program_services{options}, std::runtime_error);

    options.replay_capture = TANDRO_CAPTURES_DIR "/ngp-tandro-backup-rom.pcapng.gz";
    options.capture = dir / "again.pcapng";
    EXPECT_THROW(program_services{options}, std::runtime_error);
    options.capture.clear();
    program_services services(options);
    EXPECT_FALSE(services.can_record());
    EXPECT_EQ(1u, services.registry()->get_connected_devices().size());
}

} // namespace
