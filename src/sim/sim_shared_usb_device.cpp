#include "sim/sim_shared_usb_device.h"

#include <stdexcept>

sim_shared_usb_device::sim_shared_usb_device(std::shared_ptr<sim_usb_device> target)
    : device(std::move(target)) {
    if (!device)
        throw std::invalid_argument("no emulated device to share");
}

sim_shared_usb_device::~sim_shared_usb_device() {
    try {
        device->close();
    } catch (const std::exception&) {
        // As with a real device object: closing on destruction never throws.
    }
}

void sim_shared_usb_device::init() {
    device->init();
}
unsigned int sim_shared_usb_device::timeout() const {
    return device->timeout();
}
unsigned int sim_shared_usb_device::configuration() const {
    return device->configuration();
}
unsigned int sim_shared_usb_device::interface() const {
    return device->interface();
}
unsigned int sim_shared_usb_device::input_endpoint() const {
    return device->input_endpoint();
}
unsigned int sim_shared_usb_device::output_endpoint() const {
    return device->output_endpoint();
}

const usb::usb_device::device_description& sim_shared_usb_device::get_device_description() const {
    return device->get_device_description();
}

std::string sim_shared_usb_device::get_manufacturer_string() {
    return device->get_manufacturer_string();
}
std::string sim_shared_usb_device::get_product_string() {
    return device->get_product_string();
}
std::string sim_shared_usb_device::get_serial_number() {
    return device->get_serial_number();
}
void sim_shared_usb_device::set_timeout(unsigned int ms) {
    device->set_timeout(ms);
}
void sim_shared_usb_device::set_configuration(unsigned int id) {
    device->set_configuration(id);
}
void sim_shared_usb_device::set_interface(unsigned int id) {
    device->set_interface(id);
}
void sim_shared_usb_device::set_input_endpoint(unsigned int a) {
    device->set_input_endpoint(a);
}
void sim_shared_usb_device::set_output_endpoint(unsigned int a) {
    device->set_output_endpoint(a);
}
void sim_shared_usb_device::open() {
    device->open();
}
void sim_shared_usb_device::close() {
    device->close();
}

unsigned int sim_shared_usb_device::read(unsigned char* data, unsigned int size) {
    return device->read(data, size);
}

unsigned int sim_shared_usb_device::read(unsigned char* data, unsigned int size,
                                         unsigned int timeout) {
    return device->read(data, size, timeout);
}

unsigned int sim_shared_usb_device::write(const unsigned char* data, unsigned int size) {
    return device->write(data, size);
}

unsigned int sim_shared_usb_device::write(const unsigned char* data, unsigned int size,
                                          unsigned int timeout) {
    return device->write(data, size, timeout);
}

std::unique_ptr<usb::pending_transfer>
sim_shared_usb_device::submit_read(unsigned char* data, unsigned int size, unsigned int timeout) {
    return device->submit_read(data, size, timeout);
}

std::unique_ptr<usb::pending_transfer>
sim_shared_usb_device::submit_write(const unsigned char* data, unsigned int size,
                                    unsigned int timeout) {
    return device->submit_write(data, size, timeout);
}
