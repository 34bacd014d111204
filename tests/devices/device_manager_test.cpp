#include "devices/device_registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A registry with no devices whose passes only record when and where they ran.
class recording_manager : public device_registry<int> {
public:
    struct pass {
        clock_type::time_point start;
        clock_type::time_point end;
        std::thread::id thread;
        std::string error_before;
    };

    recording_manager() : device_registry(records, records_mutex) {}
    ~recording_manager() override { stop_auto_refresh_and_wait(); }

    void refresh_device_list() override {
        pass p;
        p.start = clock_type::now();
        p.thread = std::this_thread::get_id();
        p.error_before = get_last_refresh_error();
        std::function<void()> action;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++running;
            max_running = std::max(max_running, running);
            action = on_pass;
        }
        changed.notify_all();
        struct leave {
            recording_manager* self;
            pass& p;
            ~leave() {
                {
                    std::lock_guard<std::mutex> lock(self->mutex);
                    --self->running;
                    p.end = clock_type::now();
                    self->passes.push_back(p);
                }
                self->changed.notify_all();
            }
        } guard{this, p};
        if (action)
            action();
    }

    unsigned int next() { return generate_id(); }

    // Waits until n passes have ended.
    bool wait_for_passes(std::size_t n, milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return passes.size() >= n; });
    }
    bool wait_for_running(milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] { return running > 0; });
    }
    std::vector<pass> recorded() {
        std::lock_guard<std::mutex> lock(mutex);
        return passes;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::function<void()> on_pass;
    int running = 0;
    int max_running = 0;
    std::vector<pass> passes;

private:
    std::map<unsigned int, record> records;
    std::mutex records_mutex;
};

TEST(device_manager_test, ids_count_up_from_zero) {
    recording_manager manager;
    EXPECT_EQ(0u, manager.next());
    EXPECT_EQ(1u, manager.next());
    EXPECT_EQ(2u, manager.next());
}

TEST(device_manager_test, stopping_without_a_thread_returns_at_once_and_twice) {
    recording_manager manager;
    manager.stop_auto_refresh_and_wait();
    manager.stop_auto_refresh_and_wait();
    EXPECT_TRUE(manager.recorded().empty());
}

// One thread, a second between the end of a pass and the start of the next,
// and a pass that throws neither ends the thread nor stops later passes.
TEST(device_manager_test, passes_run_a_second_apart_on_one_thread_and_survive_a_failure) {
    recording_manager manager;
    int calls = 0;
    manager.on_pass = [&] {
        if (++calls == 1)
            throw std::runtime_error("bus listing failed");
        std::this_thread::sleep_for(milliseconds(100));
    };
    clock_type::time_point started = clock_type::now();
    manager.start_auto_refresh();
    manager.start_auto_refresh(); // no second thread
    ASSERT_TRUE(manager.wait_for_passes(3, milliseconds(10000)));
    manager.stop_auto_refresh_and_wait();

    std::vector<recording_manager::pass> passes = manager.recorded();
    ASSERT_GE(passes.size(), 3u);
    EXPECT_EQ(1, manager.max_running);
    EXPECT_GE(passes[0].start - started, milliseconds(1000));
    for (std::size_t i = 1; i < passes.size(); ++i) {
        EXPECT_EQ(passes[0].thread, passes[i].thread);
        EXPECT_GE(passes[i].start - passes[i - 1].end, milliseconds(1000));
    }
    EXPECT_EQ("", passes[0].error_before);
    EXPECT_EQ("bus listing failed", passes[1].error_before);
    EXPECT_EQ("", passes[2].error_before);
    EXPECT_EQ("", manager.get_last_refresh_error());
}

// The idle wait is no obstacle to a stop request: it is seen at once.
TEST(device_manager_test, a_stop_request_ends_the_idle_wait_at_once) {
    recording_manager manager;
    manager.start_auto_refresh();
    std::this_thread::sleep_for(milliseconds(50));
    clock_type::time_point asked = clock_type::now();
    manager.stop_auto_refresh_and_wait();
    EXPECT_LT(clock_type::now() - asked, milliseconds(500));
    EXPECT_TRUE(manager.recorded().empty());
}

// A stop request made during a pass waits for that pass and starts no other;
// the thread can be started again afterwards.
TEST(device_manager_test, a_stop_during_a_pass_waits_for_it_and_the_thread_can_restart) {
    recording_manager manager;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    manager.on_pass = [released] { released.wait(); };
    manager.start_auto_refresh();
    ASSERT_TRUE(manager.wait_for_running(milliseconds(5000)));

    std::future<void> stopping =
        std::async(std::launch::async, [&] { manager.stop_auto_refresh_and_wait(); });
    EXPECT_EQ(std::future_status::timeout, stopping.wait_for(milliseconds(200)));
    release.set_value();
    stopping.get();
    EXPECT_EQ(1u, manager.recorded().size());

    manager.on_pass = nullptr;
    manager.start_auto_refresh();
    ASSERT_TRUE(manager.wait_for_passes(2, milliseconds(5000)));
    manager.stop_auto_refresh_and_wait();
}

// A request for a pass is served at once by the refresh thread, however long
// the period; requests made before the pass starts are served by that one
// pass, and one made during a pass brings another.
TEST(device_manager_test, a_requested_pass_comes_at_once_and_serves_every_request_before_it) {
    recording_manager manager;
    manager.set_refresh_period(std::chrono::hours(1));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int calls = 0;
    manager.on_pass = [&, released] {
        if (++calls == 1)
            released.wait();
    };
    manager.start_auto_refresh();
    manager.request_refresh();
    ASSERT_TRUE(manager.wait_for_running(milliseconds(10000)));
    // Asked for during the first pass: one more pass, not three.
    manager.request_refresh();
    manager.request_refresh();
    manager.request_refresh();
    release.set_value();
    ASSERT_TRUE(manager.wait_for_passes(2, milliseconds(10000)));
    // The hour-long period brings nothing more meanwhile; a stop ends the wait.
    EXPECT_FALSE(manager.wait_for_passes(3, milliseconds(300)));
    manager.stop_auto_refresh_and_wait();
    EXPECT_EQ(2u, manager.recorded().size());
    EXPECT_EQ(2u, manager.completed_passes());
}

} // namespace
