// Every WonderSwan transfer, whichever of its USB transfers fails and however,
// ends with the exception at the caller, the programmer closed and no hang.
#include "cartridges/ws_sim_fixture.h"
#include "support/cartridge_operations.h"
#include "support/sim_fault_sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t KiB = 0x400;

// Four slots of 256 KiB with a whole-slot game in slot 1; erases take 2 ms so
// that a restore polls only a few times.
std::unique_ptr<sim_sweep_rig> small_rig() {
    sim_timing timing;
    timing.ws_block_erase_ns = 2000000;
    auto chips = std::make_shared<sim_ws_cartridge>(ws_layout(4, 18), nullptr, timing);
    sim_ws_footer footer;
    footer.rom_size = 0; // no size code: the whole slot
    chips->load_game(1, sim_ws_game_image(256 * KiB, footer, 11));
    std::vector<unsigned char> save(32 * KiB, 0x3C);
    chips->sram().load(0, save.data(), 32 * KiB);
    return sim_sweep_ws_rig(chips);
}

std::string file_bytes(std::uint32_t n, unsigned int seed) {
    std::string s(n, '\0');
    for (std::uint32_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 31 + seed + (i >> 7));
    return s;
}

// 130 KiB at the top of a slot: 2000 bytes at the end of one block (a bulk
// command, then program-N), and in the next 4136 bytes of data (bulk,
// program-32, program-N) followed by blank flash that needs no programming.
std::string restore_image() {
    std::string image(130 * KiB, '\xFF');
    const std::string data = file_bytes(2000 + 4136, 1);
    image.replace(0, data.size(), data);
    return image;
}

using run_function = std::function<bool(sim_sweep_rig&, task_controller*, std::string&)>;

// The operation on the rig's cartridge.
run_function on_cart(cartridge_operation<ws_cartridge> op) {
    return [op](sim_sweep_rig& r, task_controller* c, std::string&) {
        op(static_cast<ws_cartridge&>(r.cart()), c);
        return true;
    };
}

sim_swept_operation operation(const char* name, sim_sweep_kind kind, run_function run,
                              bool reports_progress = true, bool chips_judged = true) {
    sim_swept_operation op;
    op.name = name;
    op.kind = kind;
    op.make_rig = small_rig;
    op.run = std::move(run);
    op.reports_progress = reports_progress;
    op.chips_judged = chips_judged;
    return op;
}

const std::vector<sim_swept_operation>& operations() {
    static const std::vector<sim_swept_operation> ops = {
        operation(
            "build cartridge", SWEEP_PROBE,
            [](sim_sweep_rig& r, task_controller*, std::string&) {
                delete r.device().build_cartridge();
                return true;
            },
            false, false),
        operation(
            "game name", SWEEP_PROBE,
            [](sim_sweep_rig& r, task_controller*, std::string&) {
                r.cart().fetch_game_name(1);
                return true;
            },
            false),
        operation("backup slot", SWEEP_PROBE,
                  on_cart(writing(&ws_cartridge::backup_cartridge_game_data, 1))),
        operation("restore slot", SWEEP_WRITE,
                  on_cart(reading(restore_image(), &ws_cartridge::restore_cartridge_game_data, 2))),
        operation("compare slot", SWEEP_PROBE,
                  on_cart(reading(file_bytes(200 * KiB, 2),
                                  &ws_cartridge::compare_cartridge_game_data, 1))),
        operation("backup save", SWEEP_PROBE,
                  on_cart(writing(&ws_cartridge::backup_cartridge_save_data, 0))),
        operation("restore save", SWEEP_WRITE,
                  on_cart(reading(file_bytes(32 * KiB + 5, 3),
                                  &ws_cartridge::restore_cartridge_save_data, 0))),
        operation("compare save", SWEEP_PROBE,
                  on_cart(reading(std::string(32 * KiB, '\x3C'),
                                  &ws_cartridge::compare_cartridge_save_data, 0))),
    };
    return ops;
}

} // namespace

// Every operation must fail, cleanly (the programmer closed, the progress
// ended failed where it reports any, the flash back in read mode), whichever
// of its USB transfers fails and however: short ones at every transfer, long
// ones at their first and last transfers and a sample of the rest. Building
// a cartridge goes on past a refused slot switch (the footer read behind it
// stays blank), so a failure reply there may also end in a build; and one
// that fails may leave the flash in autoselect, which the next build's reset
// ends, so its flash is not judged.
TEST(ws_cartridge_faults, every_transfer_fails_cleanly_at_each_of_its_usb_transfers) {
    for (const sim_swept_operation& op : operations()) {
        SCOPED_TRACE(op.name);
        const bool is_build = op.name == "build cartridge";
        const sim_sweep_row row =
            sim_sweep(op, sim_sweep_transfer_faults(), 120, [&](const sim_sweep_run& run) {
                if (is_build && run.fault == SWEEP_FAILURE_REPLY &&
                    run.outcome == SWEEP_COMPLETED_CORRECTLY)
                    return;
                EXPECT_EQ(run.outcome, SWEEP_FAILED_CLEANLY)
                    << sim_sweep_fault_name(run.fault) << " at transfer " << run.transfer << ": "
                    << sim_sweep_outcome_name(run.outcome) << " " << run.why;
            });
        EXPECT_GT(row.transfers, 0u);
    }
}
