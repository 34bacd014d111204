#include "devices/device_manager.h"

#include "base/log.h"
#include "devices/programmer_models.h"
#include "usb/usb_device.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

namespace {

// The USB settings that both programmers select in their init().
const unsigned int programmer_timeout_ms = 2000;
const unsigned int programmer_configuration = 1;
const unsigned int programmer_interface = 0;
const unsigned int programmer_input_endpoint = 0x81;
const unsigned int programmer_output_endpoint = 0x02;

} // namespace

constexpr std::chrono::milliseconds device_manager::refresh_interval;
constexpr std::chrono::milliseconds device_manager::safety_net_interval;

device_manager::device_manager() = default;

device_manager::~device_manager() {
    log_start(LOG_TRACE, "~DeviceManager() {");
    stop_auto_refresh_and_wait();
    log_end("}");
}

std::vector<unusable_device> device_manager::get_unusable_devices() {
    return {};
}

bool device_manager::try_get_unusable_devices(std::vector<unusable_device>& devices) {
    devices = get_unusable_devices();
    return true;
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

void device_manager::request_refresh() {
    request_refresh_at(refresh_clock::now());
}

void device_manager::request_refresh_at(refresh_clock::time_point when) {
    {
        std::lock_guard<std::mutex> lock(wait_mutex);
        if (when >= requested_pass)
            return;
        requested_pass = when;
    }
    wait_condition.notify_all();
}

void device_manager::set_refresh_period(std::chrono::milliseconds new_period) {
    {
        std::lock_guard<std::mutex> lock(wait_mutex);
        period = new_period;
    }
    wait_condition.notify_all();
}

std::chrono::milliseconds device_manager::refresh_period() const {
    std::lock_guard<std::mutex> lock(wait_mutex);
    return period;
}

std::uint64_t device_manager::completed_passes() const {
    return passes.load();
}

void device_manager::set_change_listener(change_listener new_listener) {
    std::lock_guard<std::mutex> lock(listener_mutex);
    listener = std::move(new_listener);
}

void device_manager::notify_change() {
    std::lock_guard<std::mutex> lock(listener_mutex);
    if (listener)
        listener();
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
    std::unique_lock<std::mutex> lock(wait_mutex);
    // The first pass one second after the start, then one a period after the
    // end of the one before, unless one is asked for sooner.
    refresh_clock::time_point periodic_pass = refresh_clock::now() + refresh_interval;
    bool first = true;
    refresh_clock::time_point last_end;
    while (!stop_requested) {
        if (!first)
            periodic_pass = last_end + period;
        const refresh_clock::time_point due = std::min(periodic_pass, requested_pass);
        if (refresh_clock::now() < due) {
            // Until then, or until a stop, a request or a new period; then
            // look again.
            wait_condition.wait_until(lock, due);
            continue;
        }
        // A request made while the pass runs asks for another one.
        requested_pass = refresh_clock::time_point::max();
        lock.unlock();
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
            std::lock_guard<std::mutex> error_lock(error_mutex);
            last_refresh_error = failure;
        }
        passes.fetch_add(1);
        lock.lock();
        last_end = refresh_clock::now();
        first = false;
    }
    refresh_stopped = true;
}

tandro_device* device_manager::build_tandro_device(usb::usb_device* usb) {
    usb->init();
    const usb::usb_device::device_description& description = usb->get_device_description();
    const programmer_model* model =
        find_programmer_model(description.vendor_id, description.product_id);
    if (!model)
        return nullptr;
    // Make the programmer's selections before a programmer object takes the
    // device, so that a device which cannot take them is refused while it is
    // still plainly the caller's. On a closed device they cause no traffic.
    usb->set_timeout(programmer_timeout_ms);
    usb->set_configuration(programmer_configuration);
    usb->set_interface(programmer_interface);
    usb->set_input_endpoint(programmer_input_endpoint);
    usb->set_output_endpoint(programmer_output_endpoint);
    std::unique_ptr<tandro_device> programmer(model->make_programmer(usb));
    // A programmer whose init() did not complete leaves the device to the caller.
    programmer->init();
    return programmer.release();
}
