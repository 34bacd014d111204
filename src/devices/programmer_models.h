#pragma once

#include "devices/tandro_device.h"

#include <array>

namespace usb {
class usb_device;
}

// The maker's three programmers, all on one USB vendor id: what each one is,
// what users call it, and how the program talks to it.
// Everything that tells the programmers apart by product id or name asks here.

constexpr unsigned int PROGRAMMER_VENDOR_ID = 0x20A0;
constexpr unsigned int NGP_PELLIX_PRODUCT_ID = 0x4256;
constexpr unsigned int NGP_TANDRO_PRODUCT_ID = 0x4178;
constexpr unsigned int WS_PELLIX_PRODUCT_ID = 0x4252;

struct programmer_model {
    unsigned int product_id;
    // As the window lists it: "Neo Geo USB Pellix", "Neo Geo Tandro", "Wonderswan Pellix".
    const char* name;
    system_type system;
    // The cartridge is built into the programmer (else it is inserted into it).
    bool integrated;
    // The programmer object for a USB device of this model (owning it once its
    // init() has accepted it), not yet initialised. The programmer builds its
    // cartridge itself (tandro_device::build_cartridge()).
    tandro_device* (*make_programmer)(usb::usb_device* usb);
};

const std::array<programmer_model, 3>& programmer_models();

// The model of a USB device, or null for a device that is none of them.
const programmer_model* find_programmer_model(unsigned int vendor_id, unsigned int product_id);

// "Unknown Device": a programmer of no system the program knows.
extern const char* const UNKNOWN_PROGRAMMER_NAME;

// By what a programmer is: its system and whether its cartridge is built in.
const char* programmer_name(system_type system, bool integrated);
