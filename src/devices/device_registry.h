#pragma once

#include "devices/device_manager.h"
#include "devices/programmer_models.h"
#include "devices/tandro_device.h"
#include "usb/usb_device.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// One registered programmer of a bus that names its devices by Device.
template <class Device> struct registered_device {
    unsigned int id = 0;
    unsigned int vendor_id = 0;
    unsigned int product_id = 0;
    std::string manufacturer;
    std::string product;
    std::string serial_number;
    // The bus's name for the device, kept for as long as the record exists.
    Device device{};
    // Owned; owns in turn its USB device object.
    tandro_device* programmer = nullptr;
    bool claimed = false;
};

// What every registry of programmers does, whatever its bus: the records
// under their lock, the queries and claims, the set-up of a newly found
// device with its note when that fails, and the bookkeeping of a pass. The
// concrete registry owns the records and their lock, enumerates its bus in
// refresh_device_list and says what a device of its bus is.
template <class Device> class device_registry : public device_manager {
public:
    using record = registered_device<Device>;

    std::vector<unsigned int> get_connected_devices() override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return ids();
    }

    bool try_get_connected_devices(std::vector<unsigned int>& result) override {
        std::unique_lock<std::mutex> lock(records_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        // Filled in place: a caller that polls often keeps one vector and
        // allocates nothing once it has room.
        result.clear();
        for (const auto& entry : records)
            result.push_back(entry.first);
        return true;
    }

    bool is_connected(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return records.count(id) != 0;
    }

    unsigned int get_vendor_id(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).vendor_id;
    }

    unsigned int get_product_id(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).product_id;
    }

    std::string get_manufacturer_string(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).manufacturer;
    }

    std::string get_product_string(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).product;
    }

    std::string get_serial_number(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).serial_number;
    }

    tandro_device* get_tandro_device(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).programmer;
    }

    bool is_device_claimed(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).claimed;
    }

    bool try_claim_device(unsigned int id) override {
        std::lock_guard<std::mutex> lock(records_mutex);
        record& found = find(id);
        if (found.claimed)
            return false;
        found.claimed = true;
        return true;
    }

    void release_device(unsigned int id) override {
        bool gone = false;
        {
            std::lock_guard<std::mutex> lock(records_mutex);
            find(id).claimed = false;
            gone = gone_while_claimed.erase(id) != 0;
        }
        // A pass found it gone while it was held: no arrival or departure
        // will tell of it again, so the pass that drops it is asked for now.
        if (gone)
            request_refresh();
    }

    std::vector<unusable_device> get_unusable_devices() override {
        std::lock_guard<std::mutex> lock(records_mutex);
        return unusable();
    }

    bool try_get_unusable_devices(std::vector<unusable_device>& result) override {
        std::unique_lock<std::mutex> lock(records_mutex, std::try_to_lock);
        if (!lock.owns_lock())
            return false;
        result = unusable();
        return true;
    }

    // How long after its arrival a device refused for lack of access is tried
    // again before it is reported as unusable (by default about a second).
    void set_access_grace(std::chrono::milliseconds grace) {
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        access_grace = grace;
    }

    // The programmers served: the maker's three models.
    static bool is_supported(unsigned int vendor, unsigned int product) {
        return find_programmer_model(vendor, product) != nullptr;
    }

protected:
    // The records and the lock that guards them (and every note of a failed
    // set-up) belong to the concrete registry; only their storage need exist
    // yet.
    device_registry(std::map<unsigned int, record>& records, std::mutex& records_mutex)
        : records(records), records_mutex(records_mutex) {}

    // The bus's name for a registered device; throws like the queries.
    Device device_of(unsigned int id) {
        std::lock_guard<std::mutex> lock(records_mutex);
        return find(id).device;
    }

    // Takes and gives back the registry's hold on a device of the bus, for a
    // record or a note of a failed set-up. A bus whose devices need no hold
    // leaves them empty.
    virtual void hold_device(const Device&) {}
    virtual void let_go_of_device(const Device&) {}
    // Whether a failed set-up was refused for lack of access, which the user
    // can grant without unplugging the programmer.
    virtual bool is_access_refused(const std::string&) const { return false; }

    // For the bus's news of a device that has just arrived (a hot-plug
    // callback, a plug of the emulated bus), on any thread: takes no lock of
    // the records and touches no device. For a while after its arrival, a
    // device refused for lack of access is tried again before it is reported
    // as unusable: the system may not have applied its access rule yet.
    void note_arrival(const Device& device) {
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        arrivals[device] = refresh_clock::now();
    }
    // How often a refused device that has just arrived is tried again.
    static constexpr std::chrono::milliseconds access_retry = std::chrono::milliseconds(200);

    // Tells the listener of what the passes since the last call changed, if
    // anything. The concrete pass calls it last, with its locks released.
    void announce_changes() {
        if (changes_pending.exchange(false))
            notify_change();
    }

    // The ids of all records, every one not yet seen in the pass. Called with
    // the records' lock held, like everything below.
    std::map<unsigned int, bool> start_pass() const {
        std::map<unsigned int, bool> seen;
        for (const auto& entry : records)
            seen[entry.first] = false;
        return seen;
    }

    // Whether a device the bus lists needs no set-up in this pass: it is
    // registered (and so seen), or it failed and is not to be tried again.
    bool is_settled(const Device& device, std::map<unsigned int, bool>& seen) {
        for (const auto& entry : records) {
            if (entry.second.device == device) {
                seen[entry.first] = true;
                return true;
            }
        }
        auto failed = failed_devices.find(device);
        return failed != failed_devices.end() && !failed->second.retry;
    }

    // Sets up a newly found device on the USB device object that make()
    // returns: reads its identification strings and makes its programmer.
    // Registers it under a new id, or keeps a note of why it failed; a device
    // that is no supported programmer gets neither. vendor and product are
    // what the bus told before the set-up, if anything.
    template <class MakeUsbDevice>
    void set_up_device(const Device& device, unsigned int vendor, unsigned int product,
                       MakeUsbDevice make) {
        record found;
        found.vendor_id = vendor;
        found.product_id = product;
        found.device = device;
        std::unique_ptr<tandro_device> programmer;
        std::string failure;
        try {
            std::unique_ptr<usb::usb_device> usb(make());
            usb->init();
            const usb::usb_device::device_description& description = usb->get_device_description();
            found.vendor_id = description.vendor_id;
            found.product_id = description.product_id;
            if (!is_supported(found.vendor_id, found.product_id))
                return; // not a programmer: no id, no record, no note
            usb->open();
            found.manufacturer = usb->get_manufacturer_string();
            found.product = usb->get_product_string();
            found.serial_number = usb->get_serial_number();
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
                hold_device(device);
            }
            failed_device& note = failed->second;
            const unusable_device before = note.info;
            const bool announced_before = note.announced;
            note.info.vendor_id = found.vendor_id;
            note.info.product_id = found.product_id;
            note.info.reason = failure;
            note.info.permission_denied = is_access_refused(failure);
            note.retry = note.info.permission_denied;
            if (!note.announced && note.info.permission_denied && arrived_lately(device)) {
                // Just plugged in: its access rule may still be on its way.
                request_refresh_at(refresh_clock::now() + access_retry);
            } else {
                note.announced = true;
            }
            if (note.announced && (!announced_before || !same_device(before, note.info)))
                changes_pending = true;
            return;
        }
        if (failed != failed_devices.end()) {
            if (failed->second.announced)
                changes_pending = true;
            let_go_of_device(failed->first);
            failed_devices.erase(failed);
        }
        // The id is handed out only once the device is usable, so that a
        // device tried again and again does not use up ids.
        found.id = generate_id();
        found.programmer = programmer.get();
        records.emplace(found.id, found);
        programmer.release();
        hold_device(device);
        changes_pending = true;
    }

    // Ends a pass: drops every record not seen, unless it is claimed (a
    // claimed device stays, with its programmer, until released and a later
    // pass finds it gone), and forgets every failed device no longer listed,
    // which is tried afresh when plugged in again.
    void finish_pass(const std::map<unsigned int, bool>& seen, const std::set<Device>& listed) {
        for (const auto& entry : seen) {
            if (entry.second) {
                gone_while_claimed.erase(entry.first);
                continue;
            }
            auto it = records.find(entry.first);
            if (it == records.end())
                continue;
            if (it->second.claimed) {
                gone_while_claimed.insert(entry.first);
                continue;
            }
            gone_while_claimed.erase(entry.first);
            remove(it->second);
            records.erase(it);
            changes_pending = true;
        }
        for (auto it = failed_devices.begin(); it != failed_devices.end();) {
            if (listed.count(it->first)) {
                ++it;
            } else {
                if (it->second.announced)
                    changes_pending = true;
                let_go_of_device(it->first);
                it = failed_devices.erase(it);
            }
        }
        forget_old_arrivals();
    }

    // Deletes every programmer and forgets every device, for the concrete
    // registry's destructor, after its refresh thread has stopped.
    void remove_all() {
        for (auto& entry : records)
            remove(entry.second);
        records.clear();
        gone_while_claimed.clear();
        for (auto& entry : failed_devices)
            let_go_of_device(entry.first);
        failed_devices.clear();
    }

private:
    // A supported programmer whose set-up failed.
    struct failed_device {
        unusable_device info;
        // Tried again on every pass; set for refused access.
        bool retry = false;
        // Listed among the unusable devices; not yet while a refused device
        // that has just arrived is given time to get its access right.
        bool announced = false;
    };

    static bool same_device(const unusable_device& a, const unusable_device& b) {
        return a.vendor_id == b.vendor_id && a.product_id == b.product_id && a.reason == b.reason &&
               a.permission_denied == b.permission_denied;
    }

    bool arrived_lately(const Device& device) {
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        auto it = arrivals.find(device);
        return it != arrivals.end() && refresh_clock::now() - it->second < access_grace;
    }

    void forget_old_arrivals() {
        std::lock_guard<std::mutex> lock(arrivals_mutex);
        const refresh_clock::time_point now = refresh_clock::now();
        for (auto it = arrivals.begin(); it != arrivals.end();)
            it = now - it->second < access_grace ? std::next(it) : arrivals.erase(it);
    }

    record& find(unsigned int id) {
        auto it = records.find(id);
        if (it == records.end())
            throw std::invalid_argument("Unknown connected device ID " + std::to_string(id));
        return it->second;
    }

    std::vector<unusable_device> unusable() const {
        std::vector<unusable_device> result;
        for (const auto& entry : failed_devices)
            if (entry.second.announced)
                result.push_back(entry.second.info);
        return result;
    }

    std::vector<unsigned int> ids() const {
        std::vector<unsigned int> result;
        result.reserve(records.size());
        for (const auto& entry : records)
            result.push_back(entry.first);
        return result;
    }

    void remove(record& gone) {
        try {
            delete gone.programmer;
        } catch (const std::exception&) {
        }
        gone.programmer = nullptr;
        let_go_of_device(gone.device);
    }

    std::map<unsigned int, record>& records;
    std::mutex& records_mutex;
    // Guarded by records_mutex.
    std::map<Device, failed_device> failed_devices;
    // Claimed records that the last pass no longer found on the bus.
    std::set<unsigned int> gone_while_claimed;
    // Set by a pass that changed the ids or the unusable devices.
    std::atomic<bool> changes_pending{false};

    // When each device lately announced by the bus arrived; never held while
    // a device is used, so the bus's callbacks can always take it.
    std::mutex arrivals_mutex;
    std::map<Device, refresh_clock::time_point> arrivals;
    std::chrono::milliseconds access_grace = std::chrono::milliseconds(1000);
};

template <class Device> constexpr std::chrono::milliseconds device_registry<Device>::access_retry;
