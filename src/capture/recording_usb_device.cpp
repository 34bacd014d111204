/*
 * Wraps a USB device so that every transfer it carries is also written as a pair of usbmon events
 * into a capture_writer. The capture is taken from a capture_switch: follow() picks up whichever
 * writer the switch holds at each call and records nothing while it holds none. When a new writer
 * is picked up after init(), the device's descriptor requests are written into it first. A
 * blocking transfer writes its submit, runs the transfer, then writes its completion. A submitted
 * transfer writes its submit at once and leaves its completion to a recorded_transfer wrapper,
 * written when it is waited for or discarded.
 */
#include "capture/recording_usb_device.h"

#include "capture/capture_switch.h"
#include "capture/capture_writer.h"
#include "capture/usb_descriptors.h"
#include "capture/usbmon_event.h"
#include "usb/busy_exception.h"
#include "usb/disconnected_exception.h"
#include "usb/exception.h"
#include "usb/interrupted_exception.h"
#include "usb/timeout_exception.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace usb {

namespace {

// Standard request code and request type for the setup packets of the synthetic descriptor
// requests written by record_descriptor_request.
constexpr std::uint8_t GET_DESCRIPTOR = 6;
constexpr std::uint8_t DEVICE_TO_HOST_STANDARD = 0x80;
// What libusb asks for when it reads a string: the first language, then the
// string in it.
constexpr std::uint16_t LANGUAGE_REQUEST_LENGTH = 4;
constexpr std::uint16_t STRING_REQUEST_LENGTH = 255;

// Unknown enumerators and ENDPOINT_BULK both fall through to USBMON_BULK.
std::uint8_t usbmon_type_of(usb_device::endpoint_type type) {
    switch (type) {
    case usb_device::ENDPOINT_CONTROL:
        return USBMON_CONTROL;
    case usb_device::ENDPOINT_ISOCHRONOUS:
        return USBMON_ISOCHRONOUS;
    case usb_device::ENDPOINT_INTERRUPT:
        return USBMON_INTERRUPT;
    case usb_device::ENDPOINT_BULK:
        break;
    }
    return USBMON_BULK;
}

// The status the kernel reports for the failure the device layer threw.
std::int32_t status_of(const std::exception& e) {
    // The typed exceptions are tested first; the text is parsed only for the generic library
    // exception. The replay device throws these same texts from kernel statuses, so a replayed
    // failure records back as the status it came from.
    if (dynamic_cast<const timeout_exception*>(&e))
        return USBMON_RESET; // libusb unlinks a URB whose time is up
    if (dynamic_cast<const disconnected_exception*>(&e))
        return USBMON_SHUTDOWN;
    if (dynamic_cast<const busy_exception*>(&e))
        return USBMON_BUSY;
    if (dynamic_cast<const interrupted_exception*>(&e))
        return USBMON_INTERRUPTED;
    // Other library failures carry libusb's code in their text.
    static const char marker[] = "libusb error code ";
    if (const char* at = std::strstr(e.what(), marker)) {
        // The number is read straight after the marker. For example, "libusb error code -9
        // (LIBUSB_ERROR_PIPE)" gives -9, which becomes USBMON_STALL. A text without the marker, or
        // any other code, ends as USBMON_PROTOCOL.
        switch (std::atoi(at + sizeof marker - 1)) {
        case -9: // LIBUSB_ERROR_PIPE
            return USBMON_STALL;
        case -8: // LIBUSB_ERROR_OVERFLOW
            return USBMON_OVERFLOW;
        case -4: // LIBUSB_ERROR_NO_DEVICE
            return USBMON_NO_DEVICE;
        default:
            break;
        }
    }
    return USBMON_PROTOCOL;
}

// Searches every configuration, interface and alternate setting of the description and returns the
// first endpoint with this address, even outside the active configuration. It returns null when
// the address appears nowhere.
const usb_device::device_endpoint* find_endpoint(const usb_device::device_description& d,
                                                 unsigned int address) {
    for (unsigned int c = 0; c < d.num_configurations; ++c)
        for (unsigned int i = 0; i < d.configurations[c]->num_interfaces; ++i) {
            const usb_device::device_interface& interface = *d.configurations[c]->interfaces[i];
            for (unsigned int a = 0; a < interface.num_alt_settings; ++a)
                for (unsigned int e = 0; e < interface.alt_settings[a]->num_endpoints; ++e)
                    if (interface.alt_settings[a]->endpoints[e]->address == address)
                        return interface.alt_settings[a]->endpoints[e];
        }
    return nullptr;
}

} // namespace

// A single writer is put in a capture_switch of its own, so both constructors share one recording
// path.
recording_usb_device::recording_usb_device(usb_device* device,
                                           std::shared_ptr<capture_writer> capture,
                                           unsigned int bus, unsigned int address,
                                           std::vector<std::uint8_t> device_descriptor)
    : recording_usb_device(device, std::make_shared<capture_switch>(std::move(capture)), bus,
                           address, std::move(device_descriptor)) {}

// this->source is used because the parameter shadows the member. capture can read it in the
// initialiser list only because source is declared before capture in the class. bus and address
// are narrowed to the widths of the usbmon fields.
recording_usb_device::recording_usb_device(usb_device* device,
                                           std::shared_ptr<capture_switch> source, unsigned int bus,
                                           unsigned int address,
                                           std::vector<std::uint8_t> device_descriptor)
    : forwarding_usb_device(device), source(std::move(source)), capture(this->source->current()),
      bus(static_cast<std::uint16_t>(bus)), address(static_cast<std::uint8_t>(address)),
      own_descriptor(std::move(device_descriptor)) {}

// The wrapped device is destroyed before the final flush, so nothing it does while going away is
// recorded. Buffered events are still flushed even when close() was never called.
recording_usb_device::~recording_usb_device() {
    // Deleting a device closes it; what it sends then is not a transfer.
    inner.reset();
    if (capture)
        capture->flush();
}

// Compares writer pointers, so the identity is written only when the switch moves to a different
// writer. Before init() a new writer is merely adopted; init() writes the identity itself. A
// switch that now holds nothing turns recording off.
bool recording_usb_device::follow() {
    std::shared_ptr<capture_writer> now = source->current();
    if (now != capture) {
        capture = std::move(now);
        if (capture && initialized)
            write_identity();
    }
    return capture != nullptr;
}

// Builds a submit event with a fresh URB id and the current time. The completion events copy it,
// so a submit and its completion share one id. This requires a non-null capture.
usbmon_event recording_usb_device::event_for(std::uint8_t transfer_type,
                                             std::uint8_t endpoint) const {
    usbmon_event e;
    e.urb_id = capture->new_urb_id();
    e.type = 'S';
    e.transfer_type = transfer_type;
    e.endpoint = endpoint;
    e.device = address;
    e.bus = bus;
    e.status = USBMON_IN_PROGRESS;
    capture_writer::stamp(e, capture->now_ns());
    return e;
}

// Writes both halves of a standard GET_DESCRIPTOR request on endpoint 0 IN as the kernel would
// show it.
void recording_usb_device::record_descriptor_request(std::uint8_t type, std::uint8_t index,
                                                     std::uint16_t language, std::uint16_t length,
                                                     const std::vector<std::uint8_t>& answer) {
    usbmon_event e = event_for(USBMON_CONTROL, 0x80);
    e.has_setup = true;
    // The fields are wValue as the index (low byte) and type (high byte), wIndex as the language,
    // and wLength as the length, all little-endian. For example, a 32-byte configuration
    // descriptor gives length bytes 0x20, 0x00.
    e.setup = {DEVICE_TO_HOST_STANDARD,
               GET_DESCRIPTOR,
               index,
               type,
               static_cast<std::uint8_t>(language & 0xFF),
               static_cast<std::uint8_t>(language >> 8),
               static_cast<std::uint8_t>(length & 0xFF),
               static_cast<std::uint8_t>(length >> 8)};
    e.length = length;
    capture->write(e, nullptr);

    // The completion carries at most what was asked for. A 255-byte string request answered with a
    // 10-byte descriptor completes with 10. A longer answer is cut to the requested length.
    const std::uint32_t n =
        answer.size() < length ? static_cast<std::uint32_t>(answer.size()) : length;
    e.type = 'C';
    e.has_setup = false;
    e.status = 0;
    e.length = n;
    e.captured_length = n;
    capture_writer::stamp(e, capture->now_ns());
    capture->write(e, answer.data());
}

// The wrapped init is forwarded on every call, but the identity is written only on the first. The
// capture is read from the switch again here, so a writer that appeared since construction
// receives it.
void recording_usb_device::init() {
    inner->init();
    if (initialized)
        return;
    initialized = true;
    // Without the device's own 18 bytes, the string indexes keep their default values.
    if (own_descriptor.size() >= 18)
        strings = read_device_descriptor(own_descriptor).strings;
    capture = source->current();
    if (capture)
        write_identity();
}

// Writes the device descriptor, then each configuration at its index with its full size as the
// request length. Then come the strings already read, in manufacturer, product, serial number
// order.
void recording_usb_device::write_identity() {
    const device_description& d = inner->get_device_description();
    const std::vector<std::uint8_t> device =
        own_descriptor.size() >= 18 ? own_descriptor : device_descriptor_of(d);
    record_descriptor_request(DESCRIPTOR_DEVICE, 0, 0, 18, device);
    for (unsigned int c = 0; c < d.num_configurations; ++c) {
        const std::vector<std::uint8_t> config = configuration_descriptor_of(*d.configurations[c]);
        record_descriptor_request(DESCRIPTOR_CONFIGURATION, static_cast<std::uint8_t>(c), 0,
                                  static_cast<std::uint16_t>(config.size()), config);
    }
    const std::pair<const read_text*, std::uint8_t> texts[] = {
        {&manufacturer, strings.manufacturer},
        {&product, strings.product},
        {&serial_number, strings.serial_number}};
    for (const auto& t : texts)
        if (t.first->read)
            record_string(t.second, t.first->text);
}

// Writes the two requests libusb makes for one string: the language list, then the string itself
// in US English.
void recording_usb_device::record_string(std::uint8_t index, const std::string& text) {
    // An empty string is one the device had no index for.
    if (text.empty())
        return;
    record_descriptor_request(DESCRIPTOR_STRING, 0, 0, LANGUAGE_REQUEST_LENGTH,
                              language_descriptor());
    record_descriptor_request(DESCRIPTOR_STRING, index, LANGUAGE_ENGLISH_US, STRING_REQUEST_LENGTH,
                              string_descriptor_of(text));
}

// The wrapped device is asked every time; only the first read of each string is remembered and
// recorded.
std::string recording_usb_device::read_string(std::string (usb_device::*get)(), std::uint8_t index,
                                              read_text& done) {
    std::string text = ((*inner).*get)();
    // The device reads a string once. A capture taken up now gets the
    // strings read before this one with its identity, then this one.
    if (!done.read) {
        // follow() must run before done.read is set. If it moves to a new capture, write_identity
        // then sends only the strings read earlier, and record_string below adds this one exactly
        // once. A string first read while nothing records is still remembered, and a later capture
        // gets it with the identity.
        const bool recording = follow();
        done.read = true;
        done.text = text;
        if (recording)
            record_string(index, text);
    }
    return text;
}

std::string recording_usb_device::get_manufacturer_string() {
    return read_string(&usb_device::get_manufacturer_string, strings.manufacturer, manufacturer);
}

std::string recording_usb_device::get_product_string() {
    return read_string(&usb_device::get_product_string, strings.product, product);
}

std::string recording_usb_device::get_serial_number() {
    return read_string(&usb_device::get_serial_number, strings.serial_number, serial_number);
}

// Any call that can change the chosen configuration, interface or endpoints drops both cached
// endpoints. The next transfer then asks the wrapped device again.
void recording_usb_device::forget_endpoints() {
    input.known = false;
    output.known = false;
}

void recording_usb_device::set_configuration(unsigned int id) {
    forget_endpoints();
    inner->set_configuration(id);
}

void recording_usb_device::set_interface(unsigned int id) {
    forget_endpoints();
    inner->set_interface(id);
}

void recording_usb_device::set_input_endpoint(unsigned int address) {
    forget_endpoints();
    inner->set_input_endpoint(address);
}

void recording_usb_device::set_output_endpoint(unsigned int address) {
    forget_endpoints();
    inner->set_output_endpoint(address);
}

void recording_usb_device::open() {
    forget_endpoints();
    inner->open();
    is_open = true;
}

// is_open is cleared before the wrapped close. If that close throws, later transfers still pass
// through unrecorded, but the flush below is skipped.
void recording_usb_device::close() {
    forget_endpoints();
    is_open = false;
    inner->close();
    // The end of a piece of work: keep it on disk.
    if (capture)
        capture->flush();
}

// Fills the cache of one direction lazily. An address missing from the description is recorded as
// bulk. The wrapped device's exception for an unchosen endpoint propagates before anything is
// written.
const recording_usb_device::endpoint_cache& recording_usb_device::endpoint_of(bool in) {
    endpoint_cache& cache = in ? input : output;
    if (!cache.known) {
        cache.address = in ? inner->input_endpoint() : inner->output_endpoint();
        const device_endpoint* endpoint =
            find_endpoint(inner->get_device_description(), cache.address);
        cache.transfer_type =
            endpoint ? usbmon_type_of(endpoint->type) : static_cast<std::uint8_t>(USBMON_BULK);
        cache.known = true;
    }
    return cache;
}

// The event is returned so its completion can reuse the URB id and fields.
usbmon_event recording_usb_device::write_submit(bool in, const unsigned char* sent,
                                                unsigned int size) {
    const endpoint_cache& endpoint = endpoint_of(in);
    usbmon_event e = event_for(endpoint.transfer_type, static_cast<std::uint8_t>(endpoint.address));
    e.length = size;
    // An IN submit carries no data; an OUT submit captures the whole buffer being sent.
    e.captured_length = in ? 0 : size;
    capture->write(e, sent);
    return e;
}

namespace {

// The completion of a submitted transfer: `moved` bytes, IN data in `received`.
void write_completion(capture_writer& capture, usbmon_event e, const unsigned char* received,
                      unsigned int moved) {
    // e is a copy of the submit, so only the type, status, lengths and time change.
    e.type = 'C';
    e.status = 0;
    e.length = moved;
    // Only IN completions carry data, the `moved` bytes of the receive buffer.
    e.captured_length = e.is_in() ? moved : 0;
    capture_writer::stamp(e, capture.now_ns());
    capture.write(e, e.is_in() ? received : nullptr);
}

// A transfer that ended without moving data, with the kernel's status.
void write_failure(capture_writer& capture, usbmon_event e, std::int32_t status) {
    // Used both for thrown failures and for URBs that were called off, always with no data.
    e.type = 'C';
    e.status = status;
    e.length = 0;
    e.captured_length = 0;
    capture_writer::stamp(e, capture.now_ns());
    capture.write(e, nullptr);
}

// A submitted transfer of the recorded device: its submit is in the capture,
// its completion goes in when it is waited for, or, called off, as an
// unlinked URB, in the order the events happen (two transfers in flight show
// as two submits, then two completions).
class recorded_transfer : public pending_transfer {
public:
    // Keeps its own reference to the writer that got the submit, so the completion lands in the
    // same capture even if the switch moves on meanwhile.
    recorded_transfer(std::unique_ptr<pending_transfer> transfer,
                      std::shared_ptr<capture_writer> capture, const usbmon_event& submit,
                      unsigned char* received)
        : transfer(std::move(transfer)), capture(std::move(capture)), submit(submit),
          received(received) {}

    // A transfer dropped without a wait is discarded and recorded as unlinked.
    ~recorded_transfer() override {
        if (!done)
            discard();
    }

    // done is set before waiting, so exactly one completion or failure is written for each submit,
    // even when the wait throws.
    unsigned int wait() override {
        if (done)
            return transfer->wait(); // throws as the device does for a second wait
        done = true;
        unsigned int n = 0;
        try {
            n = transfer->wait();
        } catch (const std::exception& failure) {
            write_failure(*capture, submit, status_of(failure));
            throw;
        }
        write_completion(*capture, submit, received, n);
        return n;
    }

    // The wrapped transfer is always discarded. The unlinked completion is written only if neither
    // wait nor discard has produced one. Writer failures are swallowed because discard is
    // noexcept.
    void discard() noexcept override {
        transfer->discard();
        if (done)
            return;
        done = true;
        try {
            write_failure(*capture, submit, USBMON_RESET);
        } catch (...) {
            // The recording is the loser here, never the transfers.
        }
    }

private:
    std::unique_ptr<pending_transfer> transfer;
    std::shared_ptr<capture_writer> capture;
    usbmon_event submit;
    unsigned char* received;
    bool done = false;
};

} // namespace

// The submit is written before the transfer runs, so the timestamps keep bus order. A failure
// derived from std::exception is recorded with its kernel status and rethrown unchanged.
template <class Transfer>
unsigned int recording_usb_device::record(bool input, const unsigned char* sent,
                                          unsigned char* received, unsigned int size,
                                          Transfer transfer) {
    const usbmon_event e = write_submit(input, sent, size);
    unsigned int n = 0;
    try {
        n = transfer();
    } catch (const std::exception& failure) {
        write_failure(*capture, e, status_of(failure));
        throw;
    }
    write_completion(*capture, e, received, n);
    return n;
}

// The submit event goes into the capture before the wrapped submit is called. If that call throws,
// a failure completion follows at once; otherwise completion is left to the returned wrapper.
template <class Submit>
std::unique_ptr<pending_transfer>
recording_usb_device::record_submitted(bool input, const unsigned char* sent,
                                       unsigned char* received, unsigned int size, Submit submit) {
    const usbmon_event e = write_submit(input, sent, size);
    std::unique_ptr<pending_transfer> transfer;
    try {
        transfer = submit();
    } catch (const std::exception& failure) {
        write_failure(*capture, e, status_of(failure));
        throw;
    }
    return std::make_unique<recorded_transfer>(std::move(transfer), capture, e, received);
}

// Uses the wrapped device's timeout, so the default is the same with or without recording.
unsigned int recording_usb_device::read(unsigned char* data, unsigned int size) {
    return read(data, size, inner->timeout());
}

unsigned int recording_usb_device::read(unsigned char* data, unsigned int size,
                                        unsigned int timeout) {
    // A closed device refuses before anything reaches the bus.
    if (!is_open || !follow())
        return inner->read(data, size, timeout);
    return record(true, nullptr, data, size, [&] { return inner->read(data, size, timeout); });
}

unsigned int recording_usb_device::write(const unsigned char* data, unsigned int size) {
    return write(data, size, inner->timeout());
}

unsigned int recording_usb_device::write(const unsigned char* data, unsigned int size,
                                         unsigned int timeout) {
    // As for read: unrecorded pass-through when closed or when no capture is held.
    if (!is_open || !follow())
        return inner->write(data, size, timeout);
    return record(false, data, nullptr, size, [&] { return inner->write(data, size, timeout); });
}

std::unique_ptr<pending_transfer>
recording_usb_device::submit_read(unsigned char* data, unsigned int size, unsigned int timeout) {
    // Submitted reads follow the same rule; unrecorded ones return the wrapped transfer itself.
    if (!is_open || !follow())
        return inner->submit_read(data, size, timeout);
    return record_submitted(true, nullptr, data, size,
                            [&] { return inner->submit_read(data, size, timeout); });
}

std::unique_ptr<pending_transfer> recording_usb_device::submit_write(const unsigned char* data,
                                                                     unsigned int size,
                                                                     unsigned int timeout) {
    if (!is_open || !follow())
        return inner->submit_write(data, size, timeout);
    return record_submitted(false, data, nullptr, size,
                            [&] { return inner->submit_write(data, size, timeout); });
}

} // namespace usb
