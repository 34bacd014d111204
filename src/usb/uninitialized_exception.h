/*
 * An exception for an object used before its initialization, which keeps the type's name.
 */
#pragma once

#include "usb/exception.h"

#include <string>

namespace usb {

class uninitialized_exception : public exception {
public:
    explicit uninitialized_exception(const std::string& name);
    const char* class_name() const noexcept;

private:
    std::string name_text;
};

} // namespace usb
