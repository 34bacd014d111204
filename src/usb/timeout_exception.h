/*
 * An exception for an operation that ran past its timeout, which keeps the limit in milliseconds.
 */
#pragma once

#include "usb/exception.h"

#include <string>

namespace usb {

// "...: operation exceeded timeout: <ms> milliseconds"
class timeout_exception : public exception {
public:
    explicit timeout_exception(unsigned int milliseconds);
    const char* what() const noexcept override;
    unsigned int timeout() const noexcept;

private:
    unsigned int milliseconds;
    std::string text;
};

} // namespace usb
