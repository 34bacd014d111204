// The full fault sweep: for each of the twelve cartridge operations, every
// fault kind of the emulation at every USB transfer (or at the number of
// transfers given, spread over the operation), each run judged clean or not.
// Prints the table of outcome counts, every unclean ending (exits 1 on any)
// and the endings that the protocol gives the host no way to notice, which
// are counted apart; once with the cartridges reading once, and once with
// them reading twice (which must leave no such ending, or it exits 1 too).
#include "support/sim_fault_sweep.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct totals {
    std::uint64_t unclean = 0;
    std::uint64_t undetectable = 0;
};

totals sweep_table(std::uint64_t positions, bool read_twice) {
    std::printf("%s\n", read_twice ? "reading twice" : "reading once");
    std::printf("%-17s %9s %7s", "operation", "transfers", "tried");
    for (int f = 0; f < SWEEP_FAULT_KINDS; ++f)
        std::printf(" | %-19s", sim_sweep_fault_name(static_cast<sim_sweep_fault>(f)));
    std::printf("\n");
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t runs = 0;
    totals t;
    std::vector<std::string> lines;
    std::vector<std::string> undetectable_lines;
    for (unsigned int op = 0; op < sim_sweep_operations().size(); ++op) {
        const sim_sweep_row row = sim_sweep_operation(op, positions, read_twice);
        std::printf("%-17s %9llu %7llu", row.operation.c_str(),
                    static_cast<unsigned long long>(row.transfers),
                    static_cast<unsigned long long>(row.positions));
        for (const sim_sweep_cell& cell : row.cells) {
            char text[64];
            std::snprintf(text, sizeof text, "%llu/%llu/%llu/%llu/%llu",
                          static_cast<unsigned long long>(cell.counts[SWEEP_FAILED_CLEANLY]),
                          static_cast<unsigned long long>(cell.counts[SWEEP_COMPLETED_CORRECTLY]),
                          static_cast<unsigned long long>(cell.counts[SWEEP_NOT_APPLICABLE]),
                          static_cast<unsigned long long>(cell.counts[SWEEP_UNDETECTABLE]),
                          static_cast<unsigned long long>(cell.counts[SWEEP_UNCLEAN]));
            std::printf(" | %-19s", text);
            for (std::uint64_t c : cell.counts)
                runs += c;
            t.unclean += cell.counts[SWEEP_UNCLEAN];
            t.undetectable += cell.counts[SWEEP_UNDETECTABLE];
            for (const std::string& why : cell.unclean)
                lines.push_back(row.operation + ": " + why);
            for (const std::string& why : cell.undetectable)
                undetectable_lines.push_back(row.operation + ": " + why);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("\n%llu runs in %.1f s, %llu unclean, %llu undetectable (contact lost for one "
                "read)\n",
                static_cast<unsigned long long>(runs), seconds,
                static_cast<unsigned long long>(t.unclean),
                static_cast<unsigned long long>(t.undetectable));
    for (const std::string& l : lines)
        std::printf("  %s\n", l.c_str());
    if (!undetectable_lines.empty())
        std::printf("undetectable (at most five of each cell):\n");
    for (const std::string& l : undetectable_lines)
        std::printf("  %s\n", l.c_str());
    std::printf("\n");
    return t;
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t positions = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 400;
    std::printf("fault sweep: faults at up to %llu transfers per operation and kind (0: all)\n",
                static_cast<unsigned long long>(positions));
    std::printf("cell: failed cleanly / completed correctly / not applicable / undetectable "
                "(contact lost for one read) / UNCLEAN\n\n");
    const totals once = sweep_table(positions, false);
    const totals twice = sweep_table(positions, true);
    return once.unclean || twice.unclean || twice.undetectable ? 1 : 0;
}
