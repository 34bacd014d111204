#pragma once

#include "tasks/task_controller.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

// The task controller of a command's transfer. It is cancelled by Ctrl-C
// (see cli_terminal.h) and shows the progress on standard error: on a
// terminal one line redrawn in place at most five times a second, holding the
// label, a bar, the percentage, the bytes done of the total, the speed and the
// time left; elsewhere, when asked for, one such line at most once a second.
class cli_progress : public task_controller {
public:
    enum display { DISPLAY_NONE, DISPLAY_TERMINAL, DISPLAY_LINES };

    // The display the options call for: none with --quiet; on a terminal the
    // redrawn line; elsewhere lines with --progress, else none.
    static display display_for(bool quiet, bool progress_asked);

    cli_progress(const std::string& label, display shown);
    ~cli_progress() override;

    void on_task_start(int expected_work) override;
    void on_task_update(task_status status, int work_done) override;
    void on_task_end(task_status status, int work_progress) override;
    bool is_task_cancelled() const override;

    // The label of the lines drawn from now on (for the next phase of a
    // transfer, such as the read-back after a write).
    void set_label(const std::string& text) { label = text; }

    // Ends a line drawn in place, so that a message can follow.
    void finish_line();

    // The line as it would be drawn now, for a width of `columns`.
    static std::string format_line(const std::string& label, std::uint64_t done,
                                   std::uint64_t total, double bytes_per_second,
                                   double seconds_left, unsigned int columns);
    // "1.5 MiB", "512 KiB", "100 B".
    static std::string format_bytes(double bytes);

private:
    using clock = std::chrono::steady_clock;

    void draw(bool final_draw);
    double speed(clock::time_point now);

    std::string label;
    display shown;
    clock::time_point started;
    clock::time_point last_draw;
    bool drawn = false;
    bool line_open = false;
    // (time, bytes done) over the last few seconds, for the speed.
    std::deque<std::pair<clock::time_point, std::uint64_t>> samples;
};
