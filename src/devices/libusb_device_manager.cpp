#include "devices/libusb_device_manager.h"

#include "app/log.h"
#include "usb/libusb_usb_device.h"

#include <set>
#include <string>

namespace {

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

usb::usb_device* libusb_device_manager::make_usb_device(libusb_device* device) {
    return new usb::libusb_usb_device(device);
}

std::string libusb_device_manager::get_init_error() const {
    return init_error;
}

void libusb_device_manager::refresh_device_list() {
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
