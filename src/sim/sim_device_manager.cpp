#include "sim/sim_device_manager.h"

#include "app/log.h"
#include "devices/tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_shared_usb_device.h"
#include "sim/sim_usb_device.h"
#include "sim/sim_ws_programmer.h"
#include "usb/usb_device.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace {

// The same products as on the USB bus; others are ignored.
bool is_supported(unsigned int vendor, unsigned int product) {
    return vendor == 0x20A0 && (product == 0x4178 || (product & ~0x4u) == 0x4252);
}

} // namespace

sim_device_manager::sim_device_manager() {
    start_auto_refresh();
}

sim_device_manager* sim_device_manager::make_with_default_devices() {
    std::unique_ptr<sim_device_manager> manager(new sim_device_manager);
    manager->plug(std::shared_ptr<sim_usb_device>(sim_make_ngp_pellix()));
    manager->plug(
        std::shared_ptr<sim_usb_device>(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge())));
    manager->plug(std::shared_ptr<sim_usb_device>(sim_ws_make_multigame_programmer()));
    return manager.release();
}

sim_device_manager::~sim_device_manager() {
    log_start(LOG_TRACE, "~SimDeviceManager() {");
    stop_auto_refresh_and_wait();
    {
        std::lock_guard<std::mutex> context_lock(context_mutex);
        std::lock_guard<std::mutex> devices_lock(devices_mutex);
        for (auto& entry : connected_devices)
            remove_device(entry.second);
        connected_devices.clear();
        failed_devices.clear();
    }
    log_end("}");
}

unsigned int sim_device_manager::plug(std::shared_ptr<sim_usb_device> device) {
    if (!device)
        throw std::invalid_argument("No emulated device to plug in");
    std::lock_guard<std::mutex> lock(bus_mutex);
    unsigned int bus_id = next_bus_id++;
    bus[bus_id] = std::move(device);
    return bus_id;
}

void sim_device_manager::unplug(unsigned int bus_id) {
    std::shared_ptr<sim_usb_device> device;
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        auto it = bus.find(bus_id);
        if (it == bus.end())
            throw std::invalid_argument("Unknown bus ID " + std::to_string(bus_id));
        device = std::move(it->second);
        bus.erase(it);
    }
    device->disconnect();
}

std::shared_ptr<sim_usb_device> sim_device_manager::bus_device(unsigned int bus_id) const {
    std::lock_guard<std::mutex> lock(bus_mutex);
    auto it = bus.find(bus_id);
    return it == bus.end() ? nullptr : it->second;
}

sim_device_manager::connected_device& sim_device_manager::find(unsigned int id) {
    auto it = connected_devices.find(id);
    if (it == connected_devices.end())
        throw std::invalid_argument("Unknown connected device ID " + std::to_string(id));
    return it->second;
}

unsigned int sim_device_manager::get_bus_id(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).bus_id;
}

std::vector<unsigned int> sim_device_manager::get_connected_devices() {
    std::lock_guard<std::mutex> lock(devices_mutex);
    std::vector<unsigned int> ids;
    for (const auto& entry : connected_devices)
        ids.push_back(entry.first);
    return ids;
}

bool sim_device_manager::try_get_connected_devices(std::vector<unsigned int>& ids) {
    std::unique_lock<std::mutex> lock(devices_mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return false;
    ids.clear();
    for (const auto& entry : connected_devices)
        ids.push_back(entry.first);
    return true;
}

bool sim_device_manager::is_connected(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return connected_devices.count(id) != 0;
}

unsigned int sim_device_manager::get_vendor_id(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).vendor_id;
}

unsigned int sim_device_manager::get_product_id(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).product_id;
}

std::string sim_device_manager::get_manufacturer_string(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).manufacturer;
}

std::string sim_device_manager::get_product_string(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).product;
}

std::string sim_device_manager::get_serial_number(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).serial_number;
}

tandro_device* sim_device_manager::get_tandro_device(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).programmer;
}

bool sim_device_manager::is_device_claimed(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    return find(id).claimed;
}

bool sim_device_manager::try_claim_device(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    connected_device& record = find(id);
    if (record.claimed)
        return false;
    record.claimed = true;
    return true;
}

void sim_device_manager::release_device(unsigned int id) {
    std::lock_guard<std::mutex> lock(devices_mutex);
    find(id).claimed = false;
}

std::vector<unusable_device> sim_device_manager::get_unusable_devices() {
    std::lock_guard<std::mutex> lock(devices_mutex);
    std::vector<unusable_device> result;
    for (const auto& entry : failed_devices)
        result.push_back(entry.second.info);
    return result;
}

void sim_device_manager::refresh_device_list() {
    std::lock_guard<std::mutex> context_lock(context_mutex);
    std::map<unsigned int, std::shared_ptr<sim_usb_device>> listing;
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        listing = bus;
    }
    std::lock_guard<std::mutex> devices_lock(devices_mutex);

    std::map<unsigned int, bool> seen;
    for (const auto& entry : connected_devices)
        seen[entry.first] = false;

    for (const auto& plugged : listing) {
        bool known = false;
        for (const auto& entry : connected_devices) {
            if (entry.second.bus_id == plugged.first) {
                seen[entry.first] = true;
                known = true;
                break;
            }
        }
        if (known || failed_devices.count(plugged.first))
            continue;
        register_device(plugged.first, plugged.second);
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
    for (auto it = failed_devices.begin(); it != failed_devices.end();) {
        if (listing.count(it->first))
            ++it;
        else
            it = failed_devices.erase(it);
    }
}

void sim_device_manager::register_device(unsigned int bus_id,
                                         const std::shared_ptr<sim_usb_device>& device) {
    connected_device record;
    record.bus_id = bus_id;
    record.device = device;
    std::unique_ptr<tandro_device> programmer;
    std::string failure;
    try {
        std::unique_ptr<usb::usb_device> link(new sim_shared_usb_device(device));
        link->init();
        const usb::usb_device::device_description& description = link->get_device_description();
        record.vendor_id = description.vendor_id;
        record.product_id = description.product_id;
        if (!is_supported(record.vendor_id, record.product_id))
            return; // not a programmer: no id, no record, no note
        link->open();
        record.manufacturer = link->get_manufacturer_string();
        record.product = link->get_product_string();
        record.serial_number = link->get_serial_number();
        link->close();
        programmer.reset(build_tandro_device(link.get()));
        if (!programmer)
            throw std::runtime_error("USB device not identified as a programmer");
        link.release(); // owned by the programmer now
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty())
            failure = "device set-up failed";
    } catch (...) {
        failure = "device set-up failed";
    }
    if (!failure.empty()) {
        failed_device& failed = failed_devices[bus_id];
        failed.info.vendor_id = record.vendor_id;
        failed.info.product_id = record.product_id;
        failed.info.reason = failure;
        failed.info.permission_denied = false;
        return;
    }
    record.id = generate_id();
    record.programmer = programmer.get();
    connected_devices.emplace(record.id, record);
    programmer.release();
}

void sim_device_manager::remove_device(connected_device& record) {
    try {
        delete record.programmer;
    } catch (const std::exception&) {
    }
    record.programmer = nullptr;
    record.device.reset();
}
