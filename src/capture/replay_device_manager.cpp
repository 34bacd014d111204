/*
 * Registers the devices of a loaded capture as programmers that replay it. Every captured device
 * gets one replay_position, created in the constructor and kept for the manager's life. Each
 * device set up gets a replay_usb_device built on its position. The same position also answers
 * replay_of and unfinished. Both mutexes are taken in context-then-devices order wherever both are
 * held.
 */
#include "capture/replay_device_manager.h"

#include "base/log.h"
#include "capture/replay_usb_device.h"
#include "capture/usb_capture.h"
#include "capture/usb_descriptors.h"

#include <set>
#include <stdexcept>

// One position per captured device, indexed by its place, before the pass that sets devices up.
replay_device_manager::replay_device_manager(const std::string& capture_path)
    : device_registry(connected_devices, devices_mutex),
      file(usb::usb_capture::load(capture_path)) {
    for (std::size_t i = 0; i < file->devices.size(); ++i)
        positions.push_back(std::make_shared<usb::replay_position>(file, i));
    refresh_device_list();
}

replay_device_manager::~replay_device_manager() {
    log_start(LOG_TRACE, "~ReplayDeviceManager() {");
    // Auto-refresh is stopped before the locks are taken, then everything is removed under both
    // locks in the same order as refresh_device_list.
    stop_auto_refresh_and_wait();
    {
        std::lock_guard<std::mutex> context_lock(context_mutex);
        std::lock_guard<std::mutex> devices_lock(devices_mutex);
        remove_all();
    }
    log_end("}");
}

void replay_device_manager::refresh_device_list() {
    std::lock_guard<std::mutex> context_lock(context_mutex);
    std::lock_guard<std::mutex> devices_lock(devices_mutex);
    std::map<unsigned int, bool> seen = start_pass();
    std::set<unsigned int> listed;
    for (unsigned int place = 0; place < positions.size(); ++place) {
        // Only the devices the capture names as programmers are set up; a
        // capture of a whole bus holds others too. One without a device
        // descriptor is tried, so that the user learns what is missing.
        const usb::captured_device& device = file->devices[place];
        unsigned int vendor = 0;
        unsigned int product = 0;
        // Vendor and product stay 0 when the descriptor fails to parse. Such a device is kept, so
        // its set-up reports the damage; unsupported ids are skipped.
        if (!device.device_descriptor.empty()) {
            try {
                const usb::device_descriptor_fields fields =
                    usb::read_device_descriptor(device.device_descriptor);
                vendor = fields.vendor_id;
                product = fields.product_id;
            } catch (const std::runtime_error&) {
                // Damaged: the set-up says so.
            }
            if (vendor != 0 && !is_supported(vendor, product))
                continue;
        } else if (device.transfers.empty()) {
            continue;
        }
        listed.insert(place);
        if (!is_settled(place, seen)) {
            const std::shared_ptr<usb::replay_position> position = positions[place];
            // The factory holds the position by shared pointer, so each device it builds shares
            // the progress that replay_of reports.
            set_up_device(place, vendor, product,
                          [position] { return new usb::replay_usb_device(position); });
        }
    }
    finish_pass(seen, listed);
}

std::shared_ptr<const usb::replay_position> replay_device_manager::replay_of(unsigned int id) {
    return positions[device_of(id)];
}

// Joins the report of each connected device, one per line, with no trailing newline. It is empty
// when all are complete.
std::string replay_device_manager::unfinished() {
    std::string text;
    for (unsigned int id : get_connected_devices()) {
        const std::string problem = replay_of(id)->unfinished();
        if (!problem.empty())
            text += (text.empty() ? "" : "\n") + problem;
    }
    return text;
}
