#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
// its previous pass, or as soon as the bus tells of an arrival or a departure
// (then the periodic pass is only a slow safety net). Users of a programmer
// claim it first (try_claim_device) and release it afterwards, so that a pass
// never deletes it while in use. A listener is told when what the registry
// lists has changed, so that nobody needs to poll it.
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

    // Called after a pass that changed the registered ids or the unusable
    // devices, on the thread that ran the pass (normally the refresh thread)
    // and with none of the registry's locks held. It should only hand the
    // news on (post an event, wake a thread): a pass waits for it.
    using change_listener = std::function<void()>;
    // Sets the one listener; an empty function removes it. Returns once no
    // call of the previous listener is running any more, so that whatever it
    // reaches may go afterwards. Not to be called from inside the listener.
    void set_change_listener(change_listener listener);

    // Asks the refresh thread for a pass as soon as it can; returns at once
    // and touches no device, so a hot-plug callback may call it. Requests made
    // before the pass starts are served by that one pass.
    void request_refresh();

    // The time between the end of one pass and the start of the next when no
    // pass is asked for sooner: one second, or a few seconds for a registry
    // whose bus tells of arrivals and departures. The first pass comes one
    // second after the start whatever the period.
    void set_refresh_period(std::chrono::milliseconds period);
    std::chrono::milliseconds refresh_period() const;
    // The passes the refresh thread has run so far.
    std::uint64_t completed_passes() const;

    // Makes the programmer object for a USB device: init()s the device and,
    // for a supported programmer, returns its initialised programmer object,
    // which then owns the device. Returns null for any other device and
    // leaves it to the caller. When the device cannot take the programmer's
    // USB settings or the programmer rejects it, the exception passes on and
    // the device is left to the caller.
    static tandro_device* build_tandro_device(usb::usb_device* usb);

protected:
    using refresh_clock = std::chrono::steady_clock;

    // Called only by refresh_device_list, under the registry's locks.
    unsigned int generate_id();

    // Time between the end of one pass and the start of the next, by default
    // and for a registry told of arrivals and departures by its bus.
    static constexpr std::chrono::milliseconds refresh_interval = std::chrono::seconds(1);
    static constexpr std::chrono::milliseconds safety_net_interval = std::chrono::seconds(5);

    // Asks for a pass at `when` at the latest.
    void request_refresh_at(refresh_clock::time_point when);
    // Tells the listener, if any, that what the registry lists has changed.
    // Called with none of the registry's locks held.
    void notify_change();

private:
    void refresh_thread_function();

    std::thread refresh_thread;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> refresh_stopped{true};
    unsigned int next_id = 0;

    // The refresh thread sleeps on this until the next pass is due; a stop
    // request, a request for a pass or a new period wakes it. All guarded by
    // wait_mutex.
    mutable std::mutex wait_mutex;
    std::condition_variable wait_condition;
    // The earliest pass asked for, if any.
    refresh_clock::time_point requested_pass = refresh_clock::time_point::max();
    std::chrono::milliseconds period = refresh_interval;
    std::atomic<std::uint64_t> passes{0};

    // Held while the listener runs, so that replacing it waits for the call.
    std::mutex listener_mutex;
    change_listener listener;

    mutable std::mutex error_mutex;
    std::string last_refresh_error;
};
