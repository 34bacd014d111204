/*
 * Handles the stop signals and the terminal's questions for the command-line program. The signal
 * handler only records the signal number in stop_signal, which cli_check_stop, cli_stop_signal and
 * cli_ask read later from the main thread. cli_block_stop_signals has to run before any other
 * thread is started, and cli_watch_stop_signals runs afterwards in the main thread. cli_ask writes
 * its prompt straight to descriptor 2 and reads standard input one byte at a time, so a signal
 * that interrupts the read ends the question at once.
 */
#include "cli/cli_terminal.h"

#include "cli/cli_options.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Holds the number of the first stop signal, or 0 while none has come; it is volatile sig_atomic_t
// so the handler's write is seen by the code that polls it.
volatile std::sig_atomic_t stop_signal = 0;

// Storing one sig_atomic_t is all the handler does; the work of stopping happens where the flag is
// polled.
extern "C" void on_stop_signal(int signal_number) {
    stop_signal = signal_number;
}

// The one set that is both blocked and later unblocked, so the two calls always cover the same
// signals.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Goes on after a partial write: for a 10-byte text where the first write returns 6, the second
// writes the last 4 from offset 6. It retries after EINTR and gives up without a word on an error
// or a zero-byte write.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// Only ASCII A to Z is changed; every other byte, including non-ASCII ones, stays as it is.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The '\r' is stripped so a line ending in "\r\n" still matches: " Yes\r" gives "Yes". A line of
// blanks gives an empty string.
std::string trimmed(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

} // namespace

// Threads created after this call inherit the calling thread's mask, so it has to come before the
// registry starts its threads.
void cli_block_stop_signals() {
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void cli_watch_stop_signals() {
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a read waiting for an answer returns at once. The
    // handler is reset after the first signal, so a second one ends the
    // program at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const sigset_t set = stop_signals();
    // A signal that came while blocked stays pending and reaches the installed handler on
    // unblocking, so it is not lost.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

int cli_stop_signal() {
    return stop_signal;
}

void cli_check_stop() {
    if (stop_signal != 0)
        throw cli_interrupted();
}

bool cli_is_terminal(int fd) {
    return isatty(fd) == 1;
}

// A failed ioctl (no terminal) and a width below 20 both give 80; for example, 15 columns gives
// 80.
unsigned int cli_terminal_width(int fd) {
    struct winsize size = {};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
        return size.ws_col;
    return 80;
}

std::string cli_printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            c = '?';
    }
    return out;
}

// Checks for a stop first, so a stop that is already pending never shows the question.
bool cli_ask(const cli_options& options, const std::string& title, const std::string& question) {
    cli_check_stop();
    const std::string asked = title + ": " + question;
    if (options.yes) {
        if (!options.quiet)
            write_all(2, std::string(CLI_PROGRAM_NAME) + ": " + asked + " yes (--yes)\n");
        return true;
    }
    if (!cli_is_terminal(0))
        throw cli_error("cannot ask without a terminal (pass --yes to answer yes): " + asked);
    for (;;) {
        write_all(2, asked + " [Y/n] ");
        std::string line;
        bool ended = false;
        // Reading one byte at a time consumes nothing beyond the newline and lets an interrupted
        // read be seen at once.
        for (;;) {
            char c = 0;
            const ssize_t n = ::read(0, &c, 1);
            // EINTR with no stop recorded comes from some other signal, so the read just resumes.
            if (n < 0 && errno == EINTR) {
                if (stop_signal != 0) {
                    write_all(2, "\n");
                    throw cli_interrupted();
                }
                continue;
            }
            if (n <= 0) {
                ended = true;
                break;
            }
            if (c == '\n')
                break;
            line.push_back(c);
        }
        cli_check_stop();
        // End of input with nothing typed answers no; the newline first puts whatever comes next
        // on its own line.
        if (ended && line.empty()) {
            write_all(2, "\n");
            return false;
        }
        const std::string answer = lower(trimmed(line));
        // An empty line is yes, like the dialog's default button.
        if (answer.empty() || answer == "y" || answer == "yes" || answer == "ok")
            return true;
        if (answer == "n" || answer == "no" || answer == "c" || answer == "cancel")
            return false;
        // An unknown answer at end of input is no, since no further line can be read.
        if (ended)
            return false;
        write_all(2, "Please answer yes or no.\n");
    }
}
