#pragma once

#include "sim/sim_usb_device.h"
#include "usb/forwarding_usb_device.h"

#include <memory>

// A usb::usb_device that the host may own and delete while the emulated
// programmer behind it lives on: every call goes to the shared programmer,
// and deleting the handle closes the programmer as deleting a real device
// object closes it. Lets a test or the emulated registry keep driving the
// programmer (insert a cartridge, arm a fault) that a programmer object owns.
class sim_shared_usb_device : public usb::forwarding_usb_device {
public:
    explicit sim_shared_usb_device(std::shared_ptr<sim_usb_device> target);
    ~sim_shared_usb_device() override;

    const std::shared_ptr<sim_usb_device>& target() const { return device; }

private:
    std::shared_ptr<sim_usb_device> device;
};
