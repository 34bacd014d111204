#pragma once

#include "devices/device_manager.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class sim_usb_device;

// A registry of emulated programmers, in place of the USB bus. Emulated
// devices are plugged into its bus and unplugged from it at any time; each
// pass registers what is new and drops what has gone, exactly as the USB
// registry does: ids from 0 never reused, claims, identification read once,
// a refresh thread, failed set-ups kept with their reason.
//
// The registry keeps each emulated device for as long as it is plugged in or
// registered; the programmer object owns a shared handle on it, so tests and
// the emulation's controls can reach the device while the program uses it.
class sim_device_manager : public device_manager {
public:
    struct connected_device {
        unsigned int id = 0;
        unsigned int vendor_id = 0;
        unsigned int product_id = 0;
        std::string manufacturer;
        std::string product;
        std::string serial_number;
        unsigned int bus_id = 0;
        std::shared_ptr<sim_usb_device> device;
        // Owned; owns a shared handle on the emulated device.
        tandro_device* programmer = nullptr;
        bool claimed = false;
    };

    // Starts the refresh thread; the first pass runs one second later.
    sim_device_manager();
    ~sim_device_manager() override;

    // A registry with the emulated programmers the program offers: a Neo Geo
    // Pocket flash cartridge with its programmer built in, a Neo Geo Pocket
    // link programmer holding a retail cartridge, and a WonderSwan flash
    // cartridge with several slots.
    static sim_device_manager* make_with_default_devices();

    // Plugs an emulated device into the bus and returns its bus id (1, 2, ...).
    unsigned int plug(std::shared_ptr<sim_usb_device> device);
    // Unplugs it: an emulated programmer is disconnected at once (its
    // transfers fail from now on); the next pass drops it unless claimed.
    void unplug(unsigned int bus_id);
    // The emulated device on the bus, or null once unplugged.
    std::shared_ptr<sim_usb_device> bus_device(unsigned int bus_id) const;
    // The bus id of a registered device.
    unsigned int get_bus_id(unsigned int id);

    std::vector<unsigned int> get_connected_devices() override;
    bool try_get_connected_devices(std::vector<unsigned int>& ids) override;
    bool is_connected(unsigned int id) override;
    unsigned int get_vendor_id(unsigned int id) override;
    unsigned int get_product_id(unsigned int id) override;
    std::string get_manufacturer_string(unsigned int id) override;
    std::string get_product_string(unsigned int id) override;
    std::string get_serial_number(unsigned int id) override;
    tandro_device* get_tandro_device(unsigned int id) override;
    bool is_device_claimed(unsigned int id) override;
    bool try_claim_device(unsigned int id) override;
    void release_device(unsigned int id) override;
    void refresh_device_list() override;
    std::vector<unusable_device> get_unusable_devices() override;

private:
    struct failed_device {
        unusable_device info;
    };

    connected_device& find(unsigned int id);
    void register_device(unsigned int bus_id, const std::shared_ptr<sim_usb_device>& device);
    static void remove_device(connected_device& record);

    // The emulated bus, guarded by its own lock like the USB library's state.
    mutable std::mutex bus_mutex;
    std::map<unsigned int, std::shared_ptr<sim_usb_device>> bus;
    unsigned int next_bus_id = 1;

    // Same roles and order as in the USB registry: context before devices.
    std::mutex context_mutex;
    std::map<unsigned int, connected_device> connected_devices;
    std::mutex devices_mutex;
    // By bus id; guarded by devices_mutex. Not tried again until replugged.
    std::map<unsigned int, failed_device> failed_devices;
};
