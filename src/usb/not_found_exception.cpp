/*
 * Builds the message "<item> not found" and keeps the item name to hand back on its own.
 */
#include "usb/not_found_exception.h"

namespace usb {

not_found_exception::not_found_exception(const std::string& item)
    : exception(std::string("") + item + " not found"), item_text(item) {}

const char* not_found_exception::item_not_found() const noexcept {
    return item_text.c_str();
}

} // namespace usb
