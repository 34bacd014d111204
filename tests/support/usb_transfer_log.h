#pragma once

#include "devices/device_manager.h"
#include "devices/tandro_device.h"
#include "support/watched_transfers.h"
#include "usb/forwarding_usb_device.h"
#include "usb/usb_device.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// One transfer as the host made it.
struct logged_transfer {
    bool in = false;
    unsigned int endpoint = 0;
    unsigned int requested = 0;
    // The bytes sent, or those received.
    std::vector<unsigned char> data;

    bool operator==(const logged_transfer& o) const {
        return in == o.in && endpoint == o.endpoint && requested == o.requested && data == o.data;
    }
};

// Passes every call to the device it owns and keeps a list of the transfers
// that went through (those that threw are not in it).
class usb_transfer_log : public watched_transfers<usb::forwarding_usb_device> {
public:
    usb_transfer_log(usb::usb_device* device, std::shared_ptr<std::vector<logged_transfer>> log)
        : watched_transfers(device), transfers(std::move(log)) {}

    using watched_transfers::read;
    using watched_transfers::write;
    unsigned int read(unsigned char* data, unsigned int size, unsigned int ms) override {
        const unsigned int n = inner->read(data, size, ms);
        transfers->push_back({true, inner->input_endpoint(), size, {data, data + n}});
        return n;
    }
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int ms) override {
        const unsigned int n = inner->write(data, size, ms);
        transfers->push_back({false, inner->output_endpoint(), size, {data, data + size}});
        return n;
    }

private:
    std::shared_ptr<std::vector<logged_transfer>> transfers;
};

// Sets a USB device up as the registries do with a newly found programmer:
// the description, the three strings (with the device open), then the
// programmer object, which owns the device from then on. Throws what the
// set-up throws; the device is then deleted.
inline std::unique_ptr<tandro_device> set_up_programmer(usb::usb_device* usb) {
    std::unique_ptr<usb::usb_device> owned(usb);
    owned->init();
    owned->open();
    owned->get_manufacturer_string();
    owned->get_product_string();
    owned->get_serial_number();
    owned->close();
    std::unique_ptr<tandro_device> programmer(device_manager::build_tandro_device(owned.get()));
    if (!programmer)
        throw std::runtime_error("not a programmer");
    owned.release();
    return programmer;
}
