#pragma once

#include <atomic>
#include <cstdint>

// Modelled time of an emulated programmer and its chips, in nanoseconds. It
// only moves when the emulation says an operation took time, so measurements
// do not depend on the speed of the machine running the emulation.
class sim_clock {
public:
    std::uint64_t now_ns() const { return ns.load(); }
    void advance_ns(std::uint64_t delta) {
        ns.fetch_add(delta);
        thread_total() += delta;
    }
    double now_seconds() const { return static_cast<double>(now_ns()) / 1e9; }

    // The modelled time that the calling thread's own calls have taken, on
    // every clock: what that thread would have waited on the hardware.
    static std::uint64_t this_thread_ns() { return thread_total(); }

private:
    static std::uint64_t& thread_total() {
        thread_local std::uint64_t total = 0;
        return total;
    }

    std::atomic<std::uint64_t> ns{0};
};
