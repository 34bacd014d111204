// Every cartridge backup (game and save, on both systems) written through a
// backup file whose disk fills up at each of its writes in turn, or whose
// final sync or rename fails: the failure reaches the caller, the file that
// stood under the chosen name is left as it was, no temporary file is left
// behind, and the programmer is closed.
#include "cartridges/backup_file.h"
#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_sim_fixture.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "support/temp_folder.h"
#include "tasks/task_controller.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t KiB = 0x400;

// The disk as the backup sees it. The write_fault-th write puts half of its
// bytes on the disk, and every write after it fails with ENOSPC (a disk that
// has just filled up); sync or rename can fail instead.
class filling_disk : public backup_file {
public:
    struct plan {
        int write_fault = 0; // 0: the disk never fills
        bool fail_sync = false;
        bool fail_rename = false;
    };

    filling_disk(const std::string& path, const plan& p) : backup_file(path), p(p) {}

    int writes = 0;

protected:
    ssize_t write_some(int fd, const char* data, size_t n) override {
        ++writes;
        if (p.write_fault != 0 && writes > p.write_fault) {
            errno = ENOSPC;
            return -1;
        }
        if (writes == p.write_fault && n > 1)
            n /= 2;
        return backup_file::write_some(fd, data, n);
    }
    int sync_file(int fd) override {
        if (p.fail_sync) {
            errno = EIO;
            return -1;
        }
        return backup_file::sync_file(fd);
    }
    int rename_file(const char* from, const char* to) override {
        if (p.fail_rename) {
            errno = EXDEV;
            return -1;
        }
        return backup_file::rename_file(from, to);
    }

private:
    plan p;
};

// A cartridge on an emulated programmer, freshly built for every run, and
// what tells whether its programmer is closed.
struct target {
    std::shared_ptr<void> keep; // the rig
    cartridge* cart;
    std::function<bool()> closed;
};

target ngp_target() {
    struct ngp_rig {
        sim_ngp_programmer* sim;
        std::unique_ptr<ngp_tandro_device> device;
        std::unique_ptr<cartridge> cart;
    };
    auto r = std::make_shared<ngp_rig>();
    sim_ngp_chip_spec spec;
    spec.device_id = 0xAB; // 512 KiB; the save is blocks 8 and 9 (40 KiB)
    spec.protected_blocks = {0, 1, 2, 3, 4, 5, 6, 7, 10};
    auto made = sim_make_ngp_tandro(sim_make_ngp_cartridge({spec}));
    made->chip(0)->fill(0, 0x80000, 0x5A);
    r->sim = made.get();
    r->device = std::make_unique<ngp_tandro_device>(made.release());
    r->device->init();
    r->cart.reset(r->device->build_cartridge());
    ngp_rig* raw = r.get();
    return {r, raw->cart.get(), [raw] { return !raw->device->is_open() && !raw->sim->is_open(); }};
}

target ws_target() {
    auto r = std::make_shared<ws_rig>(ws_blank_programmer(ws_layout(4, 18), 2000000));
    sim_ws_footer footer;
    footer.rom_size = 0;
    r->chips->load_game(1, sim_ws_game_image(256 * KiB, footer, 11));
    std::vector<unsigned char> save(32 * KiB, 0x3C);
    r->chips->sram().load(0, save.data(), 32 * KiB);
    ws_rig* raw = r.get();
    return {r, raw->cart.get(), [raw] { return !raw->device->is_open() && !raw->usb->is_open(); }};
}

struct backup_case {
    const char* name;
    target (*make)();
    void (cartridge::*backup)(std::ostream&, int, task_controller*);
    int slot;
};

class backup_disk_faults : public ::testing::TestWithParam<backup_case> {
protected:
    void SetUp() override { file = dir / "backup.bin"; }

    std::vector<std::string> entries() const {
        const std::set<std::string> names = dir.names();
        return {names.begin(), names.end()};
    }
    std::string read_file() const {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // One backup into the file as the window and the command line make it:
    // written through a backup file and committed once the backup is done.
    // Returns the error that reached the caller, or "" on success.
    std::string back_up(const filling_disk::plan& plan, int* writes = nullptr) {
        const backup_case& c = GetParam();
        target t = c.make();
        task_controller progress;
        std::string error;
        bool backup_failed = false;
        {
            filling_disk out(file, plan);
            try {
                (t.cart->*c.backup)(out.stream(), c.slot, &progress);
            } catch (const std::exception& e) {
                backup_failed = true;
                error = e.what();
            }
            if (!backup_failed) {
                try {
                    out.commit();
                } catch (const std::exception& e) {
                    error = e.what();
                }
            }
            if (writes)
                *writes = out.writes;
        }
        EXPECT_TRUE(t.closed()) << "the programmer was left open";
        EXPECT_EQ(progress.get_task_status(), backup_failed ? TASK_FAILED : TASK_COMPLETED);
        return error;
    }

    temp_folder dir;
    std::string file;
};

TEST_P(backup_disk_faults, a_failing_disk_never_replaces_the_earlier_file) {
    const std::string earlier = "the earlier backup, which must survive";
    // The whole backup without a fault, for its size and its writes.
    int writes = 0;
    ASSERT_EQ(back_up({}, &writes), "");
    const std::string good = read_file();
    ASSERT_GT(good.size(), earlier.size());
    ASSERT_GE(writes, 1);

    // Every write of a short backup; of a long one (the WonderSwan save runs
    // to 64 writes, all alike in the middle) the first and last few and
    // every eighth.
    std::vector<filling_disk::plan> plans;
    for (int w = 1; w <= writes; ++w)
        if (writes <= 16 || w <= 4 || w > writes - 4 || w % 8 == 0)
            plans.push_back({w, false, false});
    plans.push_back({0, true, false});
    plans.push_back({0, false, true});
    for (const filling_disk::plan& plan : plans) {
        SCOPED_TRACE(::testing::Message()
                     << "disk full at write " << plan.write_fault << " of " << writes
                     << ", sync fails " << plan.fail_sync << ", rename fails " << plan.fail_rename);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << earlier;
        const std::string error = back_up(plan);
        EXPECT_NE(error, "") << "reported as success";
        EXPECT_EQ(read_file(), earlier);
        EXPECT_EQ(entries(), std::vector<std::string>{"backup.bin"});
    }

    // And a disk that holds the backup replaces the earlier file with it.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << earlier;
    ASSERT_EQ(back_up({}), "");
    EXPECT_TRUE(read_file() == good);
}

INSTANTIATE_TEST_SUITE_P(
    every_backup, backup_disk_faults,
    ::testing::Values(
        backup_case{"ngp_game", ngp_target, &cartridge::backup_cartridge_game_data, 0},
        backup_case{"ngp_save", ngp_target, &cartridge::backup_cartridge_save_data, 0},
        backup_case{"ws_game", ws_target, &cartridge::backup_cartridge_game_data, 1},
        backup_case{"ws_save", ws_target, &cartridge::backup_cartridge_save_data, 0}),
    [](const ::testing::TestParamInfo<backup_case>& info) { return std::string(info.param.name); });

} // namespace
