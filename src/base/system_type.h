#pragma once

// The console a programmer, a cartridge or a catalog is for.
enum system_type {
    SYSTEM_UNKNOWN = 0,
    SYSTEM_NEO_GEO_POCKET = 1,
    SYSTEM_WONDERSWAN = 2,
};
