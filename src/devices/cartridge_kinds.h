#pragma once

#include "base/system_type.h"

class cartridge;
class tandro_device;

// How a programmer comes to the cartridge it reads. The cartridges are a
// layer above the programmers, so the programmers do not build them
// themselves: the cartridges' library registers one kind per system, and a
// programmer asks for its system's kind here.
struct cartridge_kind {
    // The cartridge object for a programmer, initialised (what
    // tandro_device::build_cartridge() returns); init()'s exception passes on.
    cartridge* (*build)(tandro_device* programmer);
    // Whether a cartridge answers in a link programmer's slot.
    bool (*test_for_cartridge)(tandro_device* programmer);
};

void register_cartridge_kind(system_type system, const cartridge_kind& kind);
// Throws std::logic_error when no kind of that system has been registered (a
// program that does not link the cartridges' library).
const cartridge_kind& cartridge_kind_of(system_type system);
