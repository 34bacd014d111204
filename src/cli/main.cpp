#include "cli/cli_commands.h"
#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/cli_terminal.h"

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

int fail(const std::string& message) {
    std::cout.flush();
    std::cerr << CLI_PROGRAM_NAME << ": " << message << "\n";
    return CLI_EXIT_ERROR;
}

int interrupted() {
    std::cout.flush();
    std::cerr << CLI_PROGRAM_NAME << ": interrupted\n";
    return CLI_EXIT_SIGNAL + cli_stop_signal();
}

} // namespace

int main(int argc, char** argv) {
    cli_options options;
    try {
        options = parse_cli_arguments(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const cli_usage_error& e) {
        return fail(std::string(e.what()) + " (see '" + CLI_PROGRAM_NAME + " --help')");
    }
    if (options.help) {
        std::cout << cli_help_text(options.command);
        return CLI_EXIT_SUCCESS;
    }
    if (options.version) {
        std::cout << cli_version_text();
        return CLI_EXIT_SUCCESS;
    }

    // The registry's threads are started with the stop signals blocked, so
    // that Ctrl-C always reaches the main thread, which stops the command.
    cli_block_stop_signals();
    std::unique_ptr<cli_session> session;
    int status = CLI_EXIT_ERROR;
    bool watching = false;
    try {
        session = std::make_unique<cli_session>(options);
        cli_watch_stop_signals();
        watching = true;
        status = cli_run_command(*session, options);
    } catch (const cli_interrupted&) {
        status = interrupted();
    } catch (const std::exception& e) {
        status = fail(e.what());
    }
    if (!watching)
        cli_watch_stop_signals();
    // The emulation's memories are kept whatever the command's outcome: a
    // failed flash leaves its erased blocks on the cartridge as well.
    if (session) {
        try {
            session->finish();
        } catch (const std::exception& e) {
            const int failed = fail(e.what());
            if (status == CLI_EXIT_SUCCESS || status == CLI_EXIT_DIFFERENT)
                status = failed;
        }
    }
    std::cout.flush();
    return status;
}
