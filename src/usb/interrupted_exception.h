#pragma once

#include "usb/exception.h"

namespace usb {

class interrupted_exception : public exception {
public:
    interrupted_exception();
};

} // namespace usb
