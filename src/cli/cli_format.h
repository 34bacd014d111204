#pragma once

#include "base/system_type.h"
#include "cartridges/cartridge.h"

#include <cstdint>
#include <string>

// How the command line writes what it tells: numbers, sizes, names, and text
// from cartridges made safe for a terminal.

// "0x2c": lower-case hexadecimal of at least `digits` digits.
std::string cli_hex(unsigned int value, int digits);
// "20a0:4252".
std::string cli_usb_id(unsigned int vendor, unsigned int product);
// The text followed by spaces up to `width`, and at least one.
std::string cli_pad(const std::string& text, std::size_t width);
// "slot 2", "the entire cartridge".
std::string cli_slot_text(int slot);
// "2 MiB", "512 KiB", "1000 bytes": exact.
std::string cli_size_text(std::uint64_t bytes);
// "1 byte", "65536 bytes".
std::string cli_bytes_text(std::uint64_t bytes);
// "Neo Geo Pocket", "WonderSwan", "Unknown".
std::string cli_system_name(system_type system);
