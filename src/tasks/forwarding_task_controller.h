#pragma once

#include "tasks/task_controller.h"

#include <mutex>

// Maps the progress of a sub-operation onto a fixed share ("scaled work") of
// its parent's work, and asks the parent about cancellation.
class forwarding_task_controller : public task_controller {
public:
    explicit forwarding_task_controller(task_controller* parent);
    forwarding_task_controller(const forwarding_task_controller& other);
    forwarding_task_controller& operator=(const forwarding_task_controller&) = delete;
    ~forwarding_task_controller() override;

    forwarding_task_controller& scale_work_to(int scaled_work);

    void on_task_update(task_status status, int work_done) override;
    bool is_task_cancelled() const override;

private:
    task_controller* parent;
    int scaled_work;
    std::mutex* forwarding_mutex;
};
