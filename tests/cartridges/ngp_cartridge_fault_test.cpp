// Every transfer of the Neo Geo Pocket cartridge, failed at each of its USB
// transfers in turn on the emulated programmer: the error reaches the caller,
// the device ends closed, the progress ends failed, and nothing hangs.
#include "cartridges/ngp_cartridge.h"

#include "cartridges/cartridge_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_flash_chip.h"
#include "sim/sim_ngp_programmer.h"
#include "support/cartridge_operations.h"
#include "support/sim_fault_sweep.h"
#include "tasks/task_controller.h"

#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

sim_timing quick_erase() {
    sim_timing t;
    t.ngp_block_erase_ns = 5000000;
    return t;
}

// A Neo Geo USB Pellix in its cartridge of one 512 KiB chip (7 blocks of
// 64 KiB, then 32, 8, 8, 16 KiB), whose blocks 8 and 9 hold the save.
std::unique_ptr<sim_sweep_rig> pellix_rig() {
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.protected_blocks = {0, 1, 2, 3, 4, 5, 6, 7, 10};
    return sim_sweep_ngp_rig(sim_make_ngp_pellix(sim_make_ngp_cartridge({spec}, quick_erase())));
}

using operation = cartridge_operation<ngp_cartridge>;

void expect_failed_cleanly(const sim_sweep_run& run) {
    EXPECT_EQ(run.outcome, SWEEP_FAILED_CLEANLY)
        << sim_sweep_fault_name(run.fault) << " at transfer " << run.transfer << ": "
        << sim_sweep_outcome_name(run.outcome) << " " << run.why;
}

// A game image that needs a bulk program of four packets, a 32-byte and an
// N-byte program packet. (Records over several blocks are the save restore's.)
const std::string image(300, '\x5A');

std::string save_of_blocks_8_and_9() {
    std::unique_ptr<sim_sweep_rig> r = pellix_rig();
    std::ostringstream out;
    r->cart().backup_cartridge_save_data(out, 0, nullptr);
    return out.str();
}

// Fails each USB transfer of the operation in turn, in each of the four ways
// a transfer fails: every run must fail with the error at the caller, the
// programmer closed, the progress ended failed and the chip back in read
// mode once any erase has run its time (after a disconnect the programmer,
// and the chip, lose power and are not judged). A failure reply where only
// data can stand (a bulk read's packets) is not applicable. A reading
// operation must leave the chips as they were.
void fail_each_transfer(const char* name, sim_sweep_kind kind, const operation& op) {
    sim_swept_operation swept;
    swept.name = name;
    swept.kind = kind;
    swept.make_rig = pellix_rig;
    swept.run = [op](sim_sweep_rig& r, task_controller* progress, std::string&) {
        op(static_cast<ngp_cartridge&>(r.cart()), progress);
        return true;
    };
    const sim_sweep_row row =
        sim_sweep(swept, sim_sweep_transfer_faults(), 0, [](const sim_sweep_run& run) {
            if (run.outcome != SWEEP_NOT_APPLICABLE || run.fault != SWEEP_FAILURE_REPLY)
                expect_failed_cleanly(run);
        });
    EXPECT_GE(row.transfers, 4u);
    EXPECT_EQ(row.positions, row.transfers);
}

} // namespace

TEST(ngp_cartridge_faults, restore_game_data) {
    fail_each_transfer("restore game", SWEEP_WRITE,
                       reading(image, &ngp_cartridge::restore_cartridge_game_data, 0));
}

TEST(ngp_cartridge_faults, compare_game_data) {
    fail_each_transfer("compare game", SWEEP_PROBE,
                       reading(image, &ngp_cartridge::compare_cartridge_game_data, 0));
}

TEST(ngp_cartridge_faults, backup_save_data) {
    fail_each_transfer("backup save", SWEEP_PROBE,
                       writing(&ngp_cartridge::backup_cartridge_save_data, 0));
}

TEST(ngp_cartridge_faults, restore_save_data) {
    fail_each_transfer(
        "restore save", SWEEP_WRITE,
        reading(save_of_blocks_8_and_9(), &ngp_cartridge::restore_cartridge_save_data, 0));
}

TEST(ngp_cartridge_faults, compare_save_data) {
    fail_each_transfer(
        "compare save", SWEEP_PROBE,
        reading(save_of_blocks_8_and_9(), &ngp_cartridge::compare_cartridge_save_data, 0));
}

TEST(ngp_cartridge_faults, backup_game_data) {
    fail_each_transfer("backup game", SWEEP_PROBE,
                       writing(&ngp_cartridge::backup_cartridge_game_data, 0));
}

namespace {

// What a build made of the cartridge, for telling two builds apart.
std::string layout_of(const ngp_cartridge& cart) {
    const cartridge_descriptor* d = cart.descriptor();
    std::ostringstream out;
    out << "type " << d->type << " chips " << d->num_chips << " bytes " << d->num_bytes;
    for (unsigned int c = 0; c < d->num_chips; ++c) {
        const cartridge_descriptor::chip_descriptor* chip = d->chips[c];
        if (!chip) {
            out << " | none";
            continue;
        }
        out << " | ids " << chip->manufacturer_id << "/" << chip->device_id << " protected";
        for (unsigned int b = 0; b < chip->num_blocks; ++b)
            if (chip->blocks[b]->is_protected)
                out << " " << b;
    }
    return out.str();
}

// The Pellix's cartridge of two 512 KiB chips with blocks 0 and 10 protected.
std::unique_ptr<sim_sweep_rig> two_chip_rig() {
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.protected_blocks = {0, 10};
    return sim_sweep_ngp_rig(
        sim_make_ngp_pellix(sim_make_ngp_cartridge({spec, spec}, quick_erase())));
}

std::string layout_of_a_build(sim_sweep_rig& r) {
    std::unique_ptr<cartridge> built(r.device().build_cartridge());
    return layout_of(static_cast<const ngp_cartridge&>(*built));
}

// Pulls the cartridge out of the link programmer once the operation has
// reported some progress.
struct pull_midway : task_controller {
    sim_ngp_programmer* programmer;
    std::unique_ptr<sim_ngp_cartridge> pulled;
    explicit pull_midway(sim_ngp_programmer* p) : programmer(p) {}
    void on_task_update(task_status s, int d) override {
        task_controller::on_task_update(s, d);
        if (!pulled && get_task_work_progress() > 0)
            pulled = programmer->remove_cartridge();
    }
};

} // namespace

// A build cut short at any of its transfers leaves both chips reading their
// arrays, so the next build on the same programmer sees the same cartridge
// (a chip left half way through a command sequence swallows the next one and
// answers the identification with array bytes).
TEST(ngp_cartridge_faults, build_after_an_interrupted_build) {
    const std::string expected =
        layout_of(static_cast<const ngp_cartridge&>(two_chip_rig()->cart()));
    ASSERT_NE(expected.find("type " + std::to_string(CARTRIDGE_PELLIX)), std::string::npos);
    sim_swept_operation build;
    build.name = "build";
    build.make_rig = two_chip_rig;
    build.reports_progress = false;
    build.run = [](sim_sweep_rig& r, task_controller*, std::string&) {
        delete r.device().build_cartridge();
        return true;
    };
    build.afterwards = [&expected](sim_sweep_rig& r) {
        const std::string again = layout_of_a_build(r);
        return again == expected ? std::string() : "the next build saw " + again;
    };
    const sim_sweep_row row =
        sim_sweep(build, {SWEEP_TIMEOUT, SWEEP_SHORT_TRANSFER}, 0, expect_failed_cleanly);
    EXPECT_GE(row.transfers, 20u);
}

// Reads of a pulled cartridge return the idle bus and writes to it vanish, so
// without a check at the end a backup would save garbage, a flash would claim
// success and a verify would call a good cartridge different.
TEST(ngp_cartridge_faults, a_cartridge_pulled_out_midway_fails_the_operation) {
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB;
    spec.protected_blocks = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    auto make = [&spec](std::unique_ptr<ngp_tandro_device>& device, sim_ngp_programmer*& sim) {
        auto made = sim_make_ngp_tandro(sim_make_ngp_cartridge({spec}, quick_erase()));
        made->chip(0)->fill(0, 0x80000, 0x33);
        sim = made.get();
        device = std::make_unique<ngp_tandro_device>(made.release());
        device->init();
        return std::unique_ptr<ngp_cartridge>(
            static_cast<ngp_cartridge*>(device->build_cartridge()));
    };
    std::string game, save;
    {
        std::unique_ptr<ngp_tandro_device> device;
        sim_ngp_programmer* sim = nullptr;
        auto cart = make(device, sim);
        std::ostringstream g, s;
        cart->backup_cartridge_game_data(g, 0, nullptr);
        cart->backup_cartridge_save_data(s, 0, nullptr);
        game = g.str().substr(0, 0x10000);
        save = s.str();
    }
    const struct {
        const char* name;
        operation op;
    } cases[] = {
        {"backup game", writing(&ngp_cartridge::backup_cartridge_game_data, 0)},
        {"flash game",
         reading(std::string(3000, '\x12'), &ngp_cartridge::restore_cartridge_game_data, 0)},
        {"verify game", reading(game, &ngp_cartridge::compare_cartridge_game_data, 0)},
        {"backup save", writing(&ngp_cartridge::backup_cartridge_save_data, 0)},
        {"restore save", reading(save, &ngp_cartridge::restore_cartridge_save_data, 0)},
        {"verify save", reading(save, &ngp_cartridge::compare_cartridge_save_data, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ngp_tandro_device> device;
        sim_ngp_programmer* sim = nullptr;
        auto cart = make(device, sim);
        pull_midway progress(sim);
        const std::string error =
            failure_of([&] { c.op(*cart, &progress); }, progress, *device, *sim);
        // A restore that goes on to erase another block meets the missing
        // chip there first: its status never settles.
        if (std::string(c.name) == "restore save")
            EXPECT_EQ(error, "The flash chip did not finish erasing; it has been reset");
        else
            EXPECT_EQ(error, "The cartridge was removed or lost contact during the operation");
        EXPECT_TRUE(progress.pulled);
    }
}
