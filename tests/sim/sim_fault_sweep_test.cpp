// A sample of the fault sweep (bench/fault_sweep_bench runs it in full): every
// one of the twelve operations, every fault kind, at a few transfers each,
// must end cleanly.
#include "support/sim_fault_sweep.h"

#include <gtest/gtest.h>

TEST(sim_fault_sweep, every_operation_ends_cleanly_under_every_fault) {
    const std::vector<std::string>& names = sim_sweep_operations();
    ASSERT_EQ(12u, names.size());
    for (unsigned int op = 0; op < names.size(); ++op) {
        SCOPED_TRACE(names[op]);
        const bool writes = names[op].find("flash") != std::string::npos ||
                            names[op].find("restore") != std::string::npos;
        const sim_sweep_row row = sim_sweep_operation(op, 6);
        EXPECT_GT(row.transfers, 4u);
        std::uint64_t failed = 0;
        for (int f = 0; f < SWEEP_FAULT_KINDS; ++f) {
            const sim_sweep_cell& cell = row.cells[f];
            EXPECT_EQ(0u, cell.counts[SWEEP_UNCLEAN])
                << sim_sweep_fault_name(static_cast<sim_sweep_fault>(f));
            for (const std::string& why : cell.unclean)
                ADD_FAILURE() << why;
            // A cartridge that loses contact for a single read command and
            // is back for the next gives the host bytes that it cannot tell
            // from data; that alone is let pass, and only for a backup or a
            // verify: a write reads back what it wrote and must fail.
            if (f != SWEEP_CARTRIDGE_REINSERTED || writes) {
                EXPECT_EQ(0u, cell.counts[SWEEP_UNDETECTABLE])
                    << sim_sweep_fault_name(static_cast<sim_sweep_fault>(f));
            }
            failed += cell.counts[SWEEP_FAILED_CLEANLY];
        }
        // The faults really reached the operation.
        EXPECT_GT(failed, row.positions);
    }
}
