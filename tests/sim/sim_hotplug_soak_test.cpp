// A short hot-plug soak (the full one is bench/hotplug_soak_bench): the
// registry, its users and the window's poll under steady plugging and
// unplugging. Use-after-free and leaks are the sanitizers' to report.
#include "support/sim_hotplug_soak.h"

#include <gtest/gtest.h>

TEST(sim_hotplug_soak, claims_ids_and_programmers_hold_while_devices_come_and_go) {
    sim_soak_config config;
    config.cycles = 400;
    const sim_soak_result result = sim_run_hotplug_soak(config);
    for (const std::string& v : result.violations)
        ADD_FAILURE() << v;
    EXPECT_EQ(400u, result.cycles);
    // The soak must really have raced: devices claimed and used, some pulled
    // out from under their users, the window polling throughout.
    EXPECT_GT(result.claims, 100u);
    EXPECT_GT(result.uses, 0u);
    EXPECT_GT(result.polls, 0u);
    EXPECT_GT(result.ids_handed_out, 50u);
}
