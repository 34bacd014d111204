#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usb {
class usb_device;
}
class tandro_device;

// A supported programmer that was found on the bus but could not be set up,
// kept so that the user can be told why it is not listed and how to fix it.
struct unusable_device {
    unsigned int vendor_id = 0;
    unsigned int product_id = 0;
    // What went wrong, as the failing layer put it.
    std::string reason;
    // The system refused to open the device: the user lacks the access right
    // to its device node (the udev rule is missing or not applied).
    bool permission_denied = false;
};

// The registry of connected programmers. Each newly seen programmer gets a
// device id from a counter starting at 0; ids are never handed out twice in a
// run. A background thread refreshes the registry one second after the end of
// its previous pass. Users of a programmer claim it first (try_claim_device)
// and release it afterwards, so that a pass never deletes it while in use.
class device_manager {
public:
    device_manager();
    device_manager(const device_manager&) = delete;
    device_manager& operator=(const device_manager&) = delete;
    virtual ~device_manager();

    // Registered ids in ascending order; waits for a running pass.
    virtual std::vector<unsigned int> get_connected_devices() = 0;
    // Like get_connected_devices, but returns false at once, leaving ids
    // untouched, while a pass is running.
    virtual bool try_get_connected_devices(std::vector<unsigned int>& ids) = 0;
    virtual bool is_connected(unsigned int id) = 0;
    // These throw std::invalid_argument for an id that is not registered.
    virtual unsigned int get_vendor_id(unsigned int id) = 0;
    virtual unsigned int get_product_id(unsigned int id) = 0;
    virtual std::string get_manufacturer_string(unsigned int id) = 0;
    virtual std::string get_product_string(unsigned int id) = 0;
    virtual std::string get_serial_number(unsigned int id) = 0;
    // Owned by the registry; use it beyond the moment only while claimed.
    virtual tandro_device* get_tandro_device(unsigned int id) = 0;
    virtual bool is_device_claimed(unsigned int id) = 0;
    virtual bool try_claim_device(unsigned int id) = 0;
    virtual void release_device(unsigned int id) = 0;
    // One refresh pass.
    virtual void refresh_device_list() = 0;

    // Supported programmers that are present but could not be set up.
    virtual std::vector<unusable_device> get_unusable_devices();
    // Like get_unusable_devices, but returns false at once, leaving devices
    // untouched, while a pass is running.
    virtual bool try_get_unusable_devices(std::vector<unusable_device>& devices);
    // Why the most recent refresh pass failed as a whole, or empty.
    std::string get_last_refresh_error() const;

    void start_auto_refresh();
    void stop_auto_refresh_and_wait();

    // Makes the programmer object for a USB device: init()s the device and,
    // for a supported programmer, returns its initialised programmer object,
    // which then owns the device. Returns null for any other device and
    // leaves it to the caller. When the device cannot take the programmer's
    // USB settings or the programmer rejects it, the exception passes on and
    // the device is left to the caller.
    static tandro_device* build_tandro_device(usb::usb_device* usb);

protected:
    // Called only by refresh_device_list, under the registry's locks.
    unsigned int generate_id();

    // Time between the end of one pass and the start of the next.
    static constexpr std::chrono::nanoseconds refresh_interval = std::chrono::seconds(1);

private:
    void refresh_thread_function();

    std::thread refresh_thread;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> refresh_stopped{true};
    unsigned int next_id = 0;

    // The refresh thread sleeps on this between passes; a stop request wakes it.
    std::mutex wait_mutex;
    std::condition_variable wait_condition;

    mutable std::mutex error_mutex;
    std::string last_refresh_error;
};
