#include "app/log_stamp.h"
#include "capture/capture_reader.h"
#include "capture/usb_capture.h"
#include "capture/usb_descriptors.h"

#include "support/file_contents.h"
#include "support/tshark_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Starts the built program in `dir` with `argument` and returns its exit
// status (-1 if it did not exit normally). On the offscreen platform, or with
// no display at all when `display` is false; with `out`, standard output goes
// to that file.
int run_program(const std::string& dir, std::vector<const char*> arguments, bool display = true,
                const std::string& out = std::string()) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        if (display) {
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        } else {
            for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
                unsetenv(name);
        }
        if (!out.empty() && !freopen(out.c_str(), "w", stdout))
            _exit(126);
        arguments.insert(arguments.begin(), NEOTANDRO_PROGRAM);
        arguments.push_back(nullptr);
        execv(NEOTANDRO_PROGRAM, const_cast<char* const*>(arguments.data()));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int run_program(const std::string& dir, const char* argument, bool display = true,
                const std::string& out = std::string()) {
    return run_program(dir, std::vector<const char*>{argument}, display, out);
}

} // namespace

TEST(program, two_runs_write_their_entries_to_the_working_directory_separated_by_a_blank_line) {
    char pattern[] = "/tmp/program_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;

    ASSERT_EQ(run_program(dir, "--quit-after-start"), 0);
    const std::string one_run = "\nT: program start...\nT: program end\n";
    const std::string first = read_file(dir + "/log.txt");
    EXPECT_EQ(without_log_stamps(first), one_run);

    ASSERT_EQ(run_program(dir, "--quit-after-start"), 0);
    const std::string both = read_file(dir + "/log.txt");
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_EQ(without_log_stamps(both), one_run + one_run);

    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// --help and --version answer without a display, before anything is set up:
// no log is written.
TEST(program, help_and_version_need_no_display_and_write_no_log) {
    char pattern[] = "/tmp/program_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const struct {
        const char* argument;
        std::vector<std::string> says;
    } cases[] = {
        {"--version",
         {"neotandro (NeoTandro) ", "License GPL-3.0-or-later: GNU GPL version 3 or later",
          "NO WARRANTY"}},
        {"-V", {"neotandro (NeoTandro) "}},
        {"--help",
         {"Usage: neotandro ", "--simulate", "--quit-after-start", "--screenshot FILE", "--version",
          "log.txt", "ngpgames.db"}},
        {"-h", {"Usage: neotandro "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const std::string out = dir + "/out.txt";
        ASSERT_EQ(run_program(dir, c.argument, false, out), 0);
        const std::string text = read_file(out);
        for (const std::string& part : c.says)
            EXPECT_NE(text.find(part), std::string::npos) << part << " in:\n" << text;
        EXPECT_EQ(text.rfind(c.says[0], 0), 0u) << text;
    }
    EXPECT_NE(access((dir + "/log.txt").c_str(), F_OK), 0);

    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// SIGINT and SIGTERM end a started program in order: its window closes, its
// services stop and "program end" closes its log, with status 0.
TEST(program, sigint_and_sigterm_end_the_program_in_order) {
    for (const int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        char pattern[] = "/tmp/program_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        const std::string dir = pattern;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            execl(NEOTANDRO_PROGRAM, NEOTANDRO_PROGRAM, "--simulate", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The signal comes once the program has begun its start.
        const auto started = std::chrono::steady_clock::now();
        while (read_file(dir + "/log.txt").find("program start...") == std::string::npos &&
               std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(kill(pid, signal_number), 0);
        // A program that does not end is killed after two minutes, and fails.
        std::mutex lock;
        std::condition_variable ended;
        bool done = false, killed = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> guard(lock);
            if (!ended.wait_for(guard, std::chrono::minutes(2), [&] { return done; })) {
                killed = true;
                kill(pid, SIGKILL);
            }
        });
        int status = 0;
        waitpid(pid, &status, 0);
        {
            std::lock_guard<std::mutex> guard(lock);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        ASSERT_FALSE(killed) << "the program did not end";
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The emulated programmers the window may have listed before the
        // signal came are logged as they came; nothing else is.
        const std::string logged = std::regex_replace(
            without_log_stamps(read_file(dir + "/log.txt")),
            std::regex("\nT:   Programmer connected: [^\n]*, device [0-9]+"), "");
        EXPECT_EQ(logged, "\nT: program start...\nT: program end\n");
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}

namespace {

// Each event of a capture, as tshark shows it, or as this program's reader does.
std::vector<std::string> tshark_events(const std::string& path) {
    return tshark_lines(path, "-T fields -e usb.urb_id -e usb.urb_type -e usb.endpoint_address "
                              "-e usb.data_len -e usb.capdata");
}

std::vector<std::string> our_events(const std::string& path) {
    usb::capture_reader reader(path);
    std::vector<std::string> rows;
    usb::captured_event e;
    while (reader.next(e)) {
        char head[64];
        std::snprintf(head, sizeof head, "0x%016llx\t'%c'\t0x%02x\t%u\t",
                      static_cast<unsigned long long>(e.event.urb_id), e.event.type,
                      e.event.endpoint, static_cast<unsigned int>(e.data.size()));
        std::string row = head;
        // Only where the data is no descriptor does tshark show it as capdata.
        if (e.event.transfer_type == usb::USBMON_BULK)
            row += hex_of(e.data);
        rows.push_back(row);
    }
    return rows;
}

} // namespace

// The window records the USB traffic of its whole run with --capture, as
// Wireshark reads it, and starts over a capture played back with --replay.
TEST(program, records_its_usb_traffic_with_capture_and_starts_over_a_replayed_capture) {
    char pattern[] = "/tmp/program_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string capture = dir + "/run.pcapng";
    ASSERT_EQ(run_program(dir, {"--simulate", "--capture", capture.c_str(), "--quit-after-start"}),
              0);

    const auto loaded = usb::usb_capture::load(capture);
    std::vector<unsigned int> products;
    for (const usb::captured_device& d : loaded->devices)
        products.push_back(usb::read_device_descriptor(d.device_descriptor).product_id);
    EXPECT_EQ((std::vector<unsigned int>{0x4256, 0x4178, 0x4252}), products)
        << "the three emulated programmers, each named by its descriptors";

    if (have_tshark()) {
        std::vector<std::string> ours = our_events(capture);
        std::vector<std::string> decoded = tshark_events(capture);
        // Descriptor data: tshark decodes it into fields rather than capdata.
        for (std::string& row : decoded)
            if (std::count(row.begin(), row.end(), '\t') == 4 &&
                row.find("\t'C'\t0x80\t") != std::string::npos)
                row = row.substr(0, row.rfind('\t') + 1);
        ASSERT_EQ(ours.size(), decoded.size());
        for (std::size_t i = 0; i < ours.size(); ++i)
            ASSERT_EQ(ours[i], decoded[i]) << "event " << i;
    } else {
        std::fprintf(stderr, "tshark is not installed (scripts/install-deps installs it)\n");
    }

    EXPECT_EQ(run_program(dir, {"--replay", capture.c_str(), "--quit-after-start"}), 0);
    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
