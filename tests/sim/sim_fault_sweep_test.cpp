// A sample of the fault sweep (bench/fault_sweep_bench runs it in full): every
// one of the twelve operations, every fault kind, at a few transfers each,
// must end cleanly, reading once or twice.
#include "support/sim_fault_sweep.h"

#include <gtest/gtest.h>

TEST(sim_fault_sweep, every_operation_ends_cleanly_under_every_fault) {
    const std::vector<std::string>& names = sim_sweep_operations();
    ASSERT_EQ(12u, names.size());
    for (const bool twice : {false, true}) {
        SCOPED_TRACE(twice ? "read twice" : "read once");
        for (unsigned int op = 0; op < names.size(); ++op) {
            SCOPED_TRACE(names[op]);
            const bool writes = names[op].find("flash") != std::string::npos ||
                                names[op].find("restore") != std::string::npos;
            const sim_sweep_row row = sim_sweep_operation(op, 6, twice);
            EXPECT_GT(row.transfers, 4u);
            std::uint64_t failed = 0;
            for (int f = 0; f < SWEEP_FAULT_KINDS; ++f) {
                const sim_sweep_cell& cell = row.cells[f];
                EXPECT_EQ(0u, cell.counts[SWEEP_UNCLEAN])
                    << sim_sweep_fault_name(static_cast<sim_sweep_fault>(f));
                for (const std::string& why : cell.unclean)
                    ADD_FAILURE() << why;
                // A cartridge that loses contact for a single read command
                // and is back for the next gives the host bytes that it
                // cannot tell from data; reading once, that alone is let
                // pass, and only for a backup or a verify: a write reads back
                // what it wrote and must fail.
                if (twice || f != SWEEP_CARTRIDGE_REINSERTED || writes) {
                    EXPECT_EQ(0u, cell.counts[SWEEP_UNDETECTABLE])
                        << sim_sweep_fault_name(static_cast<sim_sweep_fault>(f));
                }
                failed += cell.counts[SWEEP_FAILED_CLEANLY];
            }
            // The faults really reached the operation.
            EXPECT_GT(failed, row.positions);
        }
    }
}

// A re-seat at transfers all over the Neo Geo Pocket backups and verifies:
// reading once, some of them end wrong without a word; reading twice, none.
TEST(sim_fault_sweep, reading_twice_leaves_no_contact_loss_undetected) {
    const std::vector<std::string>& names = sim_sweep_operations();
    for (unsigned int op = 0; op < names.size(); ++op) {
        if (names[op].rfind("NGP", 0) != 0 || (names[op].find("backup") == std::string::npos &&
                                               names[op].find("verify") == std::string::npos))
            continue;
        SCOPED_TRACE(names[op]);
        std::uint64_t undetected[2] = {};
        for (const bool twice : {false, true}) {
            const sim_sweep_row row = sim_sweep(sim_sweep_standard_operation(op, twice),
                                                {SWEEP_CARTRIDGE_REINSERTED}, 60);
            const sim_sweep_cell& cell = row.cells[SWEEP_CARTRIDGE_REINSERTED];
            EXPECT_EQ(0u, cell.counts[SWEEP_UNCLEAN]);
            for (const std::string& why : cell.unclean)
                ADD_FAILURE() << why;
            undetected[twice] = cell.counts[SWEEP_UNDETECTABLE];
        }
        EXPECT_GT(undetected[false], 0u);
        EXPECT_EQ(undetected[true], 0u);
    }
}
