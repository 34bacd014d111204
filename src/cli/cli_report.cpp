/*
 * Implements the report command. It refreshes the device list once, then writes the problem report
 * to the FILE operand with the program name set. Unless --quiet is given, it prints the entry
 * names the writer returns on standard output.
 */
#include "cli/cli_report.h"

#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/cli_terminal.h"
#include "devices/device_manager.h"
#include "services/problem_report.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

const char* const CLI_REPORT_USAGE = "report FILE [--capture CAPTURE] [--simulate]";
const char* const CLI_REPORT_HELP =
    R"(Write a problem report to FILE, to attach to a bug report: one archive
(tar.gz) with the window's log.txt from the current directory (file paths
and the home directory taken out), the versions of the program, libusb and
the kernel, every connected programmer's USB ids, strings and firmware
version, every programmer that cannot be used with the reason, and the USB
capture when --capture was given. Nothing else of yours goes in. FILE is
replaced only once the report is complete.

    -q, --quiet      print nothing but errors

With --capture, the report holds the capture of its own look at the
programmers. To show a failing command, record that command with --capture
and attach its capture beside the report (or record it with Wireshark's
usbmon instead, as the README says):
    neotandro-cli --capture failing.pcapng backup-rom game.ngp
    neotandro-cli report --capture report.pcapng report.tar.gz
)";

int cli_report(cli_session& session, const cli_options& options) {
    // One look at the bus of our own, rather than the registry's first pass.
    session.registry().refresh_device_list();
    problem_report_options report;
    report.program_name = CLI_PROGRAM_NAME;
    std::vector<std::string> names;
    try {
        // Any std::exception from the writer is rethrown as a cli_error prefixed with the file
        // name, so the one-line error says which file failed.
        names = write_problem_report(options.file, session.program(), report);
    } catch (const std::exception& e) {
        throw cli_error(options.file + ": " + e.what());
    }
    if (!options.quiet) {
        std::cout << "Problem report written to " << options.file << ":\n";
        for (const std::string& name : names)
            std::cout << "  " << name << "\n";
    }
    // The only failure path is the exception above; reaching here always means success.
    return CLI_EXIT_SUCCESS;
}
