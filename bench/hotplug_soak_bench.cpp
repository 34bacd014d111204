// The full hot-plug soak of the emulated registry: 10,000 plug-and-unplug
// cycles (or the number given) with four users claiming and using devices and
// a window-like poll. Prints the figures and every violation; exits 1 on any.
// Built in the sanitized test tree it also runs under LeakSanitizer.
#include "support/sim_hotplug_soak.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    sim_soak_config config;
    if (argc > 1)
        config.cycles = static_cast<unsigned int>(std::strtoul(argv[1], nullptr, 10));
    std::printf("hot-plug soak: %u cycles, %u users, poll every %lld us, up to %u programmers\n",
                config.cycles, config.users, static_cast<long long>(config.poll_interval.count()),
                config.max_plugged);
    std::fflush(stdout);
    const sim_soak_result r = sim_run_hotplug_soak(config);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("  cycles            %llu\n", static_cast<unsigned long long>(r.cycles));
    std::printf("  duration          %.2f s (%.0f cycles/s)\n", r.seconds, r.cycles / r.seconds);
    std::printf("  refresh passes    %llu (plus the registry's own thread)\n",
                static_cast<unsigned long long>(r.passes));
    std::printf("  ids handed out    %llu\n", static_cast<unsigned long long>(r.ids_handed_out));
    std::printf("  claims            %llu (refused: held %llu, gone %llu)\n",
                static_cast<unsigned long long>(r.claims),
                static_cast<unsigned long long>(r.claims_refused),
                static_cast<unsigned long long>(r.claims_vanished));
    std::printf("  uses              %llu completed, %llu failed on an unplugged device\n",
                static_cast<unsigned long long>(r.uses),
                static_cast<unsigned long long>(r.uses_failed));
    std::printf("  window polls      %llu read, %llu found a pass running\n",
                static_cast<unsigned long long>(r.polls),
                static_cast<unsigned long long>(r.polls_busy));
    std::printf("  peak memory       %ld KiB resident\n", usage.ru_maxrss);
    std::printf("  violations        %zu\n", r.violations.size());
    for (const std::string& v : r.violations)
        std::printf("    %s\n", v.c_str());
    return r.violations.empty() ? 0 : 1;
}
