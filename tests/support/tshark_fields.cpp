/*
 * Runs tshark as a shell command for tests that compare captures with Wireshark's reading of them,
 * collects its output as lines, and formats bytes the way tshark prints data fields.
 */
#include "support/tshark_fields.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

bool have_tshark() {
    return std::system("tshark --version >/dev/null 2>&1") == 0;
}

std::vector<std::string> tshark_lines(const std::string& path, const std::string& arguments) {
    // The path is wrapped in single quotes, but the arguments go to the shell as written, and
    // tshark's error output is discarded.
    const std::string command = "tshark -r '" + path + "' " + arguments + " 2>/dev/null";
    std::vector<std::string> lines;
    FILE* out = popen(command.c_str(), "r");
    // If the process cannot be started, the result is simply empty, and the test gets no failure
    // from this function.
    if (!out)
        return lines;
    std::string text;
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, out)) > 0)
        text.append(buffer, n);
    // A nonzero exit status counts as a test failure, yet the lines already read are still
    // returned.
    EXPECT_EQ(0, pclose(out)) << command;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);)
        lines.push_back(line);
    return lines;
}

// Each byte gives two digits, high nibble first: 0xA5 becomes "a5".
std::string hex_of(const std::vector<unsigned char>& data) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : data) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}
