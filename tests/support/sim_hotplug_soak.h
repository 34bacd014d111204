#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// A hot-plug soak of the emulated registry: programmers of all three kinds
// are plugged into the emulated bus and pulled out again, over and over,
// while refresh passes run back to back (besides the registry's own thread),
// several user threads claim devices, talk to them and release them, and a
// window-like poll reads the list without waiting every few milliseconds.
//
// What must hold throughout, and is reported as a violation otherwise:
// - a claimed device stays registered with the same programmer object until
//   its user releases it, and its programmer fails only with an error (never
//   a crash) once unplugged; while still plugged in it does not fail at all;
// - an id names one bus device for its whole life and is never handed out
//   again: a newly listed id is above every id listed before, and an id that
//   has left the list never comes back;
// - nothing hangs: a thread that makes no progress for hang_limit makes the
//   soak abort with a message naming it;
// - nothing leaks: once everything is unplugged and two passes have run, the
//   registry lists nothing and no emulated programmer is still held by it.
struct sim_soak_config {
    // Plug-and-unplug cycles: one programmer plugged in and one pulled out each.
    unsigned int cycles = 10000;
    // Threads that claim, use and release devices.
    unsigned int users = 4;
    // Programmers on the bus at most (one more for a moment inside a cycle).
    unsigned int max_plugged = 4;
    // The window's registry poll interval.
    std::chrono::microseconds poll_interval{2000};
    // A user's pause after releasing a device, or after finding it held.
    std::chrono::microseconds user_pause{100};
    // Pause of the back-to-back refresher between its passes.
    std::chrono::microseconds refresh_pause{200};
    // Every n-th use of a claimed device builds its cartridge and names a game
    // (the rest read the firmware version).
    unsigned int cartridge_every = 8;
    std::chrono::seconds hang_limit{60};
    unsigned int seed = 1;
};

struct sim_soak_result {
    std::uint64_t cycles = 0;
    std::uint64_t passes = 0;          // refresh passes the soak ran itself
    std::uint64_t ids_handed_out = 0;  // highest id listed + 1
    std::uint64_t claims = 0;          // successful claims (each released again)
    std::uint64_t claims_refused = 0;  // another user held the device
    std::uint64_t claims_vanished = 0; // the id was gone by the time of the claim
    std::uint64_t uses = 0;            // uses that completed
    std::uint64_t uses_failed = 0;     // uses that failed because the device was unplugged
    std::uint64_t polls = 0;           // window polls that read the list
    std::uint64_t polls_busy = 0;      // window polls that found a pass running
    double seconds = 0;
    // Empty when everything held.
    std::vector<std::string> violations;
};

sim_soak_result sim_run_hotplug_soak(const sim_soak_config& config);
