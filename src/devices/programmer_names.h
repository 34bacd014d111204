#pragma once

#include "devices/tandro_device.h"

// The names users know the maker's programmers by, as the window lists them.

// "Unknown Device": a programmer of no system the program knows.
extern const char* const UNKNOWN_PROGRAMMER_NAME;

// By what the programmer is: its system, and for the Neo Geo Pocket whether
// the cartridge is built into it ("Neo Geo USB Pellix") or inserted into it
// ("Neo Geo Tandro").
const char* programmer_name(system_type system, bool integrated);

// By USB product id (of vendor 0x20A0), for a programmer not set up; null for
// a product the program does not serve.
const char* programmer_product_name(unsigned int product_id);
