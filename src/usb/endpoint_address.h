#pragma once

namespace usb {

// The check of set_input_endpoint() and set_output_endpoint() on an address
// before any device is asked: throws std::invalid_argument when `address` is
// out of range, has reserved bits set or points the other way.
void check_endpoint_address(unsigned int address, bool input);

} // namespace usb
