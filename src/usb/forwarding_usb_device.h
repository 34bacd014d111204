#pragma once

#include "usb/usb_device.h"

#include <memory>
#include <string>

namespace usb {

// A usb_device that passes every call to another one, as it is: the calls
// without a time-out and the submitted transfers too. Devices that stand
// between the host and a device derive from it and override only the calls
// they change. One that watches the transfers in read() and write() with a
// time-out overrides the others as well, so that every transfer goes through
// those two (usb_device's own submit_read() and submit_write() do that for
// the submitted ones).
class forwarding_usb_device : public usb_device {
public:
    // Owns the device and deletes it with itself.
    explicit forwarding_usb_device(usb_device* device);
    // Shares the device with its other owners.
    explicit forwarding_usb_device(std::shared_ptr<usb_device> device);
    ~forwarding_usb_device() override;

    void init() override;
    unsigned int timeout() const override;
    unsigned int configuration() const override;
    unsigned int interface() const override;
    unsigned int input_endpoint() const override;
    unsigned int output_endpoint() const override;
    const device_description& get_device_description() const override;
    std::string get_manufacturer_string() override;
    std::string get_product_string() override;
    std::string get_serial_number() override;
    void set_timeout(unsigned int milliseconds) override;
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
    std::unique_ptr<pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                  unsigned int timeout) override;
    std::unique_ptr<pending_transfer> submit_write(const unsigned char* data, unsigned int size,
                                                   unsigned int timeout) override;

protected:
    // The device every call goes to.
    std::shared_ptr<usb_device> inner;
};

} // namespace usb
