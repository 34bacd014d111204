/*
 * Keeps one operation's status, expected work, progress and cancel flag behind a heap mutex that
 * each member locks, so the operation's thread and a viewer can call in at once. on_task_start
 * sets the expected amount and zeroes the progress. Updates add to the progress, and on_task_end
 * sets it outright. Once cancel_task has set the flag, nothing here clears it.
 */
#include "tasks/task_controller.h"

task_controller::task_controller()
    : status(TASK_NOT_STARTED), expected_work(0), work_progress(0), cancelled(false),
      mutex(new std::mutex) {}

// The copy takes the other object's values under its lock but gets a mutex of its own, since a
// mutex cannot be copied.
task_controller::task_controller(const task_controller& other)
    : status(TASK_NOT_STARTED), expected_work(0), work_progress(0), cancelled(false),
      mutex(new std::mutex) {
    std::lock_guard<std::mutex> lock(*other.mutex);
    status = other.status;
    expected_work = other.expected_work;
    work_progress = other.work_progress;
    cancelled = other.cancelled;
}

task_controller::~task_controller() {
    delete mutex;
}

void task_controller::on_task_start(int expected) {
    std::lock_guard<std::mutex> lock(*mutex);
    status = TASK_RUNNING;
    expected_work = expected;
    work_progress = 0;
}

void task_controller::on_task_update(task_status s, int work_done) {
    std::lock_guard<std::mutex> lock(*mutex);
    status = s;
    // Wraps instead of overflowing: a signed overflow would be undefined.
    work_progress =
        static_cast<int>(static_cast<unsigned>(work_progress) + static_cast<unsigned>(work_done));
}

void task_controller::on_task_end(task_status s, int progress) {
    std::lock_guard<std::mutex> lock(*mutex);
    status = s;
    work_progress = progress;
}

bool task_controller::is_task_cancelled() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return cancelled;
}

// Returns a fraction, not a percent: 250 done of 1000 expected gives 0.25. With nothing expected
// it gives 0 rather than dividing by zero.
float task_controller::get_task_progress_percentage() const {
    std::lock_guard<std::mutex> lock(*mutex);
    if (expected_work == 0)
        return 0.0f;
    return static_cast<float>(work_progress) / static_cast<float>(expected_work);
}

task_status task_controller::get_task_status() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return status;
}

int task_controller::get_task_expected_work() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return expected_work;
}

int task_controller::get_task_work_progress() const {
    std::lock_guard<std::mutex> lock(*mutex);
    return work_progress;
}

void task_controller::cancel_task() {
    std::lock_guard<std::mutex> lock(*mutex);
    cancelled = true;
}
