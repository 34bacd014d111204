/*
 * Implements the progress display of a task controller. The task callbacks (start, update and end)
 * each call draw. draw throttles redraws by display kind, reads the expected and done work from
 * the base controller, estimates the speed from a sliding window of samples and writes one
 * formatted line to file descriptor 2. On a terminal the line is rewritten in place after a
 * carriage return and padded to the width, and line_open stays set until finish_line writes the
 * newline. Elsewhere each draw is a whole line laid out for 80 columns. on_task_start resets the
 * clock, the samples and the drawn flag, so speed and throttling start afresh for each task.
 */
#include "cli/cli_progress.h"

#include "cli/cli_terminal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

// Redraws at most this often: five times a second on a terminal, once a
// second as lines.
const std::chrono::milliseconds terminal_interval(200);
const std::chrono::milliseconds lines_interval(1000);
// The speed is measured over this much of the recent past.
const std::chrono::seconds speed_window(3);

// Loops because write may take only part of the text; on an error or a zero return it silently
// drops the rest instead of reporting anything.
void put(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(2, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<std::size_t>(n);
    }
}

// The negated comparison also rejects NaN, so NaN, negatives (draw passes -1 when the speed is
// unknown) and anything past 99:59:59 print "--:--". Example: 75 s gives "1:15", 3725 s gives
// "1:02:05".
std::string format_time(double seconds) {
    if (!(seconds >= 0) || seconds > 359999)
        return "--:--";
    const long s = std::lround(seconds);
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof(text), "%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
    else
        std::snprintf(text, sizeof(text), "%ld:%02ld", s / 60, s % 60);
    return text;
}

} // namespace

// --quiet wins over everything; a terminal on standard error gets the redrawn line even without
// --progress.
cli_progress::display cli_progress::display_for(bool quiet, bool progress_asked) {
    if (quiet)
        return DISPLAY_NONE;
    if (cli_is_terminal(2))
        return DISPLAY_TERMINAL;
    return progress_asked ? DISPLAY_LINES : DISPLAY_NONE;
}

// last_draw equals started, but drawn is false, so the first draw is not throttled.
cli_progress::cli_progress(const std::string& label, display shown)
    : label(label), shown(shown), started(clock::now()), last_draw(started) {}

// Closes a line left open, so text written after an interrupted transfer starts on a fresh line.
cli_progress::~cli_progress() {
    finish_line();
}

// Divides by 1024 up to GiB at most. Whole bytes, values of 100 or more and values within 0.05 of
// an integer drop the decimal: 1536 gives "1.5 KiB", about 2.04 MiB gives "2 MiB".
std::string cli_progress::format_bytes(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int unit = 0;
    while (bytes >= 1024 && unit < 3) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0 || bytes >= 100 || std::fabs(bytes - std::round(bytes)) < 0.05)
        std::snprintf(text, sizeof(text), "%.0f %s", bytes, units[unit]);
    else
        std::snprintf(text, sizeof(text), "%.1f %s", bytes, units[unit]);
    return text;
}

std::string cli_progress::format_line(const std::string& label, std::uint64_t done,
                                      std::uint64_t total, double bytes_per_second,
                                      double seconds_left, unsigned int columns) {
    // A zero total shows as 100% rather than a division by zero; done beyond total is capped at
    // 100%.
    const double fraction =
        total == 0 ? 1.0 : std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
    char percent[8];
    std::snprintf(percent, sizeof(percent), "%3d%%", static_cast<int>(fraction * 100));
    const std::string speed =
        bytes_per_second > 0 ? format_bytes(bytes_per_second) + "/s" : std::string("--/s");
    const std::string figures = std::string(percent) + "  " + format_bytes(double(done)) + " / " +
                                format_bytes(double(total)) + "  " + speed + "  " +
                                format_time(seconds_left) + " left";
    // The bar takes what is left of the line, between 10 and 40 columns.
    const std::size_t fixed = label.size() + 2 + 2 + 2 + figures.size();
    // fixed counts the label, the six characters of "  [" and "]  ", and the figures; one column
    // stays unused. Example: 120 columns with fixed 70 gives 49, capped to 40; 75 columns fails
    // the test and gives 10.
    std::size_t width = columns > fixed + 10 ? columns - 1 - fixed : 10;
    width = std::min<std::size_t>(std::max<std::size_t>(width, 10), 40);
    const std::size_t filled = static_cast<std::size_t>(fraction * static_cast<double>(width));
    std::string bar(width, ' ');
    std::fill(bar.begin(), bar.begin() + static_cast<long>(filled), '=');
    // The '>' head appears only on a partly filled bar, never at 0 or full.
    if (filled < width && filled > 0)
        bar[filled] = '>';
    return label + "  [" + bar + "]  " + figures;
}

// Each call adds a sample, then drops the oldest ones older than three seconds while more than two
// remain. The rate is the bytes gained since the oldest kept sample divided by its age. Example:
// front at 1 s with 100 KiB, now 4 s with 400 KiB gives 100 KiB/s. It returns 0, shown as "--/s",
// in a task's first half second or over a span under 0.5 s. The min guards against progress going
// backwards.
double cli_progress::speed(clock::time_point now) {
    const std::uint64_t done = static_cast<std::uint64_t>(std::max(0, get_task_work_progress()));
    samples.emplace_back(now, done);
    while (samples.size() > 2 && now - samples.front().first > speed_window)
        samples.pop_front();
    const double seconds = std::chrono::duration<double>(now - samples.front().first).count();
    if (seconds < 0.5 || now - started < std::chrono::milliseconds(500))
        return 0;
    const double bytes = static_cast<double>(done - std::min(done, samples.front().second));
    return bytes / seconds;
}

void cli_progress::draw(bool final_draw) {
    if (shown == DISPLAY_NONE)
        return;
    const clock::time_point now = clock::now();
    const auto interval = shown == DISPLAY_TERMINAL ? terminal_interval : lines_interval;
    // Only non-final draws are throttled; the final one always goes out.
    if (!final_draw && drawn && now - last_draw < interval)
        return;
    last_draw = now;
    drawn = true;
    const std::uint64_t total = static_cast<std::uint64_t>(std::max(0, get_task_expected_work()));
    const std::uint64_t done = static_cast<std::uint64_t>(std::max(0, get_task_work_progress()));
    const double rate = speed(now);
    // No time is left on the final draw; -1 marks an unknown speed, which format_time shows as
    // "--:--".
    const double left =
        final_draw ? 0.0
                   : (rate > 0 ? static_cast<double>(total - std::min(total, done)) / rate : -1.0);
    if (shown == DISPLAY_TERMINAL) {
        const unsigned int columns = cli_terminal_width(2);
        std::string line = format_line(label, done, total, rate, left, columns);
        // Padding with spaces overwrites the tail of a longer line drawn before.
        if (line.size() < columns - 1)
            line.append(columns - 1 - line.size(), ' ');
        put("\r" + line);
        line_open = true;
    } else {
        put(format_line(label, done, total, rate, left, 80) + "\n");
    }
}

void cli_progress::finish_line() {
    if (line_open) {
        put("\n");
        line_open = false;
    }
}

void cli_progress::on_task_start(int expected_work) {
    task_controller::on_task_start(expected_work);
    started = clock::now();
    samples.clear();
    drawn = false;
    draw(false);
}

void cli_progress::on_task_update(task_status status, int work_done) {
    task_controller::on_task_update(status, work_done);
    draw(false);
}

void cli_progress::on_task_end(task_status status, int work_progress) {
    task_controller::on_task_end(status, work_progress);
    // Only a completed task gets a last forced draw; a failed or cancelled one keeps its last
    // drawn line, and the line is closed either way.
    if (status == TASK_COMPLETED)
        draw(true);
    finish_line();
}

bool cli_progress::is_task_cancelled() const {
    // Either Ctrl-C's stop signal or the base controller's own cancellation stops the task.
    return cli_stop_signal() != 0 || task_controller::is_task_cancelled();
}
