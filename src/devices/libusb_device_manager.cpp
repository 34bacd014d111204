#include "devices/libusb_device_manager.h"

#include "base/log.h"
#include "usb/libusb_usb_device.h"

#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace {

// Every programmer served is the maker's.
constexpr int MAKER_VENDOR_ID = 0x20A0;

// Frees the bus listing with its references when the pass ends.
class device_list {
public:
    explicit device_list(libusb_context* context) {
        ssize_t n = libusb_get_device_list(context, &devices);
        count = n < 0 ? 0 : static_cast<std::size_t>(n);
        if (n < 0)
            devices = nullptr;
    }
    device_list(const device_list&) = delete;
    device_list& operator=(const device_list&) = delete;
    ~device_list() {
        if (devices)
            libusb_free_device_list(devices, 1);
    }

    libusb_device** devices = nullptr;
    std::size_t count = 0;
};

} // namespace

libusb_device_manager::libusb_device_manager() : libusb_device_manager(without_refresh_thread()) {
    start_auto_refresh();
}

libusb_device_manager::libusb_device_manager(without_refresh_thread)
    : device_registry(connected_devices, devices_mutex) {
    {
        std::lock_guard<std::mutex> lock(context_mutex);
        int rc = libusb_init(&context);
        if (rc == 0) {
            libusb_initialized = true;
            start_hotplug();
        } else {
            // Passes must never use a context that was not set up.
            context = nullptr;
            init_error = std::string("libusb error code ") + std::to_string(rc) + " (" +
                         libusb_error_name(rc) + ")";
        }
    }
}

libusb_device_manager::~libusb_device_manager() {
    log_start(LOG_TRACE, "~LibusbDeviceManager() {");
    stop_auto_refresh_and_wait();
    stop_hotplug();
    {
        std::lock_guard<std::mutex> context_lock(context_mutex);
        std::lock_guard<std::mutex> devices_lock(devices_mutex);
        remove_all();
        if (libusb_initialized) {
            libusb_exit(context);
            context = nullptr;
            libusb_initialized = false;
        }
    }
    log_end("}");
}

void libusb_device_manager::start_hotplug() {
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return;
    const int rc = libusb_hotplug_register_callback(
        context,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        static_cast<libusb_hotplug_flag>(0), MAKER_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY,
        LIBUSB_HOTPLUG_MATCH_ANY, &libusb_device_manager::hotplug_event, this, &hotplug_handle);
    if (rc != LIBUSB_SUCCESS)
        return; // passes once a second, as without hot-plug
    hotplug_registered = true;
    set_refresh_period(safety_net_interval);
    event_thread = std::thread([this] {
        while (!events_stopping) {
            const int rc = libusb_handle_events_completed(context, nullptr);
            // A failing event loop must not spin: the periodic pass still runs.
            if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
}

void libusb_device_manager::stop_hotplug() {
    if (!hotplug_registered)
        return;
    libusb_hotplug_deregister_callback(context, hotplug_handle);
    hotplug_registered = false;
    events_stopping = true;
    // Wakes the event thread from its wait; a wake-up sent before it waits
    // is kept for its next wait.
    libusb_interrupt_event_handler(context);
    if (event_thread.joinable())
        event_thread.join();
}

int LIBUSB_CALL libusb_device_manager::hotplug_event(libusb_context*, libusb_device* device,
                                                     libusb_hotplug_event event, void* registry) {
    // On the library's event thread, which must not wait for a pass (a pass
    // waits for that thread's events): only note the news and ask for a pass.
    auto* self = static_cast<libusb_device_manager*>(registry);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        self->note_arrival(device);
    self->request_refresh();
    return 0; // keep the callback
}

usb::usb_device* libusb_device_manager::make_usb_device(libusb_device* device) {
    return new usb::libusb_usb_device(device, context);
}

std::string libusb_device_manager::get_init_error() const {
    return init_error;
}

void libusb_device_manager::refresh_device_list() {
    {
        // Locals are released in reverse order: the registry lock, then the
        // listing, then the context lock.
        std::lock_guard<std::mutex> context_lock(context_mutex);
        if (!libusb_initialized)
            return;
        device_list listing(context);
        std::lock_guard<std::mutex> devices_lock(devices_mutex);

        std::map<unsigned int, bool> seen = start_pass();
        std::set<libusb_device*> listed;
        for (std::size_t i = 0; i < listing.count; ++i) {
            libusb_device* device = listing.devices[i];
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(device, &descriptor);
            if (!is_supported(descriptor.idVendor, descriptor.idProduct))
                continue;
            listed.insert(device);
            if (!is_settled(device, seen))
                set_up_device(device, descriptor.idVendor, descriptor.idProduct,
                              [this, device] { return make_usb_device(device); });
        }
        finish_pass(seen, listed);
    }
    announce_changes();
}

void libusb_device_manager::hold_device(libusb_device* const& device) {
    libusb_ref_device(device);
}

void libusb_device_manager::let_go_of_device(libusb_device* const& device) {
    libusb_unref_device(device);
}

bool libusb_device_manager::is_access_refused(const std::string& reason) const {
    // The USB layer reports library failures as "libusb error code <n> (<name>)".
    static const std::string access =
        "libusb error code " + std::to_string(static_cast<int>(LIBUSB_ERROR_ACCESS)) + " (";
    return reason.find(access) != std::string::npos;
}
