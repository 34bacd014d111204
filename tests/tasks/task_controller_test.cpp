#include "tasks/forwarding_task_controller.h"

#include <gtest/gtest.h>

TEST(task_controller, forwarder_splits_scaled_work_by_floors) {
    task_controller parent;
    parent.on_task_start(100);
    forwarding_task_controller child(&parent);
    child.scale_work_to(100);
    child.on_task_start(3);
    child.on_task_update(TASK_RUNNING, 1);
    EXPECT_EQ(parent.get_task_work_progress(), 33);
    child.on_task_update(TASK_RUNNING, 1);
    EXPECT_EQ(parent.get_task_work_progress(), 66);
    child.on_task_update(TASK_RUNNING, 1);
    EXPECT_EQ(parent.get_task_work_progress(), 100);
}
