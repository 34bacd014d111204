#pragma once

#include <stdexcept>
#include <string>

namespace usb {

// Root of every USB error. The message is always "a USB error occured: " and a detail.
class exception : public std::runtime_error {
public:
    explicit exception(const std::string& detail);
    explicit exception(const char* detail);
    const char* what() const noexcept override;

private:
    std::string message;
};

} // namespace usb
