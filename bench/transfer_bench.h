#pragma once

// What the transfer benchmarks share: the protocol's figures, test images, and
// one line per operation comparing its traffic and modelled time with the least
// the protocol and the hardware allow.
#include "sim/sim_usb_device.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

constexpr std::uint64_t PACKET = 64;
constexpr std::uint64_t MAX_PACKETS = 255;
// Bus exchanges of a block erase: six command cycles, each a write and its reply.
constexpr std::uint64_t ERASE_CYCLES = 6;

inline std::uint64_t div_up(std::uint64_t a, std::uint64_t b) {
    return (a + b - 1) / b;
}

inline std::string random_image(std::size_t n, unsigned int seed) {
    std::mt19937 generator(seed);
    std::string bytes(n, '\0');
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const std::uint32_t r = generator();
        std::memcpy(&bytes[i], &r, 4);
    }
    for (; i < n; ++i)
        bytes[i] = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// The fewest packets and bulk calls an operation needs, and its physical limit.
struct least {
    std::uint64_t packets;
    std::uint64_t calls;
    std::uint64_t ns;
};

// Two operations one after the other, as a flash and its read-back.
inline least operator+(const least& a, const least& b) {
    return {a.packets + b.packets, a.calls + b.calls, a.ns + b.ns};
}

// Prints an operation's packets, calls and modelled time since `before` and
// `start_ns` against the least possible; leaves the line open for extras.
inline void print_transfer(const char* what, const sim_usb_device& sim,
                           const sim_usb_counters& before, std::uint64_t start_ns, const least& l) {
    const sim_usb_counters after = sim.counters();
    const std::uint64_t packets =
        after.packets_in + after.packets_out - before.packets_in - before.packets_out;
    const std::uint64_t calls =
        after.calls_in + after.calls_out - before.calls_in - before.calls_out;
    const std::uint64_t ns = sim.now_ns() - start_ns;
    std::printf("  %-8s packets %9llu / fewest %9llu (x%.3f)   calls %7llu / fewest %6llu (x%.2f)"
                "   time %8.3f s / limit %8.3f s (x%.2f)",
                what, static_cast<unsigned long long>(packets),
                static_cast<unsigned long long>(l.packets),
                static_cast<double>(packets) / static_cast<double>(l.packets),
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(l.calls),
                static_cast<double>(calls) / static_cast<double>(l.calls), ns / 1e9, l.ns / 1e9,
                static_cast<double>(ns) / static_cast<double>(l.ns));
}
