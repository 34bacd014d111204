/*
 * Gives the detail for a device that vanished while an operation ran.
 */
#include "usb/disconnected_exception.h"

namespace usb {

disconnected_exception::disconnected_exception() : exception("device disconneced mid-operation") {}

} // namespace usb
