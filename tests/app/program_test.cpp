#include "app/log_stamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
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
int run_program(const std::string& dir, const char* argument, bool display = true,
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
        execl(NEOTANDRO_PROGRAM, NEOTANDRO_PROGRAM, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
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
        EXPECT_EQ(without_log_stamps(read_file(dir + "/log.txt")),
                  "\nT: program start...\nT: program end\n");
        const std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
}
