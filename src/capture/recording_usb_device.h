#pragma once

#include "capture/usb_descriptors.h"
#include "usb/forwarding_usb_device.h"
#include "usb/usb_device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usb {

class capture_switch;
class capture_writer;
struct usbmon_event;

// A usb_device that passes every call to the device it wraps and writes
// every transfer into a capture, as the Linux USB monitor shows it: a submit
// and a completion with one URB id, the device's bus and device numbers, the
// endpoint and its transfer type, the status the kernel would report (a
// time-out as an unlinked URB, a disconnect as the host controller's
// shutdown), the requested and actual lengths and the whole data.
//
// When initialised it writes the descriptor requests of the device's
// enumeration (device and configuration descriptors, rebuilt from its
// description), and when a string is first read, the two string descriptor
// requests with which libusb reads it; so that a capture tells which
// programmer it holds and replays through libusb. A call that fails before
// anything reaches the bus (a device not open, not configured) writes nothing.
//
// Over a capture_switch, it records into whichever capture the switch holds
// at each transfer, and nothing while it holds none; a capture started while
// the device lives gets the device's descriptor requests (and the strings
// read so far) before its first transfer, so that it names the programmer too.
//
// Owns the device it wraps. One thread at a time uses it, as any device; the
// capture may be shared by several.
class recording_usb_device : public forwarding_usb_device {
public:
    // bus and address: the device's bus number and device number.
    // device_descriptor: the device's own 18 bytes when known; otherwise they
    // are rebuilt from its description, with the strings at indexes 1 to 3.
    recording_usb_device(usb_device* device, std::shared_ptr<capture_writer> capture,
                         unsigned int bus, unsigned int address,
                         std::vector<std::uint8_t> device_descriptor = {});
    recording_usb_device(usb_device* device, std::shared_ptr<capture_switch> source,
                         unsigned int bus, unsigned int address,
                         std::vector<std::uint8_t> device_descriptor = {});
    ~recording_usb_device() override;

    usb_device& recorded() const { return *inner; }

    void init() override;
    std::string get_manufacturer_string() override;
    std::string get_product_string() override;
    std::string get_serial_number() override;
    void set_configuration(unsigned int id) override;
    void set_interface(unsigned int id) override;
    void set_input_endpoint(unsigned int address) override;
    void set_output_endpoint(unsigned int address) override;
    void open() override;
    void close() override;
    unsigned int read(unsigned char* data, unsigned int size) override;
    unsigned int read(unsigned char* data, unsigned int size, unsigned int timeout) override;
    unsigned int write(const unsigned char* data, unsigned int size) override;
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int timeout) override;
    // Submitted through to the wrapped device, so that its transfers stay in
    // flight together; each submit is recorded at once and its completion
    // when it is waited for.
    std::unique_ptr<pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                  unsigned int timeout) override;
    std::unique_ptr<pending_transfer> submit_write(const unsigned char* data, unsigned int size,
                                                   unsigned int timeout) override;

private:
    struct endpoint_cache {
        bool known = false;
        unsigned int address = 0;
        std::uint8_t transfer_type = 0;
    };

    usbmon_event event_for(std::uint8_t transfer_type, std::uint8_t endpoint) const;
    // The endpoint of the next transfer in one direction, from the device
    // (which throws when none is chosen), with its transfer type.
    const endpoint_cache& endpoint_of(bool input);
    void forget_endpoints();
    // A control request that reads a descriptor, answered with `answer`.
    void record_descriptor_request(std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                   std::uint16_t length, const std::vector<std::uint8_t>& answer);
    struct read_text {
        bool read = false;
        std::string text;
    };
    // Takes up the switch's capture; true when there is one to write into.
    bool follow();
    // The descriptor requests of the enumeration, and the strings read so far.
    void write_identity();
    void record_string(std::uint8_t index, const std::string& text);
    std::string read_string(std::string (usb_device::*get)(), std::uint8_t index, read_text& done);
    // Writes the submit of a transfer on the chosen endpoint of one direction.
    usbmon_event write_submit(bool input, const unsigned char* sent, unsigned int size);
    // One transfer: its submit, the transfer itself, its completion.
    template <class Transfer>
    unsigned int record(bool input, const unsigned char* sent, unsigned char* received,
                        unsigned int size, Transfer transfer);
    template <class Submit>
    std::unique_ptr<pending_transfer> record_submitted(bool input, const unsigned char* sent,
                                                       unsigned char* received, unsigned int size,
                                                       Submit submit);

    std::shared_ptr<capture_switch> source;
    // The capture being written into; null while none is.
    std::shared_ptr<capture_writer> capture;
    std::uint16_t bus;
    std::uint8_t address;
    std::vector<std::uint8_t> own_descriptor;
    // Where the device descriptor points for its strings.
    string_indexes strings;
    bool initialized = false;
    bool is_open = false;
    read_text manufacturer;
    read_text product;
    read_text serial_number;
    endpoint_cache input;
    endpoint_cache output;
};

} // namespace usb
