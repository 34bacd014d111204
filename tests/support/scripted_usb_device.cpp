#include "support/scripted_usb_device.h"

#include "usb/timeout_exception.h"

#include <algorithm>
#include <cstring>

scripted_usb_device::scripted_usb_device(unsigned int vendor, unsigned int product, bool* deleted)
    : description(0), deleted_flag(deleted) {
    description.vendor_id = vendor;
    description.product_id = product;
}

scripted_usb_device::~scripted_usb_device() {
    if (deleted_flag)
        *deleted_flag = true;
}

scripted_usb_device::packet& scripted_usb_device::reply(unsigned char code) {
    replies.emplace_back(64, 0);
    replies.back()[0] = code;
    return replies.back();
}

void scripted_usb_device::init() {
    calls.push_back("init");
}
unsigned int scripted_usb_device::timeout() const {
    return timeout_ms;
}
unsigned int scripted_usb_device::configuration() const {
    return 1;
}
unsigned int scripted_usb_device::interface() const {
    return 0;
}
unsigned int scripted_usb_device::input_endpoint() const {
    return 0x81;
}
unsigned int scripted_usb_device::output_endpoint() const {
    return 0x02;
}
const usb::usb_device::device_description& scripted_usb_device::get_device_description() const {
    return description;
}
std::string scripted_usb_device::get_manufacturer_string() {
    return "";
}
std::string scripted_usb_device::get_product_string() {
    return "";
}
std::string scripted_usb_device::get_serial_number() {
    return "";
}

void scripted_usb_device::set_timeout(unsigned int ms) {
    timeout_ms = ms;
    calls.push_back("timeout " + std::to_string(ms));
}
void scripted_usb_device::set_configuration(unsigned int id) {
    calls.push_back("configuration " + std::to_string(id));
}
void scripted_usb_device::set_interface(unsigned int id) {
    calls.push_back("interface " + std::to_string(id));
}
void scripted_usb_device::set_input_endpoint(unsigned int address) {
    calls.push_back("in " + std::to_string(address));
}
void scripted_usb_device::set_output_endpoint(unsigned int address) {
    calls.push_back("out " + std::to_string(address));
}

void scripted_usb_device::open() {
    opened = true;
}
void scripted_usb_device::close() {
    opened = false;
}

unsigned int scripted_usb_device::read(unsigned char* data, unsigned int size) {
    return read(data, size, timeout_ms);
}

unsigned int scripted_usb_device::read(unsigned char* data, unsigned int size, unsigned int ms) {
    if (replies.empty())
        throw usb::timeout_exception(ms);
    unsigned int received = 0;
    while (received < size && !replies.empty()) {
        const packet p = replies.front();
        replies.pop_front();
        const unsigned int n =
            std::min<unsigned int>(size - received, static_cast<unsigned int>(p.size()));
        std::memcpy(data + received, p.data(), n);
        received += n;
        if (p.size() < 64)
            break;
    }
    return received;
}

unsigned int scripted_usb_device::write(const unsigned char* data, unsigned int size) {
    return write(data, size, timeout_ms);
}

unsigned int scripted_usb_device::write(const unsigned char* data, unsigned int size,
                                        unsigned int) {
    written.emplace_back(data, data + size);
    return size;
}
