/*
 * libusb_usb_device throws this when libusb reports LIBUSB_ERROR_NO_DEVICE.
 */
#pragma once

#include "usb/exception.h"

namespace usb {

class disconnected_exception : public exception {
public:
    disconnected_exception();
};

} // namespace usb
