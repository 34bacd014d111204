/*
 * Converts byte counts into modelled nanoseconds: wire time counted in whole packets spread evenly
 * over frames, a call cost that adds a fixed latency, a throughput floor, and the overall limit as
 * the larger of bus time and chip busy time.
 */
#include "sim/sim_timing.h"

#include <algorithm>

std::uint64_t sim_timing::usb_wire_ns(std::uint64_t bytes) const {
    // Whole packets, rounded up; with the defaults, 65 bytes makes 2 packets, and (2 * 1000000 +
    // 9) / 19 = 105263 ns.
    const std::uint64_t packets = (bytes + usb_packet_bytes - 1) / usb_packet_bytes;
    // Rounded to the nearest nanosecond over the whole call, not per packet.
    return (packets * usb_frame_ns + usb_packets_per_frame / 2) / usb_packets_per_frame;
}

std::uint64_t sim_timing::usb_call_ns(std::uint64_t bytes) const {
    return usb_call_latency_ns + usb_wire_ns(bytes);
}

std::uint64_t sim_timing::usb_limit_ns(std::uint64_t bytes) const {
    // Rounds up; with the defaults, 64 bytes gives 52632 ns. The default rate is 19 * 64 * 1000
    // bytes/s, the wire rate without call latency.
    return (bytes * 1000000000ULL + usb_limit_bytes_per_second - 1) / usb_limit_bytes_per_second;
}

std::uint64_t sim_timing::physical_limit_ns(std::uint64_t usb_bytes,
                                            std::uint64_t chip_busy_ns) const {
    // The larger value, since data keeps arriving over the bus while the chips are busy.
    return std::max(usb_limit_ns(usb_bytes), chip_busy_ns);
}
