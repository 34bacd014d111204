/*
 * Reads a usbmon capture through capture_reader into a usb_capture, with one captured_device per
 * bus and device number pair, in the order of their first event. Submits and submission errors of
 * non-control endpoints become captured_transfers in submit order. A later completion is joined to
 * its submit by URB id through in_flight, which fills in the status, the actual length and, for
 * IN, the data. Control traffic is never stored as transfers: each setup is held by URB id until
 * its completion, and successful standard GET_DESCRIPTOR replies become the device's descriptors
 * through take_descriptor.
 */
#include "capture/usb_capture.h"

#include "capture/capture_reader.h"
#include "capture/usb_descriptors.h"

#include <stdexcept>
#include <unordered_map>

namespace usb {

namespace {

constexpr std::uint8_t GET_DESCRIPTOR = 6;
constexpr std::uint8_t DEVICE_TO_HOST_STANDARD = 0x80;

// A control transfer in flight: its setup packet, kept until it completes.
struct pending_control {
    std::size_t device;
    std::uint8_t setup[8];
};

// Keeps what a completed GET_DESCRIPTOR request brought: the whole of a
// descriptor only, so that the kernel's first short reads are passed over.
void take_descriptor(captured_device& device, const std::uint8_t* setup,
                     const std::vector<unsigned char>& data) {
    // Only standard device-to-host GET_DESCRIPTOR requests count. The low byte of wValue
    // (setup[2]) is the descriptor index and its high byte (setup[3]) the descriptor type.
    if (setup[0] != DEVICE_TO_HOST_STANDARD || setup[1] != GET_DESCRIPTOR || data.size() < 2)
        return;
    const unsigned int index = setup[2];
    switch (setup[3]) {
    case DESCRIPTOR_DEVICE:
        if (data.size() >= 18)
            device.device_descriptor.assign(data.begin(), data.end());
        break;
    case DESCRIPTOR_CONFIGURATION:
        // wTotalLength is bytes 2 and 3, little-endian. Take a first 9-byte read of a descriptor
        // whose wTotalLength is 32: it is skipped, and the later 32-byte read is kept.
        if (data.size() >= 4 && data.size() >= static_cast<std::size_t>(data[2] | (data[3] << 8))) {
            // Grows the list so that index fits; slots in between stay empty.
            if (device.configurations.size() <= index)
                device.configurations.resize(index + 1);
            device.configurations[index].assign(data.begin(), data.end());
        }
        break;
    case DESCRIPTOR_STRING:
        // bLength is data[0], so a reply cut below it is ignored. A later whole reply of the same
        // index replaces an earlier one.
        if (data.size() >= data[0])
            device.strings[index].assign(data.begin(), data.end());
        break;
    default:
        break;
    }
}

} // namespace

std::string captured_device::name() const {
    return "bus " + std::to_string(bus) + " device " + std::to_string(address);
}

std::shared_ptr<const usb_capture> usb_capture::load(const std::string& path) {
    auto capture = std::make_shared<usb_capture>();
    capture->path = path;
    capture_reader reader(path);

    // Maps each bus and device pair to its place in capture->devices, so a pair never gets two
    // entries.
    std::map<std::pair<unsigned int, unsigned int>, std::size_t> device_index;
    // Transfers in flight by URB id: the device and the transfer's place.
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> in_flight;
    // Setups of control requests in flight, by URB id, kept until their completion.
    std::unordered_map<std::uint64_t, pending_control> controls;
    std::uint64_t events = 0;

    captured_event record;
    while (reader.next(record)) {
        ++events;
        const usbmon_event& e = record.event;
        const auto key =
            std::make_pair(static_cast<unsigned int>(e.bus), static_cast<unsigned int>(e.device));
        auto found = device_index.find(key);
        if (found == device_index.end()) {
            found = device_index.emplace(key, capture->devices.size()).first;
            captured_device device;
            device.bus = key.first;
            device.address = key.second;
            capture->devices.push_back(device);
        }
        captured_device& device = capture->devices[found->second];

        if (e.transfer_type == USBMON_CONTROL) {
            // Requests of the control endpoint: only the descriptors are kept.
            if (e.type == 'S' && e.has_setup) {
                pending_control& c = controls[e.urb_id];
                c.device = found->second;
                std::copy(e.setup.begin(), e.setup.end(), c.setup);
            } else if (e.type == 'C') {
                auto control = controls.find(e.urb_id);
                if (control != controls.end()) {
                    // A completion seen on another device for the same URB id is not taken. The
                    // setup is dropped either way, so a reused URB id starts afresh.
                    if (e.status == 0 && control->second.device == found->second)
                        take_descriptor(device, control->second.setup, record.data);
                    controls.erase(control);
                }
            }
            continue;
        }

        // 'S' is a submit and 'E' a submission error. Both append a new transfer, which keeps the
        // device's transfers in submit order.
        if (e.type == 'S' || e.type == 'E') {
            captured_transfer t;
            t.frame = record.frame;
            t.transfer_type = e.transfer_type;
            t.endpoint = e.endpoint;
            t.requested = e.length;
            // OUT bytes travel with the submit, while IN bytes come with the completion.
            if (!t.is_in()) {
                t.data = record.data;
                t.cut_short = record.cut_short;
            }
            if (e.type == 'E') {
                // Refused at submission: it ends there.
                t.completed = true;
                t.status = e.status;
            } else {
                // Indices are stored, not references, because later push_backs may reallocate both
                // the device list and the transfer list.
                in_flight[e.urb_id] = {found->second, device.transfers.size()};
            }
            device.transfers.push_back(std::move(t));
        } else if (e.type == 'C') {
            auto flight = in_flight.find(e.urb_id);
            if (flight == in_flight.end())
                continue; // submitted before the capture began
            // Uses the stored device index rather than the device of the completion event.
            captured_transfer& t =
                capture->devices[flight->second.first].transfers[flight->second.second];
            in_flight.erase(flight);
            t.completed = true;
            t.status = e.status;
            t.actual = e.length;
            if (t.is_in()) {
                t.data = record.data;
                t.cut_short = record.cut_short;
            }
        }
    }
    capture->cut_off = reader.cut_off();
    // Counts every event, control ones included, so a capture with only descriptor requests still
    // loads.
    if (events == 0)
        throw std::runtime_error(path + ": the capture holds no USB transfer");
    return capture;
}

} // namespace usb
