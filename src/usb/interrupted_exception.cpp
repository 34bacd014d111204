#include "usb/interrupted_exception.h"

namespace usb {

interrupted_exception::interrupted_exception() : exception("interrupted by system") {}

} // namespace usb
