#pragma once

#include <string>
#include <vector>

// What Wireshark's command-line reader makes of a capture, for the tests
// that check our captures against it.

// Whether tshark is installed (scripts/install-deps installs it).
bool have_tshark();

// The lines tshark prints for `tshark -r PATH ARGUMENTS`, for example
// "-T fields -e usb.endpoint_address"; its exit status is checked.
std::vector<std::string> tshark_lines(const std::string& path, const std::string& arguments);

// Bytes as tshark prints a field of data: lower-case hex digits, no spaces.
std::string hex_of(const std::vector<unsigned char>& data);
