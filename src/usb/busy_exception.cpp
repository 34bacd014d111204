/*
 * Sets the detail that follows the general USB error text.
 */
#include "usb/busy_exception.h"

namespace usb {

busy_exception::busy_exception() : exception("device is busy") {}

} // namespace usb
