/*
 * Packs a game's header or footer fields into one 64-bit catalog key. Each field is masked to its
 * width and shifted into its own bit range, so no two fields overlap.
 */
#include "catalogs/game_catalog_key.h"

std::uint64_t ngp_game_catalog_key(const ngp_cartridge::game_metadata& header) {
    // The startup address fills bits 63–32, the game id bits 31–16, the version bits 15–8 and the
    // compatible system bits 7–0.
    return (static_cast<std::uint64_t>(header.startup_address & 0xFFFFFFFFu) << 32) |
           (static_cast<std::uint64_t>(header.game_id & 0xFFFFu) << 16) |
           (static_cast<std::uint64_t>(header.game_version & 0xFFu) << 8) |
           static_cast<std::uint64_t>(header.compatible_system & 0xFFu);
}

// game_version and rtc_flag take no part.
std::uint64_t ws_game_catalog_key(const ws_cartridge::game_metadata& footer) {
    return (static_cast<std::uint64_t>(footer.developer_id & 0xFFu) << 56) |
           (static_cast<std::uint64_t>(footer.minimum_system & 0xFFu) << 48) |
           (static_cast<std::uint64_t>(footer.game_id & 0xFFu) << 40) |
           (static_cast<std::uint64_t>(footer.rom_size & 0xFFu) << 32) |
           (static_cast<std::uint64_t>(footer.save_type & 0xFFu) << 24) |
           (static_cast<std::uint64_t>(footer.flags & 0xFFu) << 16) |
           static_cast<std::uint64_t>(footer.checksum & 0xFFFFu);
}
