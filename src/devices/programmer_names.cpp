/*
 * Maps a programmer to its display name, either by its system and built-in cartridge or by its USB
 * product id; every name returned is a string literal that stays valid for the whole run.
 */
#include "devices/programmer_names.h"

const char* const UNKNOWN_PROGRAMMER_NAME = "Unknown Device";

namespace {

const char* const NGP_PELLIX = "Neo Geo USB Pellix";
const char* const NGP_TANDRO = "Neo Geo Tandro";
const char* const WS_PELLIX = "Wonderswan Pellix";

} // namespace

const char* programmer_name(system_type system, bool integrated) {
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
        return integrated ? NGP_PELLIX : NGP_TANDRO;
    case SYSTEM_WONDERSWAN:
        return WS_PELLIX;
    default:
        return UNKNOWN_PROGRAMMER_NAME;
    }
}

// The cases match the product id constants declared in programmer_models.h.
const char* programmer_product_name(unsigned int product_id) {
    switch (product_id) {
    case 0x4256:
        return NGP_PELLIX;
    case 0x4178:
        return NGP_TANDRO;
    case 0x4252:
        return WS_PELLIX;
    default:
        return nullptr;
    }
}
