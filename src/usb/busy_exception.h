/*
 * libusb_usb_device throws this when libusb reports LIBUSB_ERROR_BUSY.
 */
#pragma once

#include "usb/exception.h"

namespace usb {

class busy_exception : public exception {
public:
    busy_exception();
};

} // namespace usb
