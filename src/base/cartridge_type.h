#pragma once

// What kind of cartridge a programmer reads: a retail one (one game, not
// rewritable) or one of the maker's flash cartridges.
enum cartridge_type {
    CARTRIDGE_OFFICIAL = 1,
    CARTRIDGE_PELLIX = 2,
};
