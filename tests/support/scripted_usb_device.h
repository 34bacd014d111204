#pragma once

#include "usb/usb_device.h"

#include <deque>
#include <string>
#include <vector>

// A USB device for the programmer tests, for the exchanges whose replies a real
// programmer would not give: records the setup calls and every write of the
// host, and answers reads from a queue of packets, in order. An empty queue
// times out, like a programmer that does not answer.
class scripted_usb_device : public usb::usb_device {
public:
    using packet = std::vector<unsigned char>;

    // deleted, when given, is set once the device is destroyed.
    scripted_usb_device(unsigned int vendor, unsigned int product, bool* deleted = nullptr);
    ~scripted_usb_device() override;

    // Queues a zeroed 64-byte reply with the given first byte, to be filled in.
    packet& reply(unsigned char code);
    void queue(const packet& p) { replies.push_back(p); }
    // Queues a 64-byte reply made by a packet builder.
    template <typename F> void queue_built(F build) {
        packet p(64, 0);
        build(p.data());
        replies.push_back(p);
    }

    void init() override { calls.push_back("init"); }
    unsigned int timeout() const override { return timeout_ms; }
    unsigned int configuration() const override { return 1; }
    unsigned int interface() const override { return 0; }
    unsigned int input_endpoint() const override { return 0x81; }
    unsigned int output_endpoint() const override { return 0x02; }
    const device_description& get_device_description() const override { return description; }
    std::string get_manufacturer_string() override { return ""; }
    std::string get_product_string() override { return ""; }
    std::string get_serial_number() override { return ""; }
    void set_timeout(unsigned int ms) override {
        timeout_ms = ms;
        calls.push_back("timeout " + std::to_string(ms));
    }
    void set_configuration(unsigned int id) override {
        calls.push_back("configuration " + std::to_string(id));
    }
    void set_interface(unsigned int id) override {
        calls.push_back("interface " + std::to_string(id));
    }
    void set_input_endpoint(unsigned int a) override { calls.push_back("in " + std::to_string(a)); }
    void set_output_endpoint(unsigned int a) override {
        calls.push_back("out " + std::to_string(a));
    }
    void open() override { opened = true; }
    void close() override { opened = false; }
    unsigned int read(unsigned char* data, unsigned int size) override {
        return read(data, size, timeout_ms);
    }
    // Like a bulk read: packets until the buffer is full or a short one came.
    unsigned int read(unsigned char* data, unsigned int size, unsigned int ms) override;
    unsigned int write(const unsigned char* data, unsigned int size) override {
        return write(data, size, timeout_ms);
    }
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int) override {
        written.emplace_back(data, data + size);
        return size;
    }

    device_description description;
    unsigned int timeout_ms = 0;
    bool opened = false;
    // The setup calls, as "init", "timeout 2000", "configuration 1", ...
    std::vector<std::string> calls;
    std::deque<packet> replies;
    std::vector<packet> written;

private:
    bool* deleted_flag;
};
