#pragma once

#include "usb/usb_device.h"

// Chooses on a programmer's USB device what the host chooses before it opens
// it: description, time-out, configuration, interface and the two bulk
// endpoints.
inline void choose_as_the_host_does(usb::usb_device& d) {
    d.init();
    d.set_timeout(2000);
    d.set_configuration(1);
    d.set_interface(0);
    d.set_input_endpoint(0x81);
    d.set_output_endpoint(0x02);
}

// Sets a programmer's USB device up as the host does before its first packet.
inline void set_up_as_the_host_does(usb::usb_device& d) {
    choose_as_the_host_does(d);
    d.open();
}
