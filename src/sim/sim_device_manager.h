#pragma once

#include "devices/device_registry.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class sim_usb_device;
namespace usb {
class usb_device;
}

// A registry of emulated programmers, in place of the USB bus. Emulated
// devices are plugged into its bus and unplugged from it at any time; each
// pass registers what is new and drops what has gone, exactly as the USB
// registry does: ids from 0 never reused, claims, identification read once,
// a refresh thread, failed set-ups kept with their reason.
//
// The registry keeps each emulated device for as long as it is plugged in or
// registered; the programmer object owns a shared handle on it, so tests and
// the emulation's controls can reach the device while the program uses it.
class sim_device_manager : public device_registry<unsigned int> {
public:
    // device: the bus id.
    using connected_device = registered_device<unsigned int>;

    // Puts a device of the bus into a wrapper of the caller's (a recorder)
    // before it is set up; returns the wrapper, which owns the device.
    using device_wrapper =
        std::function<usb::usb_device*(usb::usb_device* device, unsigned int bus_id)>;

    // Starts the refresh thread; the first pass runs one second later.
    sim_device_manager();
    // The same, with every device it sets up put into the wrapper first.
    explicit sim_device_manager(device_wrapper wrap);
    ~sim_device_manager() override;

    // A registry with the emulated programmers the program offers: a Neo Geo
    // Pocket flash cartridge with its programmer built in, a Neo Geo Pocket
    // link programmer holding a retail cartridge, and a WonderSwan flash
    // cartridge with several slots.
    static sim_device_manager* make_with_default_devices();
    // Those programmers, fresh, not yet plugged into any registry.
    static std::vector<std::shared_ptr<sim_usb_device>> default_devices();

    // Plugs an emulated device into the bus and returns its bus id (1, 2, ...).
    unsigned int plug(std::shared_ptr<sim_usb_device> device);
    // Unplugs it: an emulated programmer is disconnected at once (its
    // transfers fail from now on); the next pass drops it unless claimed.
    void unplug(unsigned int bus_id);
    // The emulated device on the bus, or null once unplugged.
    std::shared_ptr<sim_usb_device> bus_device(unsigned int bus_id) const;
    // The bus id of a registered device.
    unsigned int get_bus_id(unsigned int id);
    // The bus ids of the devices plugged in, in ascending order.
    std::vector<unsigned int> bus_ids() const;

    void refresh_device_list() override;

protected:
    // A refused open, as an emulated device reports it (set_access_refused).
    bool is_access_refused(const std::string& reason) const override;

private:
    // The emulated bus, guarded by its own lock like the USB library's state.
    mutable std::mutex bus_mutex;
    std::map<unsigned int, std::shared_ptr<sim_usb_device>> bus;
    unsigned int next_bus_id = 1;
    const device_wrapper wrap;

    // Same roles and order as in the USB registry: context before devices.
    std::mutex context_mutex;
    std::map<unsigned int, connected_device> connected_devices;
    std::mutex devices_mutex;
};
