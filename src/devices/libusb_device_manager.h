#pragma once

#include "devices/device_manager.h"

#include <libusb.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

// The registry of programmers on the USB bus. Each pass lists the bus, sets
// up every supported programmer seen for the first time and drops those that
// are gone, unless a user has claimed them.
class libusb_device_manager : public device_manager {
public:
    struct connected_device {
        unsigned int id = 0;
        unsigned int vendor_id = 0;
        unsigned int product_id = 0;
        std::string manufacturer;
        std::string product;
        std::string serial_number;
        // The registry holds a reference for as long as the record exists.
        libusb_device* device = nullptr;
        // Owned; owns in turn its USB device object.
        tandro_device* programmer = nullptr;
        bool claimed = false;
    };

    // Starts the USB library and the refresh thread; the first pass runs one
    // second later. If the library cannot be started, the registry stays
    // empty and its passes do nothing.
    libusb_device_manager();
    ~libusb_device_manager() override;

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

    // Why the USB library could not be started, or empty.
    std::string get_init_error() const;

    static bool is_supported(unsigned int vendor, unsigned int product);

protected:
    // Makes the USB device object of a newly listed library device.
    virtual usb::usb_device* make_usb_device(libusb_device* device);

private:
    // A supported programmer whose set-up failed. The registry holds a
    // reference on its library device while it stays listed.
    struct failed_device {
        unusable_device info;
        // Tried again on every pass; set for refused access, which the user
        // can grant without unplugging the programmer.
        bool retry = false;
    };

    connected_device& find(unsigned int id);
    void register_device(libusb_device* device, const libusb_device_descriptor& descriptor);
    void remove_device(connected_device& record);

    libusb_context* context = nullptr;
    std::mutex context_mutex;
    bool libusb_initialized = false;
    std::map<unsigned int, connected_device> connected_devices;
    std::mutex devices_mutex;

    // Guarded by devices_mutex, like the registry.
    std::map<libusb_device*, failed_device> failed_devices;
    std::string init_error;
};
