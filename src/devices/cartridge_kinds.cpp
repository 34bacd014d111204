/*
 * Keeps one cartridge kind per system in a three-slot table: the cartridges' library fills a slot
 * through register_cartridge_kind, and cartridge_kind_of hands it back, refusing a slot never
 * filled.
 */
#include "devices/cartridge_kinds.h"

#include <array>
#include <stdexcept>

namespace {

// Filled by the static initialisers of the cartridges' library, before main.
std::array<cartridge_kind, 3>& kinds() {
    // A function-local static is constructed on first call, so registrations from other static
    // initialisers find it ready whatever their order; its slots start with both pointers null.
    static std::array<cartridge_kind, 3> registered{};
    return registered;
}

std::size_t index_of(system_type system) {
    const auto i = static_cast<std::size_t>(system);
    // The system's enum value is the slot index, so any value of 3 or more is refused here.
    if (i >= kinds().size())
        throw std::logic_error("No cartridges are known for this system");
    return i;
}

} // namespace

void register_cartridge_kind(system_type system, const cartridge_kind& kind) {
    kinds()[index_of(system)] = kind;
}

const cartridge_kind& cartridge_kind_of(system_type system) {
    const cartridge_kind& kind = kinds()[index_of(system)];
    // A slot never registered still holds its null pointers, so it is refused just like an unknown
    // system.
    if (!kind.build || !kind.test_for_cartridge)
        throw std::logic_error("No cartridges are known for this system");
    return kind;
}
