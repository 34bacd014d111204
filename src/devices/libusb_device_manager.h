#pragma once

#include "devices/device_registry.h"

#include <libusb.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// The registry of programmers on the USB bus. Each pass lists the bus, sets
// up every supported programmer seen for the first time and drops those that
// are gone, unless a user has claimed them. Where the library can tell of
// arrivals and departures (hot-plug), a thread of the registry waits for its
// news and asks for a pass at once; the periodic pass then runs only every
// few seconds, as a safety net.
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
    // Whether the library tells this registry of arrivals and departures.
    bool has_hotplug() const { return hotplug_registered; }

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
    static int LIBUSB_CALL hotplug_event(libusb_context* context, libusb_device* device,
                                         libusb_hotplug_event event, void* registry);
    // Takes the library's news of arrivals and departures, if it has any.
    void start_hotplug();
    // No news comes any more once this returns; the event thread is joined.
    void stop_hotplug();

    libusb_context* context = nullptr;
    std::mutex context_mutex;
    bool libusb_initialized = false;
    std::map<unsigned int, connected_device> connected_devices;
    std::mutex devices_mutex;

    std::string init_error;

    bool hotplug_registered = false;
    libusb_hotplug_callback_handle hotplug_handle = 0;
    // Handles the library's events (and so calls hotplug_event) until stopped.
    std::thread event_thread;
    std::atomic<bool> events_stopping{false};
};
