/*
 * Plays back one captured device in place of a real one. A replay_position shared by every device
 * built on a capture's device holds the next transfer, a divergence message and a gone flag, all
 * under its mutex. init() rebuilds the description from the captured descriptors. Configuration,
 * interface and endpoint selection then mimic the libusb device's checks. Each transfer is claimed
 * against the next captured one, matched by direction, endpoint, length and OUT data. The recorded
 * outcome is then delivered, as returned data or as the exception the live device would throw.
 */
#include "capture/replay_usb_device.h"

#include "capture/usb_descriptors.h"
#include "capture/usbmon_event.h"
#include "usb/busy_exception.h"
#include "usb/disconnected_exception.h"
#include "usb/endpoint_address.h"
#include "usb/exception.h"
#include "usb/interrupted_exception.h"
#include "usb/not_found_exception.h"
#include "usb/timeout_exception.h"
#include "usb/unconfigured_exception.h"
#include "usb/uninitialized_exception.h"
#include "usb/unopen_exception.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace usb {

namespace {

const char* const CLASS_NAME = "replay_usb_device";
// A short packet ended the transfer: libusb counts that as success.
constexpr std::int32_t STATUS_SHORT_PACKET = -121;

// Prints only the low byte, so 0x181 shows as "0x81". The buffer holds "0xFF" and its terminator.
std::string hex(unsigned int value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFF);
    return text;
}

// For example, "IN of 64 bytes from endpoint 0x81".
std::string transfer_text(bool input, unsigned int endpoint, unsigned int length) {
    return std::string(input ? "IN" : "OUT") + " of " + std::to_string(length) + " bytes " +
           (input ? "from" : "to") + " endpoint " + hex(endpoint);
}

// What the libusb device throws for a transfer that ended with the kernel's status.
[[noreturn]] void throw_status(std::int32_t status, unsigned int timeout) {
    // The reverse of the recorder's status mapping. These exception texts are the ones its
    // status_of parses back. Any status not listed becomes a generic I/O error.
    switch (status) {
    case USBMON_RESET:
    case USBMON_NO_ENTRY:
        throw timeout_exception(timeout);
    case USBMON_NO_DEVICE:
    case USBMON_SHUTDOWN:
        throw disconnected_exception();
    case USBMON_BUSY:
        throw busy_exception();
    case USBMON_INTERRUPTED:
        throw interrupted_exception();
    case USBMON_STALL:
        throw exception("libusb error code -9 (LIBUSB_ERROR_PIPE)");
    case USBMON_OVERFLOW:
        throw exception("libusb error code -8 (LIBUSB_ERROR_OVERFLOW)");
    default:
        throw exception("libusb error code -1 (LIBUSB_ERROR_IO)");
    }
}

} // namespace

replay_position::replay_position(std::shared_ptr<const usb_capture> capture,
                                 std::size_t device_index)
    : file(std::move(capture)), index(device_index) {
    // The index is checked once here, so later calls can index the capture's devices directly.
    if (!file || index >= file->devices.size())
        throw std::invalid_argument("no such device in the capture");
}

std::size_t replay_position::replayed() const {
    std::lock_guard<std::mutex> guard(lock);
    return next;
}

std::string replay_position::divergence() const {
    std::lock_guard<std::mutex> guard(lock);
    return diverged;
}

// A divergence takes precedence. Otherwise the result is empty once every transfer is replayed, or
// else names the transfer that was expected next, with its frame.
std::string replay_position::unfinished() const {
    std::lock_guard<std::mutex> guard(lock);
    if (!diverged.empty())
        return diverged;
    const std::vector<captured_transfer>& transfers = device().transfers;
    if (next >= transfers.size())
        return std::string();
    const captured_transfer& t = transfers[next];
    return "the replay of " + file->path + " ended after transfer " + std::to_string(next) +
           " of " + std::to_string(transfers.size()) + " of " + device().name() +
           "; the next would have been " + transfer_text(t.is_in(), t.endpoint, t.requested) +
           " (frame " + std::to_string(t.frame) + ")";
}

replay_usb_device::replay_usb_device(std::shared_ptr<replay_position> position)
    : where(std::move(position)) {}

replay_usb_device::~replay_usb_device() = default;

void replay_usb_device::require_initialized() const {
    if (!initialized)
        throw uninitialized_exception(CLASS_NAME);
}

void replay_usb_device::require_interface() const {
    if (!configuration_set)
        throw unconfigured_exception("USB configuration");
    if (!interface_set)
        throw unconfigured_exception("USB interface");
}

// This uses configuration_index even before a configuration is set; callers check
// configuration_set first.
const usb_device::device_configuration& replay_usb_device::selected_configuration() const {
    return *description->configurations[configuration_index];
}

// Only alternate setting 0 is ever used, and the result is null when the interface has none.
const usb_device::device_alt_setting* replay_usb_device::selected_alt_setting() const {
    const device_interface& interface = *selected_configuration().interfaces[interface_index];
    return interface.num_alt_settings > 0 ? interface.alt_settings[0] : nullptr;
}

const usb_device::device_endpoint* replay_usb_device::find_endpoint(unsigned int address) const {
    const device_alt_setting* alt = selected_alt_setting();
    for (unsigned int i = 0; alt && i < alt->num_endpoints; ++i)
        if (alt->endpoints[i]->address == address)
            return alt->endpoints[i];
    return nullptr;
}

// Does nothing on a second call. A missing descriptor, or too few or empty configuration
// descriptors, fails with the file and device named.
void replay_usb_device::init() {
    if (initialized)
        return;
    const captured_device& device = where->device();
    const std::string place = where->capture().path + ": " + device.name();
    if (device.device_descriptor.empty())
        throw std::runtime_error(place +
                                 " has no device descriptor in the capture (was the capture "
                                 "started before the programmer was plugged in?)");
    const device_descriptor_fields fields = read_device_descriptor(device.device_descriptor);
    // Every captured configuration must be non-empty, even one beyond num_configurations, but only
    // the first num_configurations are used.
    if (device.configurations.size() < fields.num_configurations ||
        std::any_of(device.configurations.begin(), device.configurations.end(),
                    [](const std::vector<std::uint8_t>& c) { return c.empty(); }))
        throw std::runtime_error(place + " has no configuration descriptor in the capture");
    std::vector<std::vector<std::uint8_t>> configurations(
        device.configurations.begin(), device.configurations.begin() + fields.num_configurations);
    try {
        description = description_of(device.device_descriptor, configurations);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(place + ": " + e.what());
    }
    manufacturer_index = fields.strings.manufacturer;
    product_index = fields.strings.product;
    serial_number_index = fields.strings.serial_number;
    initialized = true;
}

unsigned int replay_usb_device::timeout() const {
    require_initialized();
    return timeout_ms;
}

unsigned int replay_usb_device::configuration() const {
    require_initialized();
    if (!configuration_set)
        throw unconfigured_exception("USB configuration");
    return selected_configuration().id;
}

unsigned int replay_usb_device::interface() const {
    require_initialized();
    require_interface();
    return selected_configuration().interfaces[interface_index]->id;
}

unsigned int replay_usb_device::input_endpoint() const {
    require_initialized();
    require_interface();
    if (input_address == 0)
        throw unconfigured_exception("USB input endpoint");
    return input_address;
}

unsigned int replay_usb_device::output_endpoint() const {
    require_initialized();
    require_interface();
    if (output_address == 0)
        throw unconfigured_exception("USB output endpoint");
    return output_address;
}

const usb_device::device_description& replay_usb_device::get_device_description() const {
    require_initialized();
    return *description;
}

std::string replay_usb_device::string_at(unsigned int index) const {
    require_initialized();
    // Index 0 is the device's way of saying no string. An index the capture never saw also reads
    // as empty.
    if (index == 0)
        return std::string();
    const auto& strings = where->device().strings;
    auto found = strings.find(index);
    return found == strings.end() ? std::string() : text_of_string_descriptor(found->second);
}

std::string replay_usb_device::get_manufacturer_string() {
    return string_at(manufacturer_index);
}

std::string replay_usb_device::get_product_string() {
    return string_at(product_index);
}

std::string replay_usb_device::get_serial_number() {
    return string_at(serial_number_index);
}

void replay_usb_device::set_timeout(unsigned int milliseconds) {
    require_initialized();
    timeout_ms = milliseconds;
}

// Choosing the configuration already set keeps the interface selection; any other one clears it.
// An unknown id throws and changes nothing.
void replay_usb_device::set_configuration(unsigned int id) {
    require_initialized();
    for (unsigned int i = 0; i < description->num_configurations; ++i) {
        if (description->configurations[i]->id != id)
            continue;
        if (configuration_set && configuration_index == i)
            return;
        configuration_index = i;
        configuration_set = true;
        interface_set = false;
        return;
    }
    throw not_found_exception("configuration{id: " + std::to_string(id) + "}");
}

void replay_usb_device::set_interface(unsigned int id) {
    require_initialized();
    if (!configuration_set)
        throw unconfigured_exception("USB configuration");
    const device_configuration& config = selected_configuration();
    unsigned int position = 0;
    while (position < config.num_interfaces && config.interfaces[position]->id != id)
        ++position;
    if (position == config.num_interfaces)
        throw not_found_exception("interface{id: " + std::to_string(id) + "}");
    interface_index = position;
    interface_set = true;
    // Endpoints chosen before stay chosen where this interface has them;
    // the first bulk endpoints of each direction stand in for the others.
    if (input_address != 0 && !find_endpoint(input_address))
        input_address = 0;
    if (output_address != 0 && !find_endpoint(output_address))
        output_address = 0;
    const device_alt_setting* alt = selected_alt_setting();
    for (unsigned int i = 0; alt && i < alt->num_endpoints; ++i) {
        const device_endpoint& endpoint = *alt->endpoints[i];
        if (endpoint.type != ENDPOINT_BULK)
            continue;
        unsigned int& chosen = endpoint.direction == DIRECTION_IN ? input_address : output_address;
        if (chosen == 0)
            chosen = endpoint.address;
    }
}

void replay_usb_device::set_input_endpoint(unsigned int address) {
    require_initialized();
    require_interface();
    check_endpoint_address(address, true);
    if (!find_endpoint(address))
        throw not_found_exception("endpoint{address: " + std::to_string(address) + "}");
    input_address = address;
}

void replay_usb_device::set_output_endpoint(unsigned int address) {
    require_initialized();
    require_interface();
    check_endpoint_address(address, false);
    if (!find_endpoint(address))
        throw not_found_exception("endpoint{address: " + std::to_string(address) + "}");
    output_address = address;
}

void replay_usb_device::open() {
    require_initialized();
    if (is_open)
        return;
    {
        // Once a replayed disconnect has marked the position gone, every device on it fails to
        // open.
        std::lock_guard<std::mutex> guard(where->lock);
        if (where->gone)
            throw disconnected_exception();
    }
    // Opening without a chosen configuration takes the active one.
    if (!configuration_set && description->num_configurations > 0)
        configuration_set = true;
    is_open = true;
}

void replay_usb_device::close() {
    if (!is_open)
        return;
    is_open = false;
    // As with the libusb device, the next open takes the active configuration again.
    configuration_set = false;
}

unsigned int replay_usb_device::read(unsigned char* data, unsigned int size) {
    return read(data, size, timeout());
}

unsigned int replay_usb_device::read(unsigned char* data, unsigned int size, unsigned int timeout) {
    require_initialized();
    if (!is_open)
        throw unopen_exception(CLASS_NAME);
    // The transfer is checked against the capture with the chosen input endpoint. With none
    // chosen, input_endpoint() throws before the capture is touched.
    return replay(true, input_endpoint(), nullptr, data, size, timeout);
}

unsigned int replay_usb_device::write(const unsigned char* data, unsigned int size) {
    return write(data, size, timeout());
}

unsigned int replay_usb_device::write(const unsigned char* data, unsigned int size,
                                      unsigned int timeout) {
    require_initialized();
    if (!is_open)
        throw unopen_exception(CLASS_NAME);
    return replay(false, output_endpoint(), data, nullptr, size, timeout);
}

// Everything happens under the position's lock, so devices sharing a position take transfers
// strictly in turn. A divergence is final: every later claim throws the same message.
const captured_transfer* replay_usb_device::claim(bool input, unsigned int endpoint,
                                                  const unsigned char* out, unsigned int size) {
    replay_position& p = *where;
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.diverged.empty())
        throw exception(p.diverged);

    const std::vector<captured_transfer>& transfers = p.device().transfers;
    const std::string came = transfer_text(input, endpoint, size);
    std::string problem;
    const captured_transfer* t = p.next < transfers.size() ? &transfers[p.next] : nullptr;
    if (!t) {
        problem = "the capture holds no further transfer, came " + came;
    } else {
        const std::string expected = transfer_text(t->is_in(), t->endpoint, t->requested);
        // The requested length is compared, not the actual one; a recorded IN of 64 matches only a
        // read of 64.
        if (t->is_in() != input || t->endpoint != endpoint || t->requested != size) {
            problem = "expected " + expected + ", came " + came;
        } else if (t->cut_short) {
            problem = "the capture holds only part of the data of " + expected +
                      " (record with a larger snapshot length)";
        } else if (!input) {
            // For example, if 01 02 03 04 was recorded and 01 02 FF 04 came, the report is
            // "differing first at byte 2 (expected 0x03, came 0xFF)". If only 3 bytes were
            // recorded for a 4-byte request, byte 3 reads "expected nothing, came" the sent byte.
            const unsigned int n =
                std::min<unsigned int>(size, static_cast<unsigned int>(t->data.size()));
            const auto differ = std::mismatch(t->data.begin(), t->data.begin() + n, out);
            if (differ.first != t->data.begin() + n || t->data.size() != size) {
                const auto at = static_cast<unsigned int>(differ.first - t->data.begin());
                problem = "expected " + expected + ", came " + came + " differing first at byte " +
                          std::to_string(at) + " (expected " +
                          (at < t->data.size() ? hex(t->data[at]) : std::string("nothing")) +
                          ", came " + (at < size ? hex(out[at]) : std::string("nothing")) + ")";
            }
        }
        if (problem.empty() && !t->completed)
            problem = "the capture ends before " + expected + " completed";
    }
    if (!problem.empty()) {
        // A device that went away refuses whatever comes after.
        if (p.gone)
            throw disconnected_exception();
        // Transfers are counted from 1 in the message, while next counts from 0.
        const std::size_t number = p.next + 1;
        p.diverged = "the replay of " + p.capture().path + " diverged at transfer " +
                     std::to_string(number) + " of " + p.device().name() +
                     (t ? " (frame " + std::to_string(t->frame) + ")" : std::string()) + ": " +
                     problem;
        throw exception(p.diverged);
    }

    // A matched transfer is consumed even when its status is a failure; deliver throws that
    // failure afterwards.
    ++p.next;
    if (t->status == USBMON_NO_DEVICE || t->status == USBMON_SHUTDOWN)
        p.gone = true;
    return t;
}

unsigned int replay_usb_device::deliver(const captured_transfer& t, unsigned char* in,
                                        unsigned int size, unsigned int timeout) {
    // Any non-zero status other than a short packet is rethrown as the live device would throw it.
    if (t.status != 0 && t.status != STATUS_SHORT_PACKET)
        throw_status(t.status, timeout);
    // OUT reports the recorded actual length, capped at the request.
    if (!t.is_in())
        return std::min(t.actual, size);
    // For example, a read of 64 answered by a recorded 10 bytes copies and returns 10.
    const unsigned int n = std::min<unsigned int>(size, static_cast<unsigned int>(t.data.size()));
    std::memcpy(in, t.data.data(), n);
    return n;
}

unsigned int replay_usb_device::replay(bool input, unsigned int endpoint, const unsigned char* out,
                                       unsigned char* in, unsigned int size, unsigned int timeout) {
    return deliver(*claim(input, endpoint, out, size), in, size, timeout);
}

namespace {

// A transfer submitted ahead: it took its place in the capture when it was
// submitted, as the bus saw it, and ends as recorded when waited for.
class replayed_transfer : public pending_transfer {
public:
    explicit replayed_transfer(std::function<unsigned int()> finish) : finish(std::move(finish)) {}

    // A second wait throws, matching the live device. The transfer was claimed at submit, so
    // waiting only delivers its outcome.
    unsigned int wait() override {
        if (done)
            throw exception("transfer already waited for");
        done = true;
        return finish();
    }

    // A discarded transfer still keeps its place in the capture; the position has already moved
    // past it.
    void discard() noexcept override { done = true; }

private:
    std::function<unsigned int()> finish;
    bool done = false;
};

} // namespace

std::unique_ptr<pending_transfer>
replay_usb_device::submit_read(unsigned char* data, unsigned int size, unsigned int timeout) {
    require_initialized();
    if (!is_open)
        throw unopen_exception(CLASS_NAME);
    // Claimed at submit, so transfers in flight together are matched in submit order. Delivery and
    // the copy into data happen only at wait.
    const captured_transfer* t = claim(true, input_endpoint(), nullptr, size);
    // The position keeps the capture, and so the transfer, while it is pending.
    return std::make_unique<replayed_transfer>(
        [keep = where, t, data, size, timeout] { return deliver(*t, data, size, timeout); });
}

std::unique_ptr<pending_transfer> replay_usb_device::submit_write(const unsigned char* data,
                                                                  unsigned int size,
                                                                  unsigned int timeout) {
    require_initialized();
    if (!is_open)
        throw unopen_exception(CLASS_NAME);
    // OUT data is compared now, while the caller's buffer is certain to hold it; the wait needs
    // only the size.
    const captured_transfer* t = claim(false, output_endpoint(), data, size);
    return std::make_unique<replayed_transfer>(
        [keep = where, t, size, timeout] { return deliver(*t, nullptr, size, timeout); });
}

} // namespace usb
