/*
 * Checks an endpoint address against the USB layout. Bit 7 gives the direction, and bits 4 to 6
 * (mask 0x70) must be zero.
 */
#include "usb/endpoint_address.h"

#include <stdexcept>
#include <string>

namespace usb {

void check_endpoint_address(unsigned int address, bool input) {
    const char* ending = nullptr;
    if (address > 255)
        ending = " for argument 1: expected value between 0 and 255.";
    else if (address & 0x70)
        ending = " for argument 1: invaild endpoint address.";
    else if (input && !(address & 0x80))
        ending = " for argument 1: endpoint address does not indicate input.";
    else if (!input && (address & 0x80))
        ending = " for argument 1: endpoint address does not indicate output.";
    // Example: 0x81 passes as an input address, and so does 0x02 as an output one. 0x01 asked for
    // as input throws. So does 256, because it is out of range.
    if (ending)
        throw std::invalid_argument("Unexpected value " + std::to_string(address) + ending);
}

} // namespace usb
