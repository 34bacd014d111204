#pragma once

#include "cli/cli_info.h"
#include "cli/cli_list.h"
#include "cli/cli_options.h"
#include "cli/cli_transfer.h"

#include <string>

class cli_session;

// A command of the program: its name, its manual beside it, and what runs it.
struct cli_command_entry {
    cli_command command;
    const char* name;
    // It works on a FILE operand.
    bool needs_file;
    // What follows the program's name on its usage line; null for "help".
    const char* usage;
    // Its manual after the usage line; null for "help".
    const char* help;
    // Runs it and returns the program's exit status, or throws (cli_error,
    // cli_interrupted, or an error of the layers below); null for "help".
    int (*run)(cli_session& session, const cli_options& options);
};

// The command of a name or of a value, or null.
const cli_command_entry* find_cli_command(const std::string& name);
const cli_command_entry* find_cli_command(cli_command command);

// Runs the command the options name.
int cli_run_command(cli_session& session, const cli_options& options);
