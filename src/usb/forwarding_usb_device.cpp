/*
 * Passes each usb_device call to inner with the same arguments and returns inner's result
 * unchanged. Errors thrown by inner reach the caller as they are.
 */
#include "usb/forwarding_usb_device.h"

#include <utility>

namespace usb {

// The raw pointer goes into the shared_ptr, so no one else may delete it.
forwarding_usb_device::forwarding_usb_device(usb_device* device) : inner(device) {}

// The pointer is moved in, so no extra reference is taken.
forwarding_usb_device::forwarding_usb_device(std::shared_ptr<usb_device> device)
    : inner(std::move(device)) {}

// Drops this object's share of inner, which deletes inner if this object was its last owner.
forwarding_usb_device::~forwarding_usb_device() = default;

void forwarding_usb_device::init() {
    inner->init();
}

unsigned int forwarding_usb_device::timeout() const {
    return inner->timeout();
}

unsigned int forwarding_usb_device::configuration() const {
    return inner->configuration();
}

unsigned int forwarding_usb_device::interface() const {
    return inner->interface();
}

unsigned int forwarding_usb_device::input_endpoint() const {
    return inner->input_endpoint();
}

unsigned int forwarding_usb_device::output_endpoint() const {
    return inner->output_endpoint();
}

// Returns a reference into inner's description, valid while inner lives.
const usb_device::device_description& forwarding_usb_device::get_device_description() const {
    return inner->get_device_description();
}

// Each call goes to inner; any caching of the strings is inner's.
std::string forwarding_usb_device::get_manufacturer_string() {
    return inner->get_manufacturer_string();
}

std::string forwarding_usb_device::get_product_string() {
    return inner->get_product_string();
}

std::string forwarding_usb_device::get_serial_number() {
    return inner->get_serial_number();
}

// Settings go to inner, so the getters read inner's values back.
void forwarding_usb_device::set_timeout(unsigned int milliseconds) {
    inner->set_timeout(milliseconds);
}

void forwarding_usb_device::set_configuration(unsigned int id) {
    inner->set_configuration(id);
}

void forwarding_usb_device::set_interface(unsigned int id) {
    inner->set_interface(id);
}

void forwarding_usb_device::set_input_endpoint(unsigned int address) {
    inner->set_input_endpoint(address);
}

void forwarding_usb_device::set_output_endpoint(unsigned int address) {
    inner->set_output_endpoint(address);
}

void forwarding_usb_device::open() {
    inner->open();
}

void forwarding_usb_device::close() {
    inner->close();
}

// Goes to inner's untimed read(), so inner's own default time-out applies, not this object's timed
// read().
unsigned int forwarding_usb_device::read(unsigned char* data, unsigned int size) {
    return inner->read(data, size);
}

unsigned int forwarding_usb_device::read(unsigned char* data, unsigned int size,
                                         unsigned int timeout) {
    return inner->read(data, size, timeout);
}

unsigned int forwarding_usb_device::write(const unsigned char* data, unsigned int size) {
    return inner->write(data, size);
}

unsigned int forwarding_usb_device::write(const unsigned char* data, unsigned int size,
                                          unsigned int timeout) {
    return inner->write(data, size, timeout);
}

// The returned transfer is inner's, so waiting on it never passes through this object's read().
std::unique_ptr<pending_transfer>
forwarding_usb_device::submit_read(unsigned char* data, unsigned int size, unsigned int timeout) {
    return inner->submit_read(data, size, timeout);
}

std::unique_ptr<pending_transfer> forwarding_usb_device::submit_write(const unsigned char* data,
                                                                      unsigned int size,
                                                                      unsigned int timeout) {
    return inner->submit_write(data, size, timeout);
}

} // namespace usb
