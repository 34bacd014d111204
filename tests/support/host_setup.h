#pragma once

#include "usb/usb_device.h"

// Sets a programmer's USB device up as the host does before its first
// packet: description, time-out, configuration, interface, the two bulk
// endpoints, then open.
inline void set_up_as_the_host_does(usb::usb_device& d) {
    d.init();
    d.set_timeout(2000);
    d.set_configuration(1);
    d.set_interface(0);
    d.set_input_endpoint(0x81);
    d.set_output_endpoint(0x02);
    d.open();
}
