/*
 * Builds "object of type <name> used without being initialized" and keeps the type name, which
 * class_name() returns.
 */
#include "usb/uninitialized_exception.h"

namespace usb {

uninitialized_exception::uninitialized_exception(const std::string& name)
    : exception(std::string("object of type ") + name + " used without being initialized"),
      name_text(name) {}

const char* uninitialized_exception::class_name() const noexcept {
    return name_text.c_str();
}

} // namespace usb
