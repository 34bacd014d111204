/*
 * An exception for an object used before it was opened, which keeps the type's name.
 */
#pragma once

#include "usb/exception.h"

#include <string>

namespace usb {

class unopen_exception : public exception {
public:
    explicit unopen_exception(const std::string& name);
    const char* class_name() const noexcept;

private:
    std::string name_text;
};

} // namespace usb
