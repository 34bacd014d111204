#pragma once

#include "usb/usb_device.h"

#include <memory>

// Over a pass-through device (usb::forwarding_usb_device or a class derived
// from it), for a double that watches the transfers in read() and write()
// with a time-out: the calls without one take the device's time-out, and a
// submitted transfer runs when it is waited for, so that every transfer goes
// through those two, in the order the programmer meets them.
template <class Base> class watched_transfers : public Base {
public:
    using Base::Base;
    using Base::read;
    using Base::write;

    unsigned int read(unsigned char* data, unsigned int size) override {
        return this->read(data, size, this->timeout());
    }
    unsigned int write(const unsigned char* data, unsigned int size) override {
        return this->write(data, size, this->timeout());
    }
    std::unique_ptr<usb::pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                       unsigned int ms) override {
        return usb::usb_device::submit_read(data, size, ms);
    }
    std::unique_ptr<usb::pending_transfer>
    submit_write(const unsigned char* data, unsigned int size, unsigned int ms) override {
        return usb::usb_device::submit_write(data, size, ms);
    }
};
