/*
 * An exception for a setting used before it was chosen, which keeps the setting's name.
 */
#pragma once

#include "usb/exception.h"

#include <string>

namespace usb {

class unconfigured_exception : public exception {
public:
    explicit unconfigured_exception(const std::string& setting);
    const char* missing_config() const noexcept;

private:
    std::string setting_text;
};

} // namespace usb
