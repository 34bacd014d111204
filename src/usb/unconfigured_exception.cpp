/*
 * Builds the message "<setting> not configured" and keeps the setting's name, which
 * missing_config() returns.
 */
#include "usb/unconfigured_exception.h"

namespace usb {

unconfigured_exception::unconfigured_exception(const std::string& setting)
    : exception(std::string("") + setting + " not configured"), setting_text(setting) {}

const char* unconfigured_exception::missing_config() const noexcept {
    return setting_text.c_str();
}

} // namespace usb
