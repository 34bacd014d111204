#pragma once

#include <stdexcept>
#include <string>
#include <vector>

// Exit status, as cmp has it.
enum cli_exit_status {
    CLI_EXIT_SUCCESS = 0,   // done, or cartridge and file match
    CLI_EXIT_DIFFERENT = 1, // a verify found a difference
    CLI_EXIT_ERROR = 2,     // anything went wrong (one line on standard error says what)
    CLI_EXIT_SIGNAL = 128,  // plus the signal's number: 130 for Ctrl-C (SIGINT)
};

// The commands.
enum cli_command {
    CLI_COMMAND_NONE,
    CLI_COMMAND_HELP,
    CLI_COMMAND_LIST,
    CLI_COMMAND_INFO,
    CLI_COMMAND_BACKUP_ROM,
    CLI_COMMAND_FLASH_ROM,
    CLI_COMMAND_VERIFY_ROM,
    CLI_COMMAND_BACKUP_SAVE,
    CLI_COMMAND_RESTORE_SAVE,
    CLI_COMMAND_VERIFY_SAVE,
    CLI_COMMAND_REPORT,
};

// What the command line asked for.
struct cli_options {
    cli_command command = CLI_COMMAND_NONE;
    std::string command_name;
    // The FILE operand of the transfer commands; for "help", the command asked about.
    std::string file;
    bool has_file = false;

    bool has_device = false;
    unsigned int device = 0;
    // As the user counts slots, from 1; has_slot false: the whole cartridge.
    bool has_slot = false;
    unsigned int slot = 0;

    bool simulate = false;
    std::string simulate_state; // empty: the emulation starts afresh
    // The emulated programmers take the time the hardware would.
    bool simulate_real_time = false;
    // Every USB transfer of the run recorded into this capture; empty: none.
    std::string capture;
    // The programmers of this capture played back in place of the bus.
    std::string replay;

    bool json = false;
    bool yes = false;
    bool progress = false;
    bool quiet = false;
    // flash-rom and restore-save: skip reading back what was written.
    bool no_verify = false;
    // Read every block of a backup until two reads agree; read a differing
    // block again before a comparison calls it different.
    bool read_twice = false;
    bool help = false;
    bool version = false;
};

// A command line that cannot be understood; the text names the problem.
class cli_usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the command line (GNU style: options anywhere, "--opt=value" or
// "--opt value", bundled short options, "--" ends the options). Throws
// cli_usage_error.
cli_options parse_cli_arguments(const std::vector<std::string>& arguments);

// The command of a name, CLI_COMMAND_NONE for an unknown one.
cli_command cli_command_of(const std::string& name);

// The manual: of the whole program, or of one command when it is given.
std::string cli_help_text(cli_command command = CLI_COMMAND_NONE);
std::string cli_version_text();

extern const char* const CLI_PROGRAM_NAME; // "neotandro-cli"
