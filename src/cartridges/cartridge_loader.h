#pragma once

#include "devices/device_claim.h"

#include <functional>
#include <memory>

class cartridge;
class device_manager;
class tandro_device;

// How every part of the program comes to the cartridge in a programmer: the
// loader claims the programmer in the registry (device_claim.h) for its
// life, and load() builds the programmer's cartridge and initialises it.
// The claim is given back when the loader goes, on every path, or earlier
// with release(); a caller that works on the cartridge keeps the loader (and
// so the claim) until it is done, and deletes the cartridge first.
class cartridge_loader {
public:
    // Tries to claim until the claim is had or the programmer has vanished,
    // or until `stop` answers true (asked before every try after the first).
    cartridge_loader(device_manager* registry, unsigned int id, const std::function<bool()>& stop);
    cartridge_loader(const cartridge_loader&) = delete;
    cartridge_loader& operator=(const cartridge_loader&) = delete;

    bool held() const { return claim.held(); }
    bool vanished() const { return claim.vanished(); }
    unsigned int id() const { return claim.id(); }
    // The programmer, while the claim is held; null otherwise.
    tandro_device* device() const { return claim.device(); }

    // The claimed programmer's cartridge (tandro_device::build_cartridge(),
    // which initialises it), or null when the programmer makes none. The
    // exceptions of the programmer and of the cartridge's init() pass on, and
    // nothing is left behind. Throws std::logic_error without the claim.
    std::unique_ptr<cartridge> load() const;

    // Gives the claim back early; see device_claim::release().
    bool release() noexcept { return claim.release(); }

private:
    device_claim claim;
};
