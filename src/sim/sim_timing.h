#pragma once

#include <cstdint>

// The default timing model of the emulated programmers, every figure named.
struct sim_timing {
    // USB full speed: a synchronous bulk call waits for the frame it is
    // scheduled in, then moves 64-byte packets, 19 to a 1 ms frame. A
    // programmer takes the packets it is sent one at a time, and its endpoint
    // holds the next one meanwhile: a run of data packets comes over the wire
    // while the programmer programs the packets before, and waits for it when
    // programming is the slower.
    std::uint64_t usb_call_latency_ns = 1000000;
    unsigned int usb_packet_bytes = 64;
    unsigned int usb_packets_per_frame = 19;
    std::uint64_t usb_frame_ns = 1000000;
    std::uint64_t usb_limit_bytes_per_second = 1216000;

    // Flash, typical datasheet figures of comparable parts.
    std::uint64_t ngp_block_erase_ns = 700000000;
    std::uint64_t ws_block_erase_ns = 500000000;
    std::uint64_t chip_erase_ns = 11000000000ULL;
    std::uint64_t ngp_byte_program_ns = 9000;
    std::uint64_t ws_byte_program_ns = 10000;

    // Wire time of n bytes: ceil(n / 64) packets at 1/19 ms each.
    std::uint64_t usb_wire_ns(std::uint64_t bytes) const;
    // One bulk transfer call of n bytes: latency plus wire time.
    std::uint64_t usb_call_ns(std::uint64_t bytes) const;
    // n bytes at the physical limit of the bus.
    std::uint64_t usb_limit_ns(std::uint64_t bytes) const;
    // The physical limit of an operation that moves `usb_bytes` over the bus
    // and keeps the chips busy (erasing and programming) for `chip_busy_ns`:
    // the larger of the two.
    std::uint64_t physical_limit_ns(std::uint64_t usb_bytes, std::uint64_t chip_busy_ns) const;
};
