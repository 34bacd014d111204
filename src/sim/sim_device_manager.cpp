/*
 * Emulates a USB bus for the device registry. plug and unplug edit a map of bus ids to emulated
 * devices under bus_mutex and ask the refresh thread for a pass. Each pass copies that map and
 * hands it to the registry's pass methods, which set up new devices and drop departed ones. Locks
 * are taken context first, then bus briefly, then devices, and changes are announced only after
 * all are released.
 */
#include "sim/sim_device_manager.h"

#include "base/log.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_shared_usb_device.h"
#include "sim/sim_usb_device.h"
#include "sim/sim_ws_programmer.h"

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

sim_device_manager::sim_device_manager() : sim_device_manager(device_wrapper()) {}

sim_device_manager::sim_device_manager(device_wrapper wrap)
    : device_registry(connected_devices, devices_mutex), wrap(std::move(wrap)) {
    // The emulated bus tells of every plug and unplug.
    set_refresh_period(safety_net_interval);
    start_auto_refresh();
}

sim_device_manager* sim_device_manager::make_with_default_devices() {
    // The unique_ptr frees the manager if a plug throws; the caller owns the returned pointer.
    std::unique_ptr<sim_device_manager> manager(new sim_device_manager);
    for (auto& device : default_devices())
        manager->plug(std::move(device));
    return manager.release();
}

std::vector<std::shared_ptr<sim_usb_device>> sim_device_manager::default_devices() {
    std::vector<std::shared_ptr<sim_usb_device>> devices;
    devices.emplace_back(sim_make_ngp_pellix());
    devices.emplace_back(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge()));
    devices.emplace_back(sim_ws_make_multigame_programmer());
    return devices;
}

sim_device_manager::~sim_device_manager() {
    log_start(LOG_TRACE, "~SimDeviceManager() {");
    // The refresh thread is stopped before the locks are taken, so no pass can run while the
    // registered devices are removed; the locks follow the same context-then-devices order as a
    // pass.
    stop_auto_refresh_and_wait();
    {
        std::lock_guard<std::mutex> context_lock(context_mutex);
        std::lock_guard<std::mutex> devices_lock(devices_mutex);
        remove_all();
    }
    log_end("}");
}

unsigned int sim_device_manager::plug(std::shared_ptr<sim_usb_device> device) {
    if (!device)
        throw std::invalid_argument("No emulated device to plug in");
    unsigned int bus_id = 0;
    {
        std::lock_guard<std::mutex> lock(bus_mutex);
        // Ids only grow, starting at 1, so an unplugged device's id is not handed out again.
        bus_id = next_bus_id++;
        bus[bus_id] = std::move(device);
    }
    // As a hot-plug callback does: note it, and have the refresh thread look.
    note_arrival(bus_id);
    request_refresh();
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
    // The device is disconnected outside bus_mutex and after it has left the map, so a pass that
    // starts now no longer lists it.
    device->disconnect();
    request_refresh();
}

std::shared_ptr<sim_usb_device> sim_device_manager::bus_device(unsigned int bus_id) const {
    std::lock_guard<std::mutex> lock(bus_mutex);
    auto it = bus.find(bus_id);
    return it == bus.end() ? nullptr : it->second;
}

unsigned int sim_device_manager::get_bus_id(unsigned int id) {
    return device_of(id);
}

std::vector<unsigned int> sim_device_manager::bus_ids() const {
    std::lock_guard<std::mutex> lock(bus_mutex);
    std::vector<unsigned int> ids;
    for (const auto& entry : bus)
        ids.push_back(entry.first);
    return ids;
}

bool sim_device_manager::is_access_refused(const std::string& reason) const {
    // Matches the text a refusal carries; -3 is libusb's access-denied code.
    return reason.find("libusb error code -3 (") != std::string::npos;
}

void sim_device_manager::refresh_device_list() {
    {
        std::lock_guard<std::mutex> context_lock(context_mutex);
        std::map<unsigned int, std::shared_ptr<sim_usb_device>> listing;
        {
            std::lock_guard<std::mutex> lock(bus_mutex);
            // A copy of the bus, so bus_mutex is not held while devices are set up and plug or
            // unplug can proceed meanwhile.
            listing = bus;
        }
        std::lock_guard<std::mutex> devices_lock(devices_mutex);

        std::map<unsigned int, bool> seen = start_pass();
        std::set<unsigned int> listed;
        for (const auto& plugged : listing) {
            listed.insert(plugged.first);
            if (!is_settled(plugged.first, seen))
                // What an emulated device is becomes known only once it is set up.
                set_up_device(plugged.first, 0, 0, [this, &plugged]() -> usb::usb_device* {
                    auto device = std::make_unique<sim_shared_usb_device>(plugged.second);
                    if (!wrap)
                        return device.release();
                    // If wrap throws, the unique_ptr still owns the device and frees it; once wrap
                    // returns, ownership has passed to the wrapper.
                    usb::usb_device* wrapped = wrap(device.get(), plugged.first);
                    device.release();
                    return wrapped;
                });
        }
        finish_pass(seen, listed);
    }
    announce_changes();
}
