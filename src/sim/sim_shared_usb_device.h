#pragma once

#include "sim/sim_usb_device.h"

#include <memory>

// A usb::usb_device that the host may own and delete while the emulated
// programmer behind it lives on: every call goes to the shared programmer,
// and deleting the handle closes the programmer as deleting a real device
// object closes it. Lets a test or the emulated registry keep driving the
// programmer (insert a cartridge, arm a fault) that a programmer object owns.
class sim_shared_usb_device : public usb::usb_device {
public:
    explicit sim_shared_usb_device(std::shared_ptr<sim_usb_device> target);
    ~sim_shared_usb_device() override;

    const std::shared_ptr<sim_usb_device>& target() const { return device; }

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
    std::unique_ptr<usb::pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                       unsigned int timeout) override;
    std::unique_ptr<usb::pending_transfer>
    submit_write(const unsigned char* data, unsigned int size, unsigned int timeout) override;

private:
    std::shared_ptr<sim_usb_device> device;
};
