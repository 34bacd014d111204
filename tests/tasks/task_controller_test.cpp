/*
 * Tests task_controller's own bookkeeping of status, expected work, progress and cancellation, and
 * forwarding_task_controller's passing of updates to a parent, rescaled to a fixed share.
 * recording_controller keeps each update a parent receives, so tests can check single deltas as
 * well as totals. floor_share gives the running total a parent should hold: floor(scaled ×
 * progress / expected), worked out in 64-bit arithmetic. The cases cover copying, uneven and
 * nested splits, updates before a start, cancellation through a chain, and several threads at
 * once.
 */
#include "tasks/forwarding_task_controller.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Records what a parent receives through its on_task_update.
class recording_controller : public task_controller {
public:
    void on_task_update(task_status status, int work_done) override {
        // Calls the base first so that the parent's own progress and status still build up as a
        // plain controller's would.
        task_controller::on_task_update(status, work_done);
        statuses.push_back(status);
        deltas.push_back(work_done);
    }
    std::vector<task_status> statuses;
    std::vector<int> deltas;
};

int64_t floor_share(int64_t scaled, int64_t progress, int64_t expected) {
    // The product is taken in int64_t so that INT_MAX × INT_MAX (about 4.6e18) fits; integer
    // division truncates, which is the floor for these non-negative values.
    return scaled * progress / expected;
}

} // namespace

TEST(task_controller, fresh_controller_is_not_started_and_empty) {
    task_controller c;
    EXPECT_EQ(c.get_task_status(), TASK_NOT_STARTED);
    EXPECT_EQ(c.get_task_expected_work(), 0);
    EXPECT_EQ(c.get_task_work_progress(), 0);
    EXPECT_FALSE(c.is_task_cancelled());
    EXPECT_EQ(c.get_task_progress_percentage(), 0.0f);
}

TEST(task_controller, updates_add_up_and_end_replaces_the_progress) {
    task_controller c;
    c.on_task_start(200);
    EXPECT_EQ(c.get_task_status(), TASK_RUNNING);
    c.on_task_update(TASK_RUNNING, 50);
    c.on_task_update(TASK_RUNNING, 70);
    EXPECT_EQ(c.get_task_work_progress(), 120);
    EXPECT_FLOAT_EQ(c.get_task_progress_percentage(), 0.6f);

    // Progress was 120; ending with 7 leaves exactly 7, while the expected work stays at 200.
    c.on_task_end(TASK_COMPLETED, 7);
    EXPECT_EQ(c.get_task_status(), TASK_COMPLETED);
    EXPECT_EQ(c.get_task_work_progress(), 7);
    EXPECT_EQ(c.get_task_expected_work(), 200);

    // With 200 of 200 done the percentage is exactly 1.0, a fraction and not a number out of a
    // hundred, just as 120 of 200 gave 0.6 above.
    c.on_task_end(TASK_COMPLETED, 200);
    EXPECT_EQ(c.get_task_progress_percentage(), 1.0f);
}

TEST(task_controller, a_second_start_resets_the_work_but_not_the_cancellation) {
    task_controller c;
    c.on_task_start(10);
    c.on_task_update(TASK_RUNNING, 4);
    c.cancel_task();
    c.on_task_start(30);
    EXPECT_EQ(c.get_task_expected_work(), 30);
    EXPECT_EQ(c.get_task_work_progress(), 0);
    EXPECT_TRUE(c.is_task_cancelled());
}

TEST(task_controller, copies_carry_the_state_and_live_on_their_own) {
    task_controller original;
    original.on_task_start(40);
    original.on_task_update(TASK_RUNNING, 15);
    original.cancel_task();

    // The copy is made on the heap so that it can be deleted while the original still has work to
    // report.
    auto* copy = new task_controller(original);
    EXPECT_EQ(copy->get_task_status(), TASK_RUNNING);
    EXPECT_EQ(copy->get_task_expected_work(), 40);
    EXPECT_EQ(copy->get_task_work_progress(), 15);
    EXPECT_TRUE(copy->is_task_cancelled());
    copy->on_task_update(TASK_RUNNING, 5);
    EXPECT_EQ(original.get_task_work_progress(), 15);
    // Each has its own mutex: destroying the copy leaves the original usable.
    delete copy;
    original.on_task_update(TASK_RUNNING, 1);
    EXPECT_EQ(original.get_task_work_progress(), 16);

    recording_controller parent;
    forwarding_task_controller forwarder(&parent);
    // The forwarder turns its 5 expected units into 10 for its parent, so the 5 units the copy
    // reports reach the parent as 10.
    forwarder.scale_work_to(10);
    forwarder.on_task_start(5);
    auto* forwarder_copy = new forwarding_task_controller(forwarder);
    forwarder_copy->on_task_update(TASK_RUNNING, 5);
    EXPECT_EQ(parent.get_task_work_progress(), 10) << "copy keeps parent and scaled work";
    // The copy counts its progress on its own: the original forwarder is still at 0.
    EXPECT_EQ(forwarder.get_task_work_progress(), 0);
    delete forwarder_copy;
    forwarder.on_task_update(TASK_RUNNING, 5);
    // The original's own 5 units out of 5 then add a further full share of 10.
    EXPECT_EQ(parent.get_task_work_progress(), 20);
}

struct forwarding_case {
    const char* name;
    int scaled;
    int expected;
    std::vector<int> updates;
    std::vector<int> forwarded; // what the parent receives per update; empty: only check sums
};

class forwarding_arithmetic : public ::testing::TestWithParam<forwarding_case> {};

TEST_P(forwarding_arithmetic, parent_receives_the_floor_of_the_scaled_running_total) {
    const forwarding_case& c = GetParam();
    recording_controller parent;
    forwarding_task_controller child(&parent);
    child.scale_work_to(c.scaled);
    child.on_task_start(c.expected);

    int64_t progress = 0;
    int64_t received = 0;
    // The sum of the deltas is checked after every update, not just at the end, so rounding cannot
    // drift and later catch up unseen.
    for (size_t i = 0; i < c.updates.size(); ++i) {
        child.on_task_update(TASK_RUNNING, c.updates[i]);
        progress += c.updates[i];
        ASSERT_EQ(parent.deltas.size(), i + 1);
        received += parent.deltas[i];
        EXPECT_EQ(received, floor_share(c.scaled, progress, c.expected)) << "after update " << i;
    }
    if (!c.forwarded.empty()) {
        EXPECT_EQ(parent.deltas, c.forwarded);
    }
    // Once all the expected work is reported, the parent must have exactly the scaled amount, with
    // no unit lost to rounding.
    if (progress == c.expected) {
        EXPECT_EQ(received, c.scaled);
    }
    EXPECT_EQ(child.get_task_work_progress(), progress);
}

// Worked numbers for the rows: thirds gives floor(100/3)=33, floor(200/3)=66, then 100, so the
// deltas are 33, 33, 34; scale_down gives totals 2, 4, 6, 7 for 333, 666, 999 and 1000 of 1000;
// int_max_share_of_three gives totals 715827882, 1431655764 and 2147483647. The lambda turns each
// row's name into the test's name.
INSTANTIATE_TEST_SUITE_P(
    task_controller, forwarding_arithmetic,
    ::testing::Values(
        forwarding_case{"thirds", 100, 3, {1, 1, 1}, {33, 33, 34}},
        forwarding_case{"one_unit_to_64", 64, 1, {1}, {64}},
        forwarding_case{"uneven_sizes", 1000, 997, {1, 2, 3, 500, 7, 11, 473}, {}},
        forwarding_case{"scale_down", 7, 1000, {333, 333, 333, 1}, {2, 2, 2, 1}},
        forwarding_case{"single_bytes_to_small_share", 3, 10, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {}},
        forwarding_case{"zero_sized_updates", 50, 4, {0, 2, 0, 2}, {0, 25, 0, 25}},
        forwarding_case{"partial_progress", 100, 1000, {333, 333}, {33, 33}},
        forwarding_case{
            "int_max_on_both_sides", INT_MAX, INT_MAX, {1, INT_MAX / 2, INT_MAX / 2}, {}},
        forwarding_case{
            "int_max_share_of_three", INT_MAX, 3, {1, 1, 1}, {715827882, 715827882, 715827883}},
        forwarding_case{"products_beyond_32_bits",
                        16 * 1024 * 1024,
                        2 * 1024 * 1024 + 1,
                        {65536, 1000000, 999999, 32770},
                        {}},
        forwarding_case{"large_expected_small_share", 1, INT_MAX, {INT_MAX - 1, 1}, {0, 1}}),
    [](const ::testing::TestParamInfo<forwarding_case>& info) { return info.param.name; });

TEST(forwarding_task_controller, every_split_of_the_work_delivers_exactly_the_share) {
    // Many uneven splits of the same work; the parent always ends at exactly S.
    const int expected = 4099;
    const int scaled = 65536;
    // Fifty seeds give fifty different splits, and the recurrence makes each split the same on
    // every run.
    for (unsigned seed = 1; seed <= 50; ++seed) {
        task_controller parent;
        forwarding_task_controller child(&parent);
        child.scale_work_to(scaled);
        child.on_task_start(expected);
        unsigned state = seed;
        int done = 0;
        while (done < expected) {
            state = state * 1103515245u + 12345u;
            // Steps range from 0 to 299, so zero-sized updates occur too; the last step is cut to
            // what remains, so done ends at exactly expected.
            int step = static_cast<int>((state >> 16) % 300);
            if (step > expected - done)
                step = expected - done;
            child.on_task_update(TASK_RUNNING, step);
            done += step;
            ASSERT_EQ(parent.get_task_work_progress(), floor_share(scaled, done, expected));
        }
        EXPECT_EQ(parent.get_task_work_progress(), scaled) << "seed " << seed;
    }
}

TEST(forwarding_task_controller, nested_forwarders_scale_again) {
    recording_controller top;
    top.on_task_start(1000);
    forwarding_task_controller middle(&top);
    middle.scale_work_to(1000);
    middle.on_task_start(3); // three blocks
    for (int block = 0; block < 3; ++block) {
        forwarding_task_controller inner(&middle);
        inner.scale_work_to(1);
        inner.on_task_start(64); // 64 bytes per block, in packets of 16
        // Each inner forwarder gives the middle 1 unit only at 64 bytes (floor(1×48/64) is still
        // 0), and the middle turns blocks 1, 2 and 3 into running totals of 333, 666 and 1000 for
        // the top.
        for (int packet = 0; packet < 4; ++packet)
            inner.on_task_update(TASK_RUNNING, 16);
        inner.on_task_end(TASK_COMPLETED, 64);
    }
    EXPECT_EQ(top.get_task_work_progress(), 1000);
    EXPECT_EQ(middle.get_task_work_progress(), 3);
    // on_task_end stays local: the top only ever saw updates.
    EXPECT_EQ(top.get_task_status(), TASK_RUNNING);
}

TEST(forwarding_task_controller, status_is_passed_on_with_each_update) {
    recording_controller parent;
    forwarding_task_controller child(&parent);
    child.scale_work_to(10);
    child.on_task_start(10);
    child.on_task_update(TASK_RUNNING, 3);
    // A cancelled status with zero units still reaches the parent, which takes that status as its
    // own.
    child.on_task_update(TASK_CANCELLED, 0);
    EXPECT_EQ(parent.statuses, (std::vector<task_status>{TASK_RUNNING, TASK_CANCELLED}));
    EXPECT_EQ(parent.get_task_status(), TASK_CANCELLED);
}

TEST(forwarding_task_controller, without_scaled_work_or_before_a_start_nothing_is_forwarded) {
    recording_controller parent;
    {
        // This forwarder has no scaled work, yet its update still reaches the parent with zero
        // units: that is the first 0 in parent.deltas below.
        forwarding_task_controller unscaled(&parent);
        unscaled.on_task_start(10);
        unscaled.on_task_update(TASK_RUNNING, 10);
    }
    // An update before any start has no expected work to divide by: it passes
    // the status on with zero units, and the forwarder still counts its own.
    forwarding_task_controller early(&parent);
    early.scale_work_to(100);
    early.on_task_update(TASK_RUNNING, 5);
    EXPECT_EQ(early.get_task_work_progress(), 5);
    EXPECT_EQ(parent.deltas, (std::vector<int>{0, 0}));

    // A start afterwards begins from scratch and delivers the full share.
    early.on_task_start(4);
    // With 4 expected and a scale of 100, 4 units give floor(100×4/4) = 100 to the parent.
    early.on_task_update(TASK_RUNNING, 4);
    EXPECT_EQ(parent.get_task_work_progress(), 100);
}

TEST(forwarding_task_controller, cancellation_is_seen_at_every_depth) {
    task_controller top;
    forwarding_task_controller first(&top);
    forwarding_task_controller second(&first);
    forwarding_task_controller third(&second);

    second.cancel_task(); // a forwarder's own flag is never consulted
    EXPECT_FALSE(second.is_task_cancelled());
    EXPECT_FALSE(third.is_task_cancelled());
    EXPECT_FALSE(top.is_task_cancelled());

    // Only the top is cancelled, and each forwarder below reports it, whatever its depth.
    top.cancel_task();
    EXPECT_TRUE(first.is_task_cancelled());
    EXPECT_TRUE(second.is_task_cancelled());
    EXPECT_TRUE(third.is_task_cancelled());
}

TEST(forwarding_task_controller, several_threads_at_once_lose_no_units) {
    const int threads = 4;
    const int updates_per_thread = 5000;
    task_controller top;
    top.on_task_start(1000);
    forwarding_task_controller shared(&top);
    shared.scale_work_to(1000);
    // Four threads add 1 unit each, 20000 in all; the exact totals at both levels show that no
    // update was lost between threads.
    shared.on_task_start(threads * updates_per_thread);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&shared, &top, t] {
            for (int i = 0; i < updates_per_thread; ++i) {
                shared.on_task_update(TASK_RUNNING, 1);
                if (shared.is_task_cancelled() && t == 0)
                    break;
                (void)top.get_task_progress_percentage();
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(shared.get_task_work_progress(), threads * updates_per_thread);
    EXPECT_EQ(top.get_task_work_progress(), 1000);

    // Cancelling from another thread while workers ask is seen by all of them.
    workers.clear();
    std::vector<int> seen(threads, 0);
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&shared, &seen, t] {
            // Each worker spins, yielding, until it sees through the forwarder the cancel made on
            // the top.
            while (!shared.is_task_cancelled()) {
                std::this_thread::yield();
            }
            seen[t] = 1;
        });
    }
    // The top is cancelled from the main thread only after every worker has started.
    top.cancel_task();
    for (auto& w : workers)
        w.join();
    EXPECT_EQ(seen, std::vector<int>(threads, 1));
}
