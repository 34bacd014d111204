#pragma once

#include <memory>
#include <string>

namespace usb {

// A bulk transfer that was submitted and has not been waited for yet.
class pending_transfer {
public:
    pending_transfer() = default;
    pending_transfer(const pending_transfer&) = delete;
    pending_transfer& operator=(const pending_transfer&) = delete;
    // A transfer still pending is called off: one not started yet never
    // runs, one under way is stopped and waited for. Never throws.
    virtual ~pending_transfer();

    // Waits for the end of the transfer and returns the bytes it moved, or
    // throws what the synchronous read() or write() would have thrown.
    virtual unsigned int wait() = 0;
    // The caller no longer needs the transfer: one not started yet never
    // runs, one under way is let finish (so that the programmer is not left
    // half way through a packet run) and its outcome is ignored. Never throws.
    virtual void discard() noexcept = 0;
};

// A USB device as the programmers see it: a description tree read once by
// init(), a chosen configuration, interface and pair of bulk endpoints, and
// bulk transfers, synchronous or submitted ahead of time.
class usb_device {
public:
    enum endpoint_type {
        ENDPOINT_CONTROL = 0,
        ENDPOINT_ISOCHRONOUS = 1,
        ENDPOINT_BULK = 2,
        ENDPOINT_INTERRUPT = 3,
    };

    enum endpoint_direction {
        DIRECTION_IN = 0,
        DIRECTION_OUT = 1,
    };

    struct device_endpoint {
        unsigned int address = 0;
        endpoint_type type = ENDPOINT_CONTROL;
        endpoint_direction direction = DIRECTION_OUT;
    };

    struct device_alt_setting {
        explicit device_alt_setting(unsigned int num_endpoints);
        device_alt_setting(const device_alt_setting& other);
        device_alt_setting& operator=(const device_alt_setting&) = delete;
        ~device_alt_setting();

        unsigned int interface_id = 0;
        unsigned int id = 0;
        unsigned int num_endpoints;
        device_endpoint** endpoints;
    };

    struct device_interface {
        explicit device_interface(unsigned int num_alt_settings);
        device_interface(const device_interface& other);
        device_interface& operator=(const device_interface&) = delete;
        ~device_interface();

        // Taken from the first alternate setting; 0 for an interface without any.
        unsigned int id = 0;
        unsigned int num_alt_settings;
        device_alt_setting** alt_settings;
    };

    struct device_configuration {
        explicit device_configuration(unsigned int num_interfaces);
        device_configuration(const device_configuration& other);
        device_configuration& operator=(const device_configuration&) = delete;
        ~device_configuration();

        unsigned int id = 0;
        unsigned int num_interfaces;
        device_interface** interfaces;
    };

    struct device_description {
        explicit device_description(unsigned int num_configurations);
        device_description(const device_description& other);
        device_description& operator=(const device_description&) = delete;
        ~device_description();

        unsigned int device_class = 0;
        unsigned int vendor_id = 0;
        unsigned int product_id = 0;
        unsigned int num_configurations;
        device_configuration** configurations;
    };

    usb_device() = default;
    usb_device(const usb_device&) = delete;
    usb_device& operator=(const usb_device&) = delete;
    virtual ~usb_device();

    virtual void init() = 0;
    virtual unsigned int timeout() const = 0;
    virtual unsigned int configuration() const = 0;
    virtual unsigned int interface() const = 0;
    virtual unsigned int input_endpoint() const = 0;
    virtual unsigned int output_endpoint() const = 0;
    virtual const device_description& get_device_description() const = 0;
    virtual std::string get_manufacturer_string() = 0;
    virtual std::string get_product_string() = 0;
    virtual std::string get_serial_number() = 0;
    virtual void set_timeout(unsigned int milliseconds) = 0;
    virtual void set_configuration(unsigned int id) = 0;
    virtual void set_interface(unsigned int id) = 0;
    virtual void set_input_endpoint(unsigned int address) = 0;
    virtual void set_output_endpoint(unsigned int address) = 0;
    virtual void open() = 0;
    virtual void close() = 0;
    virtual unsigned int read(unsigned char* data, unsigned int size) = 0;
    virtual unsigned int read(unsigned char* data, unsigned int size, unsigned int timeout) = 0;
    virtual unsigned int write(const unsigned char* data, unsigned int size) = 0;
    virtual unsigned int write(const unsigned char* data, unsigned int size,
                               unsigned int timeout) = 0;

    // Submitted transfers, to keep the bus busy: the next command and its
    // reply can be on their way while the data of the current one arrive.
    // The device runs them in the order submitted, and they are waited for in
    // that order. The buffer must stay valid until the transfer has been
    // waited for, discarded or destroyed. The preconditions of read() and
    // write() apply; their errors come from submit or from wait().
    //
    // By default a transfer runs synchronously when it is waited for, which
    // moves exactly the same bytes in the same order as read() and write(),
    // only without the overlap.
    virtual std::unique_ptr<pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                          unsigned int timeout);
    virtual std::unique_ptr<pending_transfer> submit_write(const unsigned char* data,
                                                           unsigned int size, unsigned int timeout);
};

} // namespace usb
