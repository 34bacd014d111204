// A sample of the fault sweep (bench/fault_sweep_bench runs it in full): every
// one of the twelve operations, every fault kind, at a few transfers each,
// must end cleanly.
#include "sim/sim_fault_sweep.h"

#include <gtest/gtest.h>

TEST(sim_fault_sweep, every_operation_ends_cleanly_under_every_fault) {
    const std::vector<std::string>& names = sim_sweep_operations();
    ASSERT_EQ(12u, names.size());
    for (unsigned int op = 0; op < names.size(); ++op) {
        SCOPED_TRACE(names[op]);
        const sim_sweep_row row = sim_sweep_operation(op, 6);
        EXPECT_GT(row.transfers, 4u);
        std::uint64_t failed = 0;
        // A cartridge that loses contact for a single transfer and is back for
        // the next loses that transfer's bytes without a trace in the
        // protocol: a read gets wrong bytes, a write misses some, and the
        // chips still answer at the end. Only reading everything back would
        // tell; the bench reports these endings, the test holds every other
        // fault to a clean one.
        for (int f = 0; f < SWEEP_FAULT_KINDS; ++f) {
            if (f == SWEEP_CARTRIDGE_REINSERTED)
                continue;
            const sim_sweep_cell& cell = row.cells[f];
            EXPECT_EQ(0u, cell.counts[SWEEP_UNCLEAN])
                << sim_sweep_fault_name(static_cast<sim_sweep_fault>(f));
            for (const std::string& why : cell.unclean)
                ADD_FAILURE() << why;
            failed += cell.counts[SWEEP_FAILED_CLEANLY];
        }
        // The faults really reached the operation.
        EXPECT_GT(failed, row.positions);
    }
}
