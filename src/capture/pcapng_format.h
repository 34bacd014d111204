#pragma once

#include <cstdint>

namespace usb {

// The pieces of the pcapng and pcap file formats that captures of USB
// traffic use.
constexpr std::uint32_t PCAPNG_SECTION_HEADER_BLOCK = 0x0A0D0D0A;
constexpr std::uint32_t PCAPNG_INTERFACE_DESCRIPTION_BLOCK = 1;
constexpr std::uint32_t PCAPNG_OBSOLETE_PACKET_BLOCK = 2;
constexpr std::uint32_t PCAPNG_SIMPLE_PACKET_BLOCK = 3;
constexpr std::uint32_t PCAPNG_ENHANCED_PACKET_BLOCK = 6;
// Written in the section header in the writer's byte order.
constexpr std::uint32_t PCAPNG_BYTE_ORDER_MAGIC = 0x1A2B3C4D;
// The magic numbers of classic pcap files (microsecond and nanosecond timestamps).
constexpr std::uint32_t PCAP_MICROSECONDS = 0xA1B2C3D4;
constexpr std::uint32_t PCAP_NANOSECONDS = 0xA1B23C4D;
// The Linux USB monitor's link types: the 64-byte header, and the same cut after 48.
constexpr std::uint16_t LINKTYPE_USB_LINUX_MMAPPED = 220;
constexpr std::uint16_t LINKTYPE_USB_LINUX = 189;

} // namespace usb
