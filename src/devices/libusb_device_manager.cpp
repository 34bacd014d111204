#include "devices/libusb_device_manager.h"

#include "app/log.h"
#include "devices/tandro_device.h"
#include "usb/libusb_usb_device.h"

#include <exception>
#include <memory>
#include <set>
#include <stdexcept>

namespace {

const unsigned int vendor_maker = 0x20A0;
const unsigned int product_ngp_link = 0x4178;
const unsigned int product_ws_pellix = 0x4252;

// The USB layer reports library failures as "libusb error code <n> (<name>)".
bool is_access_refused(const std::string& message) {
    static const std::string access =
        "libusb error code " + std::to_string(static_cast<int>(LIBUSB_ERROR_ACCESS)) + " (";
    return message.find(access) != std::string::npos;
}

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

libusb_device_manager::libusb_device_manager() {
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
    start_auto_refresh();
}

libusb_device_manager::~libusb_device_manager() {
    log_start(LOG_TRACE, "~LibusbDeviceManager() {");
    stop_auto_refresh_and_wait();
    {
        std::lock_guard<std::mutex> context_lock(context_mutex);
        std::lock_guard<std::mutex> devices_lock(devices_mutex);
        for (auto& entry : connected_devices) {
            try {
                delete entry.second.programmer;
            } catch (const std::exception&) {
            }
            entry.second.programmer = nullptr;
            libusb_unref_device(entry.second.device);
        }
        connected_devices.clear();
        for (auto& entry : failed_devices)
            libusb_unref_device(entry.first);
        failed_devices.clear();
        if (libusb_initialized) {
            libusb_exit(context);
            context = nullptr;
            libusb_initialized = false;
        }
    }
    log_end("}");
}

bool libusb_device_manager::is_supported(unsigned int vendor, unsigned int product) {
    return vendor == vendor_maker &&
           (product == product_ngp_link || (product & ~0x4u) == product_ws_pellix);
}

libusb_device_manager::connected_device& libusb_device_manager::find(unsigned int id) {
    auto it = connected_devices.find(id);
    if (it == connected_devices.end())
        throw std::invalid_argument("Unknown connected device ID " + std::to_string(id));
    return it->second;
}

std::vector<unsigned int> libusb_device_manager::get_connected_devices() {
    std::lock_guard<std::mutex> lock(devices_mutex);
    std::vector<unsigned int> ids;
    ids.reserve(connected_devices.size());
    for (const auto& entry : connected_devices)
        ids.push_back(entry.first);
    return ids;
}

bool libusb_device_manager::try_get_connected_devices(std::vector<unsigned int>& ids) {
    std::unique_lock<std::mutex> lock(devices_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    ids.clear();
    for (const auto& entry : connected_devices)
        ids.push_back(entry.first);
    return true;
}

bool libusb_device_manager::is_connected(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return connected_devices.count(id) != 0;
}

unsigned int libusb_device_manager::get_vendor_id(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).vendor_id;
}

unsigned int libusb_device_manager::get_product_id(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).product_id;
}

std::string libusb_device_manager::get_manufacturer_string(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).manufacturer;
}

std::string libusb_device_manager::get_product_string(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).product;
}

std::string libusb_device_manager::get_serial_number(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).serial_number;
}

tandro_device* libusb_device_manager::get_tandro_device(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).programmer;
}

bool libusb_device_manager::is_device_claimed(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).claimed;
}

bool libusb_device_manager::try_claim_device(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    connected_device& record = find(id);
    if (record.claimed)
        return false;
    record.claimed = true;
    return true;
}

void libusb_device_manager::release_device(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    find(id).claimed = false;
}

std::vector<unusable_device> libusb_device_manager::get_unusable_devices() {
    std::lock_guard<std::mutex> lock(devices_mutex);
    std::vector<unusable_device> result;
    for (const auto& entry : failed_devices)
        result.push_back(entry.second.info);
    return result;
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

    std::map<unsigned int, bool> seen;
    for (const auto& entry : connected_devices)
        seen[entry.first] = false;
    std::set<libusb_device*> listed;

    for (std::size_t i = 0; i < listing.count; ++i) {
        libusb_device* device = listing.devices[i];
        libusb_device_descriptor descriptor{};
        libusb_get_device_descriptor(device, &descriptor);
        if (!is_supported(descriptor.idVendor, descriptor.idProduct))
            continue;
        listed.insert(device);
        bool known = false;
        for (const auto& entry : connected_devices) {
            if (entry.second.device == device) {
                seen[entry.first] = true;
                known = true;
                break;
            }
        }
        if (known)
            continue;
        auto failed = failed_devices.find(device);
        if (failed != failed_devices.end() && !failed->second.retry)
            continue;
        register_device(device, descriptor);
    }

    for (const auto& entry : seen) {
        if (entry.second)
            continue;
        auto it = connected_devices.find(entry.first);
        if (it == connected_devices.end() || it->second.claimed)
            continue;
        remove_device(it->second);
        connected_devices.erase(it);
    }
    // A device that failed set-up and has gone is forgotten; plugged in
    // again, it is a new device and is tried afresh.
    for (auto it = failed_devices.begin(); it != failed_devices.end();) {
        if (listed.count(it->first)) {
            ++it;
        } else {
            libusb_unref_device(it->first);
            it = failed_devices.erase(it);
        }
    }
}

void libusb_device_manager::register_device(libusb_device* device,
                                            const libusb_device_descriptor& descriptor) {
    connected_device record;
    record.vendor_id = descriptor.idVendor;
    record.product_id = descriptor.idProduct;
    record.device = device;
    std::unique_ptr<tandro_device> programmer;
    std::string failure;
    try {
        std::unique_ptr<usb::usb_device> usb(make_usb_device(device));
        usb->init();
        usb->open();
        record.manufacturer = usb->get_manufacturer_string();
        record.product = usb->get_product_string();
        record.serial_number = usb->get_serial_number();
        usb->close();
        programmer.reset(build_tandro_device(usb.get()));
        if (!programmer)
            throw std::runtime_error("USB device not identified as a programmer");
        usb.release(); // owned by the programmer now
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty())
            failure = "device set-up failed";
    } catch (...) {
        failure = "device set-up failed";
    }

    auto failed = failed_devices.find(device);
    if (!failure.empty()) {
        // No record is made; the failure is kept so that the user can be told.
        if (failed == failed_devices.end()) {
            failed = failed_devices.emplace(device, failed_device()).first;
            libusb_ref_device(device);
        }
        failed->second.info.vendor_id = record.vendor_id;
        failed->second.info.product_id = record.product_id;
        failed->second.info.reason = failure;
        failed->second.info.permission_denied = is_access_refused(failure);
        failed->second.retry = failed->second.info.permission_denied;
        return;
    }
    if (failed != failed_devices.end()) {
        libusb_unref_device(failed->first);
        failed_devices.erase(failed);
    }
    // The id is handed out only once the device is usable, so that a device
    // tried again and again does not use up ids.
    record.id = generate_id();
    record.programmer = programmer.get();
    connected_devices.emplace(record.id, record);
    programmer.release();
    libusb_ref_device(device);
}

void libusb_device_manager::remove_device(connected_device& record) {
    try {
        delete record.programmer;
    } catch (const std::exception&) {
    }
    record.programmer = nullptr;
    libusb_unref_device(record.device);
}
