#pragma once

#include <atomic>
#include <cstdint>

// Modelled time of an emulated programmer and its chips, in nanoseconds. It
// only moves when the emulation says an operation took time, so measurements
// do not depend on the speed of the machine running the emulation.
class sim_clock {
public:
    std::uint64_t now_ns() const { return ns.load(); }
    void advance_ns(std::uint64_t delta) { ns.fetch_add(delta); }
    double now_seconds() const { return static_cast<double>(now_ns()) / 1e9; }

private:
    std::atomic<std::uint64_t> ns{0};
};
