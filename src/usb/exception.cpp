/*
 * The full message is built once in the constructor, and what() returns it instead of
 * runtime_error's general text.
 */
#include "usb/exception.h"

namespace usb {

namespace {
const char* const general_text = "a USB error occured";
}

exception::exception(const std::string& detail)
    : std::runtime_error(general_text), message(std::string(general_text) + ": " + detail) {}

// A null detail counts as empty.
exception::exception(const char* detail) : exception(std::string(detail ? detail : "")) {}

const char* exception::what() const noexcept {
    return message.c_str();
}

} // namespace usb
