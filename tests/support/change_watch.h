#pragma once

#include "devices/device_manager.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

// A registry's news of changes, for a test to wait on.
class change_watch {
public:
    device_manager::change_listener listener() {
        return [this] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++calls;
                if (on_change)
                    on_change();
            }
            changed.notify_all();
        };
    }

    // Waits, at most 10 s, for news after which done() holds: a change that
    // came without news is not seen. News counts from the end of the last
    // wait, so news that came between an action and the wait for it is not
    // missed. done() runs with the watch's lock held.
    template <class Done> bool news_until(Done done) {
        std::unique_lock<std::mutex> lock(mutex);
        const bool came = changed.wait_for(lock, std::chrono::seconds(10),
                                           [&] { return calls > seen && done(); });
        seen = calls;
        return came;
    }

    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    // The news up to the end of the last wait.
    int seen = 0;
    // Runs with each piece of news, on the thread that brings it, with the
    // watch's lock held.
    std::function<void()> on_change;
};
