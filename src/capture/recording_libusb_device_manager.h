#pragma once

#include "devices/libusb_device_manager.h"

#include <memory>

namespace usb {
class capture_switch;
class capture_writer;
} // namespace usb

// The registry of programmers on the USB bus, with every transfer of every
// programmer it sets up recorded into one capture, each under the bus number
// and device number the system gave it, with its own device descriptor.
class recording_libusb_device_manager : public libusb_device_manager {
public:
    // Starts the refresh thread, as the plain registry does.
    explicit recording_libusb_device_manager(std::shared_ptr<usb::capture_writer> capture);
    // Records into whichever capture the switch holds (none: nothing).
    explicit recording_libusb_device_manager(std::shared_ptr<usb::capture_switch> source);
    ~recording_libusb_device_manager() override;

protected:
    usb::usb_device* make_usb_device(libusb_device* device) override;

private:
    std::shared_ptr<usb::capture_switch> source;
};
