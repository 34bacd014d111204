/*
 * Builds "an object of type <name> was used without being opened" and keeps the name, which
 * class_name() returns.
 */
#include "usb/unopen_exception.h"

namespace usb {

unopen_exception::unopen_exception(const std::string& name)
    : exception(std::string("an object of type ") + name + " was used without being opened"),
      name_text(name) {}

const char* unopen_exception::class_name() const noexcept {
    return name_text.c_str();
}

} // namespace usb
