#pragma once

#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"

#include <cstdint>

// The 64-bit lookup keys of the game catalogs, made from a game's header
// (Neo Geo Pocket) or footer (WonderSwan). SQLite binds them as signed values
// with the same bit pattern.
std::uint64_t ngp_game_catalog_key(const ngp_cartridge::game_metadata& header);
std::uint64_t ws_game_catalog_key(const ws_cartridge::game_metadata& footer);
