#pragma once

// What a cartridge reads of the game in each of its slots when it is built.

#include <cstdint>

// The 64-byte game header at the start of a Neo Geo Pocket slot (bytes
// 0x30-0x3F are not kept): ngp_cartridge::game_metadata.
struct ngp_game_metadata {
    char notice[29] = {};
    uint64_t startup_address = 0;
    uint16_t game_id = 0;
    uint8_t game_version = 0;
    uint8_t compatible_system = 0;
    char game_name[13] = {};

    void read_from_data_array(const unsigned char* data);
    void write_to_data_array(unsigned char* data) const;
};

// The last 10 bytes of a WonderSwan game image: ws_cartridge::game_metadata.
struct ws_game_metadata {
    unsigned char developer_id = 0;
    unsigned char minimum_system = 0;
    unsigned char game_id = 0;
    unsigned char game_version = 0;
    unsigned char rom_size = 0;
    unsigned char save_type = 0;
    unsigned char flags = 0;
    unsigned char rtc_flag = 0;
    unsigned short checksum = 0;

    void read_from_data_array(const unsigned char* data);
    void write_to_data_array(unsigned char* data) const;
};
