#include "sim/sim_shared_usb_device.h"

#include <stdexcept>

sim_shared_usb_device::sim_shared_usb_device(std::shared_ptr<sim_usb_device> target)
    : usb::forwarding_usb_device(target), device(std::move(target)) {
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
