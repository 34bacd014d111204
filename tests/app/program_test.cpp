#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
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
    const std::string stamp =
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
        "[ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}";
    const std::string one_run = "\n" + stamp + ": program start...\n" + stamp + ": program end\n";
    const std::string first = read_file(dir + "/log.txt");
    EXPECT_TRUE(std::regex_match(first, std::regex(one_run))) << first;

    ASSERT_EQ(run_program(dir, "--quit-after-start"), 0);
    const std::string both = read_file(dir + "/log.txt");
    EXPECT_EQ(both.substr(0, first.size()), first);
    EXPECT_TRUE(std::regex_match(both, std::regex(one_run + one_run))) << both;

    const std::string command = "rm -rf '" + dir + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
}
