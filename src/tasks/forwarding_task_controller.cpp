/*
 * Forwards a sub-operation's progress to a parent controller as a share of a fixed amount of
 * parent work, set by scale_work_to, and takes cancellation from the parent alone. Each update is
 * applied to the base state first. The parent then gets only the growth of the scaled share, so
 * rounding never builds up across updates.
 */
#include "tasks/forwarding_task_controller.h"

#include <cstdint>

namespace {

// floor(scaled * progress / expected) in 64 bits. An update before any start
// (expected 0) forwards nothing rather than dividing by zero.
int64_t share(int64_t scaled, int64_t progress, int64_t expected) {
    if (expected == 0)
        return 0;
    return scaled * progress / expected;
}

} // namespace

// scaled_work starts at 0, so until scale_work_to is called every update forwards 0 to the parent.
forwarding_task_controller::forwarding_task_controller(task_controller* p)
    : parent(p), scaled_work(0), forwarding_mutex(new std::mutex) {}

// Copies the parent and the scale under the other object's lock, while each object gets a mutex of
// its own.
forwarding_task_controller::forwarding_task_controller(const forwarding_task_controller& other)
    : task_controller(other), parent(nullptr), scaled_work(0), forwarding_mutex(new std::mutex) {
    std::lock_guard<std::mutex> lock(*other.forwarding_mutex);
    parent = other.parent;
    scaled_work = other.scaled_work;
}

forwarding_task_controller::~forwarding_task_controller() {
    delete forwarding_mutex;
}

forwarding_task_controller& forwarding_task_controller::scale_work_to(int n) {
    std::lock_guard<std::mutex> lock(*forwarding_mutex);
    scaled_work = n;
    return *this;
}

void forwarding_task_controller::on_task_update(task_status status, int work_done) {
    std::lock_guard<std::mutex> lock(*forwarding_mutex);
    const int before = get_task_work_progress();
    task_controller::on_task_update(status, work_done);
    const int after = get_task_work_progress();
    const int expected = get_task_expected_work();
    // Example: with scale 100 and 1000 expected, progress going from 0 to 15 forwards
    // floor(1.5)-0=1, and then from 15 to 30 forwards 3-1=2, so the parent's total stays
    // floor(100*30/1000).
    const int64_t forwarded =
        share(scaled_work, after, expected) - share(scaled_work, before, expected);
    if (parent)
        parent->on_task_update(status, static_cast<int>(forwarded));
}

bool forwarding_task_controller::is_task_cancelled() const {
    std::lock_guard<std::mutex> lock(*forwarding_mutex);
    return parent ? parent->is_task_cancelled() : false;
}
