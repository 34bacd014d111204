#pragma once

#include <cstddef>
#include <string>
#include <vector>

// File names in the log. The log writes each one delimited, so that a reader
// (and the problem report, which takes them out) knows exactly where it
// begins and ends, whatever the name holds:
//
//     file "/home/ann/roms/game (v1.0).ngp"
//
// The word "file", a space, and the name in double quotes, in which a double
// quote or a backslash of the name is written with a backslash before it,
// and every character that would break or reorder the line is escaped: \n,
// \r and \t, \xNN for another control byte or a byte that is no UTF-8, and
// \uNNNN for a control or a direction character of Unicode. Every other
// character (spaces, accents, kana) stands as it is, so that the name stays
// readable, and a logged name never spans lines.

// The opening of a file name in the log: `file "`.
extern const char* const LOGGED_FILE_NAME_OPENING;

// The file name (a UTF-8 path, as the program has it) as the log writes it.
std::string logged_file_name(const std::string& path);

// The text with every occurrence of each path that stands as a whole (after
// the start of the text or a space, and before ':', ',', a space or the end
// of the text) written as logged_file_name() writes it: for an error text
// that names a file the caller knows.
std::string text_naming_logged_files(const std::string& text,
                                     const std::vector<std::string>& paths);

// A file name found in a log's text.
struct logged_file_name_at {
    // Where `file "` begins, and one past the closing quote (or, for a name
    // cut short, the end of its line).
    std::size_t begin = 0;
    std::size_t end = 0;
    // The name as it was before it was written.
    std::string path;
};

// The first file name written by logged_file_name() at or after `from`
// ("file" as a word of its own); false when there is none.
bool find_logged_file_name(const std::string& text, std::size_t from, logged_file_name_at* found);
