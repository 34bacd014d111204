#pragma once

#include <mutex>

// State of a long operation, as reported to its controller.
enum task_status {
    TASK_FAILED = 0,
    TASK_NOT_STARTED = 1,
    TASK_UNUSED_2 = 2,
    TASK_RUNNING = 3,
    TASK_UNUSED_4 = 4,
    TASK_COMPLETED = 5,
    TASK_CANCELLED = 6,
};

// Receives the progress of a long operation and tells it whether to stop.
// Every member is safe to call from several threads.
class task_controller {
public:
    task_controller();
    task_controller(const task_controller& other);
    task_controller& operator=(const task_controller&) = delete;
    virtual ~task_controller();

    virtual void on_task_start(int expected_work);
    virtual void on_task_update(task_status status, int work_done);
    virtual void on_task_end(task_status status, int work_progress);
    virtual bool is_task_cancelled() const;
    virtual float get_task_progress_percentage() const;
    virtual task_status get_task_status() const;
    virtual int get_task_expected_work() const;
    virtual int get_task_work_progress() const;
    virtual void cancel_task();

private:
    task_status status;
    int expected_work;
    int work_progress;
    bool cancelled;
    std::mutex* mutex;
};
