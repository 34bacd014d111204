/*
 * Formats numbers, USB ids, padding, slots, sizes and system names into the command line's texts.
 */
#include "cli/cli_format.h"

#include <cstdio>

std::string cli_hex(unsigned int value, int digits) {
    char text[16];
    // The width counts digits only, so cli_hex(0x2c, 4) gives "0x002c".
    std::snprintf(text, sizeof(text), "0x%0*x", digits, value);
    return text;
}

std::string cli_usb_id(unsigned int vendor, unsigned int product) {
    char text[16];
    std::snprintf(text, sizeof(text), "%04x:%04x", vendor & 0xFFFF, product & 0xFFFF);
    return text;
}

std::string cli_pad(const std::string& text, std::size_t width) {
    // A text already at or past the width still gets one space, so "abcd" at width 4 becomes "abcd
    // ".
    return text.size() >= width ? text + " " : text + std::string(width - text.size(), ' ');
}

std::string cli_slot_text(int slot) {
    return slot < 0 ? "the entire cartridge" : "slot " + std::to_string(slot + 1);
}

std::string cli_size_text(std::uint64_t bytes) {
    // Picks the largest unit that divides the size exactly: 0x200000 is "2 MiB", 1536 is "1536
    // bytes" and 0 is "0 bytes".
    if (bytes != 0 && bytes % 0x100000 == 0)
        return std::to_string(bytes / 0x100000) + " MiB";
    if (bytes != 0 && bytes % 0x400 == 0)
        return std::to_string(bytes / 0x400) + " KiB";
    return cli_bytes_text(bytes);
}

std::string cli_bytes_text(std::uint64_t bytes) {
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string cli_system_name(system_type system) {
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
        return "Neo Geo Pocket";
    case SYSTEM_WONDERSWAN:
        return "WonderSwan";
    default:
        return "Unknown";
    }
}
