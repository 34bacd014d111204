// Registers the cartridges of both systems with the programmers, before main.
// The library's link interface makes every program that links it take this
// file in (see its CMakeLists.txt), although nothing calls into it.

#include "devices/cartridge_kinds.h"

#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"

#include <memory>

namespace {

template <typename Cartridge> cartridge* build(tandro_device* programmer) {
    std::unique_ptr<Cartridge> built(new Cartridge(programmer));
    built->init();
    return built.release();
}

// A WonderSwan programmer always holds its cartridge.
bool ws_cartridge_present(tandro_device*) {
    return true;
}

const bool registered = [] {
    register_cartridge_kind(SYSTEM_NEO_GEO_POCKET,
                            {build<ngp_cartridge>, ngp_cartridge::test_for_cartridge});
    register_cartridge_kind(SYSTEM_WONDERSWAN, {build<ws_cartridge>, ws_cartridge_present});
    return true;
}();

} // namespace

// Named in the link interface of the cartridges' library.
extern "C" const bool tandro_cartridge_kinds_registered = registered;
