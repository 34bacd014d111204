/*
 * Holds an owned usb::usb_device and relays each virtual call of the interface to it with the same
 * arguments and result. The untimed read and write go through the timed overloads on this object
 * rather than straight to the wrapped device. A derived double that overrides only the timed ones
 * therefore still sees every transfer.
 */
#pragma once

#include "usb/usb_device.h"

#include <memory>
#include <string>

// A USB device that passes every call to the device it owns; test doubles
// derive from it and override the calls they watch.
class forwarding_usb_device : public usb::usb_device {
public:
    // Takes ownership of the device, which is deleted with this object. No call checks it for
    // null, so it must not be null.
    explicit forwarding_usb_device(usb::usb_device* device) : inner(device) {}

    void init() override { inner->init(); }
    unsigned int timeout() const override { return inner->timeout(); }
    unsigned int configuration() const override { return inner->configuration(); }
    unsigned int interface() const override { return inner->interface(); }
    unsigned int input_endpoint() const override { return inner->input_endpoint(); }
    unsigned int output_endpoint() const override { return inner->output_endpoint(); }
    const device_description& get_device_description() const override {
        return inner->get_device_description();
    }
    std::string get_manufacturer_string() override { return inner->get_manufacturer_string(); }
    std::string get_product_string() override { return inner->get_product_string(); }
    std::string get_serial_number() override { return inner->get_serial_number(); }
    void set_timeout(unsigned int ms) override { inner->set_timeout(ms); }
    void set_configuration(unsigned int id) override { inner->set_configuration(id); }
    void set_interface(unsigned int id) override { inner->set_interface(id); }
    void set_input_endpoint(unsigned int a) override { inner->set_input_endpoint(a); }
    void set_output_endpoint(unsigned int a) override { inner->set_output_endpoint(a); }
    void open() override { inner->open(); }
    void close() override { inner->close(); }
    // The calls without a time-out take the device's own.
    unsigned int read(unsigned char* data, unsigned int size) override {
        // Dispatches to this object's timed read rather than inner's, so an override of the timed
        // overload also catches untimed reads.
        return read(data, size, inner->timeout());
    }
    unsigned int read(unsigned char* data, unsigned int size, unsigned int ms) override {
        return inner->read(data, size, ms);
    }
    unsigned int write(const unsigned char* data, unsigned int size) override {
        // Same funnelling for writes: an override of the timed write sees both kinds.
        return write(data, size, inner->timeout());
    }
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int ms) override {
        return inner->write(data, size, ms);
    }

protected:
    // Protected so derived doubles can reach the wrapped device directly, bypassing their own
    // overrides.
    std::unique_ptr<usb::usb_device> inner;
};
