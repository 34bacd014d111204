/*
 * Appends timestamped entries to "log.txt" and nests them in sections. log_start writes an entry
 * and opens a section whose entries sit two spaces deeper, and log_end closes it, finishing the
 * opening line when nothing was written inside. Only entries above LOG_DEBUG reach the file. The
 * level stack, the indent and the two flags below carry the nesting from call to call, so every
 * log_start needs its log_end.
 */
#include "base/log.h"

#include <ctime>
#include <fstream>
#include <iterator>
#include <locale>
#include <stack>

namespace {

std::ofstream lout;
std::stack<log_level> log_level_stack;
int log_indent_level = 0;
// True while the innermost section has no written entry yet, so that log_end can finish the
// opening line instead of starting a new one.
bool log_current_indent_level_empty = true;
// The level of the last log call, written or not; log_cont appends only when that entry reached
// the file.
int log_prev_level = -1;

// Entries at or below this level are not written.
const int write_threshold = 1;

void write_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm* local = std::localtime(&now);
    if (!local)
        return;
    const char format[] = "%c";
    const std::time_put<char>& put = std::use_facet<std::time_put<char>>(lout.getloc());
    put.put(std::ostreambuf_iterator<char>(lout), lout, ' ', local, format,
            format + sizeof(format) - 1);
}

} // namespace

void log_init() {
    // In the classic locale the "%c" stamp keeps one form, whatever the user's locale is.
    lout.imbue(std::locale::classic());
    lout.open("log.txt", std::ios::out | std::ios::app);
}

void log_deinit() {
    lout << '\n';
    lout.flush();
    lout.close();
}

void log(log_level level, const char* text) {
    if (level > write_threshold) {
        // Each entry begins with its own newline, which is why log_deinit ends the file with one.
        lout << '\n';
        write_stamp();
        lout << ": ";
        for (int i = 0; i < log_indent_level; ++i)
            lout << "  ";
        lout << text;
        lout.flush();
        log_current_indent_level_empty = false;
    }
    log_prev_level = level;
}

void log(const char* text) {
    log(LOG_INFO, text);
}

void log_start(log_level level, const char* text) {
    log(level, text);
    log_level_stack.push(level);
    ++log_indent_level;
    log_current_indent_level_empty = true;
}

void log_start(const char* text) {
    log_start(LOG_INFO, text);
}

void log_cont(const char* text) {
    if (log_prev_level > write_threshold) {
        lout << text;
        lout.flush();
    }
}

void log_end(const char* text) {
    // The indent drops before the closing text is written, so that text lines up with its opening
    // entry.
    if (log_indent_level > 0)
        --log_indent_level;
    // With no section open there is no opening level to write at: the closing
    // text is dropped and the stack is left as it is.
    if (log_level_stack.empty()) {
        log_current_indent_level_empty = false;
        return;
    }
    if (text) {
        // Example: log_start("program start...") and then log_end("program end"), with nothing
        // between, give the one line "<stamp>: program start...program end".
        if (log_current_indent_level_empty)
            log_cont(text);
        else
            log(log_level_stack.top(), text);
    }
    log_level_stack.pop();
    log_current_indent_level_empty = false;
}

void log_end() {
    log_end(nullptr);
}
