/*
 * Keeps the timeout in milliseconds and builds the full message once, so what() can return it
 * without allocating.
 */
#include "usb/timeout_exception.h"

namespace usb {

timeout_exception::timeout_exception(unsigned int ms)
    : exception("operation exceeded timeout"), milliseconds(ms),
      text(std::string(exception::what()) + ": " + std::to_string(ms) + " milliseconds") {}

const char* timeout_exception::what() const noexcept {
    return text.c_str();
}

unsigned int timeout_exception::timeout() const noexcept {
    return milliseconds;
}

} // namespace usb
