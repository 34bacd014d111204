#include "devices/device_manager.h"

#include "app/log.h"

#include <exception>

constexpr std::chrono::nanoseconds device_manager::refresh_interval;

device_manager::device_manager() = default;

device_manager::~device_manager() {
    log_start(LOG_TRACE, "~DeviceManager() {");
    stop_auto_refresh_and_wait();
    log_end("}");
}

std::vector<unusable_device> device_manager::get_unusable_devices() {
    return {};
}

std::string device_manager::get_last_refresh_error() const {
    std::lock_guard<std::mutex> lock(error_mutex);
    return last_refresh_error;
}

unsigned int device_manager::generate_id() {
    return next_id++;
}

void device_manager::start_auto_refresh() {
    if (!refresh_stopped)
        return;
    // A thread that has already ended on a stop request but was not joined
    // yet must be joined before the handle takes a new thread.
    if (refresh_thread.joinable())
        refresh_thread.join();
    refresh_stopped = false;
    {
        std::lock_guard<std::mutex> lock(wait_mutex);
        stop_requested = false;
    }
    refresh_thread = std::thread(&device_manager::refresh_thread_function, this);
}

void device_manager::stop_auto_refresh_and_wait() {
    log_start(LOG_TRACE, "DeviceManager::stopAutoRefreshAndWait() {");
    {
        // Set under the wait lock so that the thread cannot miss the wake-up
        // between testing the flag and going to sleep.
        std::lock_guard<std::mutex> lock(wait_mutex);
        stop_requested = true;
    }
    wait_condition.notify_all();
    if (refresh_thread.joinable()) {
        log(LOG_TRACE, "waiting to join refresh_thread");
        refresh_thread.join();
        log_cont("refresh_thread joined");
    } else {
        log(LOG_TRACE, "refresh_thread already joined");
    }
    log_end("}");
}

void device_manager::refresh_thread_function() {
    using clock = std::chrono::steady_clock;
    clock::time_point deadline = clock::now() + refresh_interval;
    for (;;) {
        {
            // Sleep until the deadline or a stop request, whichever comes first.
            std::unique_lock<std::mutex> lock(wait_mutex);
            wait_condition.wait_until(lock, deadline, [this] { return stop_requested.load(); });
        }
        if (stop_requested)
            break;
        if (clock::now() < deadline)
            continue; // woken early without a stop request
        std::string failure;
        try {
            refresh_device_list();
        } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty())
                failure = "refresh failed";
        } catch (...) {
            failure = "refresh failed";
        }
        {
            // A failed pass is remembered; the next one runs as usual.
            std::lock_guard<std::mutex> lock(error_mutex);
            last_refresh_error = failure;
        }
        deadline = clock::now() + refresh_interval;
    }
    refresh_stopped = true;
}
