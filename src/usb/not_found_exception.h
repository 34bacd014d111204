/*
 * An exception for an item that was looked for and not found, which keeps the item's name.
 */
#pragma once

#include "usb/exception.h"

#include <string>

namespace usb {

class not_found_exception : public exception {
public:
    explicit not_found_exception(const std::string& item);
    const char* item_not_found() const noexcept;

private:
    std::string item_text;
};

} // namespace usb
