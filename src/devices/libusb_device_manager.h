#pragma once

#include "devices/device_registry.h"

#include <libusb.h>

#include <map>
#include <mutex>
#include <string>

// The registry of programmers on the USB bus. Each pass lists the bus, sets
// up every supported programmer seen for the first time and drops those that
// are gone, unless a user has claimed them.
class libusb_device_manager : public device_registry<libusb_device*> {
public:
    // device: the library's device, on which the registry holds a reference
    // for as long as the record exists.
    using connected_device = registered_device<libusb_device*>;

    // Starts the USB library and the refresh thread; the first pass runs one
    // second later. If the library cannot be started, the registry stays
    // empty and its passes do nothing.
    libusb_device_manager();
    ~libusb_device_manager() override;

    void refresh_device_list() override;

    // Why the USB library could not be started, or empty.
    std::string get_init_error() const;

protected:
    // For a class that overrides the seams below: the refresh thread must not
    // start before the most derived constructor has finished, or its first
    // pass could reach an object still under construction. Such a class calls
    // start_auto_refresh() as the last step of its own constructor (and
    // stop_auto_refresh_and_wait() as the first of its destructor).
    struct without_refresh_thread {};
    explicit libusb_device_manager(without_refresh_thread);

    // Makes the USB device object of a newly listed library device.
    virtual usb::usb_device* make_usb_device(libusb_device* device);

    // The registry holds a reference on every library device it keeps a
    // record or a note of.
    void hold_device(libusb_device* const& device) override;
    void let_go_of_device(libusb_device* const& device) override;
    bool is_access_refused(const std::string& reason) const override;

private:
    libusb_context* context = nullptr;
    std::mutex context_mutex;
    bool libusb_initialized = false;
    std::map<unsigned int, connected_device> connected_devices;
    std::mutex devices_mutex;

    std::string init_error;
};
