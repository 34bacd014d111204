#pragma once

#include <stdexcept>
#include <string>

struct cli_options;

// Ctrl-C (SIGINT) and SIGTERM ask the running command to stop: a transfer
// stops at its next cancellation check, a question or a wait ends at once.
// A second signal ends the program the default way.

// Blocks both signals in the calling thread and in every thread it starts
// from now on, so that the registry's threads never take them.
void cli_block_stop_signals();
// Installs the handler and unblocks both signals in the calling (main) thread.
void cli_watch_stop_signals();
// The signal that asked to stop, or 0.
int cli_stop_signal();

// Thrown where a command notices the stop request outside a transfer.
class cli_interrupted : public std::runtime_error {
public:
    cli_interrupted() : std::runtime_error("interrupted") {}
};
// Throws cli_interrupted when a stop was asked for.
void cli_check_stop();

// An error the program reports in one line and ends with status 2.
class cli_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Asks a yes-or-no question on the terminal, the way the window asks it in a
// dialog whose default button is yes: the answer is read from standard input,
// which must be a terminal. With --yes the answer is yes without asking
// (noted on standard error unless --quiet). Without a terminal and without
// --yes it throws cli_error. A stop request throws cli_interrupted; the end
// of input answers no.
bool cli_ask(const cli_options& options, const std::string& title, const std::string& question);

// Whether a file descriptor is a terminal.
bool cli_is_terminal(int fd);
// The terminal's width in columns, or 80.
unsigned int cli_terminal_width(int fd);

// Text of the cartridge or of a catalog made safe for a terminal: control
// characters become '?'. Bytes are kept otherwise.
std::string cli_printable(const std::string& text);
