#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

class program_services;

// What the front end adds to a problem report.
struct problem_report_options {
    // "neotandro" or "neotandro-cli".
    std::string program_name;
    // Versions only the front end knows, as name and version ("Qt", "5.15.8").
    std::vector<std::pair<std::string, std::string>> versions;
    // The window's log; missing or empty: the report says so.
    std::string log_path = "log.txt";
};

// The folder the report's files are in, inside the archive.
extern const char* const PROBLEM_REPORT_FOLDER; // "neotandro-report"

// Writes a problem report to `path`: a gzip-compressed tar archive holding
// log.txt (its last MiB, with file paths and the home directory taken out),
// versions.txt (the program, the front end's own, libusb, the kernel),
// programmers.txt (every connected programmer's ids, strings and firmware,
// and every one that cannot be used, with the reason) and, when the run
// recorded USB traffic, its capture as capture.pcapng. Nothing else of the
// user's goes in. Written to a temporary file beside `path` that replaces it
// only when complete. Returns the names in the archive. Throws
// std::runtime_error naming the problem.
std::vector<std::string> write_problem_report(const std::string& path, program_services& services,
                                              const problem_report_options& options);

// A log's text with every file path replaced: each file name the log wrote
// delimited (base/logged_file_name.h) whole, as `file <path>` (one in the
// program's own folder as `file "<program>/..."`), whatever characters it
// holds; then, in the rest, the program's own folder by "<program>", the
// home directory by "~", and any word that still holds a path ("/..." or
// "~/..." or "dir/file") by "<path>", so that neither the user's name nor the
// names of their files and folders leave the machine.
std::string scrub_paths(const std::string& text, const std::string& program_folder,
                        const std::string& home);
