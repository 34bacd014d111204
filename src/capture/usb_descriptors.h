#pragma once

#include "usb/usb_device.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace usb {

// The standard USB descriptors of a device, built from its description and
// read back into one: what a kernel reads at enumeration, libusb finds in
// sysfs, and a capture shows in its GET_DESCRIPTOR requests.

constexpr std::uint8_t DESCRIPTOR_DEVICE = 1;
constexpr std::uint8_t DESCRIPTOR_CONFIGURATION = 2;
constexpr std::uint8_t DESCRIPTOR_STRING = 3;
constexpr std::uint16_t LANGUAGE_ENGLISH_US = 0x0409;
constexpr std::uint8_t MAX_PACKET_SIZE = 64;

// The string indexes a device descriptor names (0: no such string).
struct string_indexes {
    std::uint8_t manufacturer = 1;
    std::uint8_t product = 2;
    std::uint8_t serial_number = 3;
};

// The 18-byte device descriptor: USB 2.0, 64-byte control packets, device
// release 1.00.
std::vector<std::uint8_t> device_descriptor_of(const usb_device::device_description& description,
                                               const string_indexes& strings = string_indexes());
// A configuration descriptor with its interface and endpoint descriptors
// (wTotalLength bytes).
std::vector<std::uint8_t>
configuration_descriptor_of(const usb_device::device_configuration& configuration);
// String descriptor 0: the one language, English (United States).
std::vector<std::uint8_t> language_descriptor();
// A string descriptor: each byte of the text as one UTF-16 unit (at most 126).
std::vector<std::uint8_t> string_descriptor_of(const std::string& text);

// The text of a string descriptor as libusb's ASCII reading gives it: every
// unit above 0x7F becomes '?'. Empty for anything that is not a string descriptor.
std::string text_of_string_descriptor(const std::vector<std::uint8_t>& descriptor);

struct device_descriptor_fields {
    unsigned int device_class = 0;
    unsigned int vendor_id = 0;
    unsigned int product_id = 0;
    unsigned int num_configurations = 0;
    string_indexes strings;
};
// Reads a device descriptor; std::runtime_error when it is not one.
device_descriptor_fields read_device_descriptor(const std::vector<std::uint8_t>& descriptor);

// The description of a device from its device descriptor and its
// configuration descriptors, in order; std::runtime_error naming what is
// wrong when they do not make one.
std::unique_ptr<usb_device::device_description>
description_of(const std::vector<std::uint8_t>& device_descriptor,
               const std::vector<std::vector<std::uint8_t>>& configurations);

} // namespace usb
