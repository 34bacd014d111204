#include "app/log_stamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Starts the built program in `dir` on the offscreen platform with `argument`
// and returns its exit status (-1 if it did not exit normally).
int run_program(const std::string& dir, const char* argument) {
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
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
