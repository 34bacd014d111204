// Every WonderSwan transfer, whichever of its USB transfers fails and however,
// ends with the exception at the caller, the programmer closed and no hang.
#include "cartridges/ws_sim_fixture.h"
#include "support/cartridge_operations.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

namespace {

constexpr std::uint32_t KiB = 0x400;

// Four slots of 256 KiB with a whole-slot game in slot 1; erases take 2 ms so
// that a restore polls only a few times.
std::unique_ptr<ws_rig> small_rig() {
    auto rig = std::make_unique<ws_rig>(ws_blank_programmer(ws_layout(4, 18), 2000000));
    sim_ws_footer footer;
    footer.rom_size = 0; // no size code: the whole slot
    rig->chips->load_game(1, sim_ws_game_image(256 * KiB, footer, 11));
    std::vector<unsigned char> save(32 * KiB, 0x3C);
    rig->chips->sram().load(0, save.data(), 32 * KiB);
    return rig;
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

struct operation {
    const char* name;
    std::function<void(ws_rig&, task_controller*)> run;
};

// The operation on the rig's cartridge.
std::function<void(ws_rig&, task_controller*)> on_cart(cartridge_operation<ws_cartridge> op) {
    return [op](ws_rig& r, task_controller* c) { op(*r.cart, c); };
}

const std::vector<operation>& operations() {
    static const std::vector<operation> ops = {
        {"build cartridge",
         [](ws_rig& r, task_controller*) { delete r.device->build_cartridge(); }},
        {"game name", [](ws_rig& r, task_controller*) { r.cart->fetch_game_name(1); }},
        {"backup slot", on_cart(writing(&ws_cartridge::backup_cartridge_game_data, 1))},
        {"restore slot",
         on_cart(reading(restore_image(), &ws_cartridge::restore_cartridge_game_data, 2))},
        {"compare slot",
         on_cart(reading(file_bytes(200 * KiB, 2), &ws_cartridge::compare_cartridge_game_data, 1))},
        {"backup save", on_cart(writing(&ws_cartridge::backup_cartridge_save_data, 0))},
        {"restore save", on_cart(reading(file_bytes(32 * KiB + 5, 3),
                                         &ws_cartridge::restore_cartridge_save_data, 0))},
        {"compare save", on_cart(reading(std::string(32 * KiB, '\x3C'),
                                         &ws_cartridge::compare_cartridge_save_data, 0))},
    };
    return ops;
}

// The transfers to fail: every one of a short operation; of a long one, its
// first and last steps in full and a sample of the rest.
std::vector<std::uint64_t> transfers_to_fail(std::uint64_t total) {
    std::set<std::uint64_t> picks;
    for (std::uint64_t n = 1; n <= total; ++n) {
        if (total <= 300 || n <= 45 || n + 45 > total || n % 41 == 0)
            picks.insert(n);
    }
    return std::vector<std::uint64_t>(picks.begin(), picks.end());
}

} // namespace

TEST(ws_cartridge_faults, every_transfer_fails_cleanly_at_each_of_its_usb_transfers) {
    const sim_usb_fault faults[] = {SIM_FAULT_TIMEOUT, SIM_FAULT_DISCONNECT,
                                    SIM_FAULT_SHORT_TRANSFER, SIM_FAULT_FAILURE_REPLY};
    for (const operation& op : operations()) {
        SCOPED_TRACE(op.name);
        std::uint64_t total = 0;
        {
            auto rig = small_rig();
            const std::uint64_t before = rig->usb->transfer_count();
            task_controller progress;
            op.run(*rig, &progress);
            total = rig->usb->transfer_count() - before;
            ASSERT_GT(total, 0u);
        }
        for (sim_usb_fault fault : faults) {
            for (std::uint64_t n : transfers_to_fail(total)) {
                SCOPED_TRACE(::testing::Message()
                             << "fault " << fault << " at transfer " << n << " of " << total);
                auto rig = small_rig();
                rig->usb->arm_fault(fault, n);
                task_controller progress;
                progress.on_task_start(1); // a caller's own start, replaced by the operation's
                bool threw = false;
                try {
                    op.run(*rig, &progress);
                } catch (const std::exception&) {
                    threw = true;
                }
                // Building a cartridge goes on past a refused slot switch (the
                // footer read behind it stays blank); everything else must fail.
                const bool is_build = std::string(op.name) == "build cartridge";
                if (!(is_build && fault == SIM_FAULT_FAILURE_REPLY)) {
                    ASSERT_TRUE(threw);
                }
                EXPECT_FALSE(rig->device->is_open());
                EXPECT_FALSE(rig->usb->is_open());
                if (threw && !is_build && std::string(op.name) != "game name") {
                    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
                }
            }
        }
    }
}
