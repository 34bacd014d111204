#include "devices/device_manager.h"

#include "app/log.h"
#include "devices/programmer_models.h"
#include "usb/usb_device.h"

#include <exception>
#include <memory>

namespace {

// The USB settings that both programmers select in their init().
const unsigned int programmer_timeout_ms = 2000;
const unsigned int programmer_configuration = 1;
const unsigned int programmer_interface = 0;
const unsigned int programmer_input_endpoint = 0x81;
const unsigned int programmer_output_endpoint = 0x02;

} // namespace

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
