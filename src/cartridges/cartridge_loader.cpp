/*
 * Defines the loader, whose claim is taken in the constructor through device_claim, and load(),
 * which builds a cartridge only while that claim is held.
 */
#include "cartridges/cartridge_loader.h"

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"

#include <stdexcept>

cartridge_loader::cartridge_loader(device_manager* registry, unsigned int id,
                                   const std::function<bool()>& stop)
    : claim(registry, id, stop) {}

std::unique_ptr<cartridge> cartridge_loader::load() const {
    if (!claim.held())
        throw std::logic_error("The programmer is not claimed");
    // The raw pointer from build_cartridge() is owned at once, so a null result becomes an empty
    // pointer.
    return std::unique_ptr<cartridge>(claim.device()->build_cartridge());
}
