/*
 * Tests the logging functions of base/log.h. Each test runs a short logging sequence in a fresh
 * temporary directory and compares log.txt with the expected text once the time stamps are
 * replaced by "T". The fixture switches the working directory in SetUp, then returns to it and
 * deletes the directory in TearDown, so each test starts without a log.txt. Every test calls
 * log_init before logging and log_deinit before reading the file.
 */
#include "app/log_stamp.h"
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Runs each test in a fresh temporary working directory, where the log goes.
class log_file : public ::testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previous = cwd;
        // mkdtemp replaces the six X characters in place, so pattern must be a writable array.
        char pattern[] = "/tmp/log_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    void TearDown() override {
        ASSERT_EQ(chdir(previous.c_str()), 0);
        // The directory is removed by the shell; the single quotes keep the path one argument.
        std::string command = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    static std::string read_log() {
        std::ifstream in("log.txt", std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::string without_stamps(const std::string& text) { return without_log_stamps(text); }

    std::string previous;
    std::string dir;
};

} // namespace

TEST_F(log_file, entries_start_on_a_new_line_with_a_c_locale_stamp_and_indentation) {
    log_init();
    log("first");
    log_start("section {");
    log("inside");
    log_start("nested {");
    log("deeper");
    log_end("}");
    log_end("section }");
    log("after");
    log_deinit();

    const std::string text = read_log();
    // Each nesting level adds two spaces after the stamp, and a closing line goes back to its
    // section's own level.
    EXPECT_EQ(without_stamps(text), "\nT: first"
                                    "\nT: section {"
                                    "\nT:   inside"
                                    "\nT:   nested {"
                                    "\nT:     deeper"
                                    "\nT:   }"
                                    "\nT: section }"
                                    "\nT: after\n")
        << text;
}

TEST_F(log_file, an_empty_section_reads_as_one_line) {
    log_init();
    log_start("open... ");
    log_end("done");
    log_start(LOG_INFO, "again ");
    log_end(); // no closing text
    log_deinit();
    // A section closed with nothing logged inside continues its opening line instead of starting a
    // new one.
    EXPECT_EQ(without_stamps(read_log()), "\nT: open... done\nT: again \n");
}

TEST_F(log_file, traces_below_the_threshold_are_not_written_but_still_indent) {
    log_init();
    log_start(LOG_TRACE, "trace section {");
    log(LOG_TRACE, "trace");
    log(LOG_DEBUG, "debug");
    log("visible");
    log_end("}"); // written at the section's level 0: dropped
    log("outside");

    // A level-2 section with only traces inside: its closing text would be
    // appended to a trace, so it is dropped.
    log_start("quiet section {");
    log(LOG_TRACE, "trace");
    log_end("}");

    // An empty trace section after a written entry appends nothing to it.
    log_start(LOG_TRACE, "empty trace {");
    log_end("}");
    log_deinit();

    // The debug line is dropped along with the traces, while "visible" keeps the indentation of
    // the trace section around it.
    EXPECT_EQ(without_stamps(read_log()), "\nT:   visible"
                                          "\nT: outside"
                                          "\nT: quiet section {\n");
}

TEST_F(log_file, log_cont_appends_only_after_a_written_entry) {
    log_init();
    log("written");
    log_cont(" and continued");
    log(LOG_TRACE, "not written");
    // Continuation text after a dropped entry is dropped too, rather than joined to the last
    // written line.
    log_cont(" lost");
    log_deinit();
    EXPECT_EQ(without_stamps(read_log()), "\nT: written and continued\n");
}

TEST_F(log_file, closing_with_no_section_open_changes_nothing) {
    log_init();
    // Stray closings must not push the indentation below zero, as the next line at level zero
    // shows.
    log_end("stray");
    log_end();
    log("level zero indentation");
    log_start("section {");
    log("indented once");
    log_end("}");
    log_start("empty ");
    log_end("section");
    log_deinit();
    EXPECT_EQ(without_stamps(read_log()), "\nT: level zero indentation"
                                          "\nT: section {"
                                          "\nT:   indented once"
                                          "\nT: }"
                                          "\nT: empty section\n");
}

TEST_F(log_file, runs_append_and_are_separated_by_an_empty_line) {
    {
        // A log.txt that exists before the first run is kept and appended to, not truncated.
        std::ofstream existing("log.txt");
        existing << "older content";
    }
    for (int run = 0; run < 2; ++run) {
        log_init();
        log_start("program start...");
        log_start(LOG_TRACE, "deleting {");
        log_end("}");
        log_end("program end");
        log_deinit();
    }
    // The trace section in each run is not written at all. Each run ends with a line feed, which
    // together with the next entry's leading one leaves an empty line.
    EXPECT_EQ(without_stamps(read_log()), "older content"
                                          "\nT: program start..."
                                          "\nT: program end\n"
                                          "\nT: program start..."
                                          "\nT: program end\n");
}

TEST_F(log_file, a_log_that_cannot_be_opened_loses_its_entries_quietly) {
    ASSERT_EQ(mkdir("log.txt", 0700), 0); // a directory cannot be opened for writing
    log_init();
    log_start("program start...");
    log("lost");
    log_cont(" too");
    log_end("program end");
    log_deinit();

    // The next run with a usable file writes normally.
    ASSERT_EQ(rmdir("log.txt"), 0);
    log_init();
    log("back");
    log_deinit();
    // Nothing from the failed run appears; the file holds only the later run's entry.
    EXPECT_EQ(without_stamps(read_log()), "\nT: back\n");
}
