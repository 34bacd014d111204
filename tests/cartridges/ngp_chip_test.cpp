/*
 * Checks that ngp_chip turns its operations into the right write cycles on the right chip, using a
 * mocked device. The fixture records every write as an address and data pair, every read address
 * and the chip index of each call, and answers reads from a map. Tests compare the recorded cycles
 * with sequences built from the UNLOCK prefix. They cover normal, bypass and autoselect modes and
 * the busy guard that holds while an erase runs. They also cover handing reads, programs and
 * erases to the programmer when its supports_* queries return true, and how progress and failure
 * reach the task_controller.
 */
#include "cartridges/ngp_chip.h"

#include "support/mock_tandro_device.h"
#include "tasks/task_controller.h"

#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

using cycles = std::vector<std::pair<unsigned int, unsigned int>>;

// a is taken by value, so the left operand is copied and the constants stay unchanged.
cycles operator+(cycles a, const cycles& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const cycles UNLOCK = {{0x5555, 0xAA}, {0x2AAA, 0x55}};
// Each sequence is the two unlock cycles followed by one command cycle at 0x5555.
const cycles RESET = UNLOCK + cycles{{0x5555, 0xF0}};
const cycles AUTOSELECT = UNLOCK + cycles{{0x5555, 0x90}};
const cycles BYPASS = UNLOCK + cycles{{0x5555, 0x20}};

// A bus that records every write cycle and answers reads from a small map
// (0xFF where nothing was set).
class ngp_chip_test : public ::testing::Test {
protected:
    void SetUp() override {
        // NiceMock allows calls without expectations. The bool supports_* queries then return
        // false, so the chip uses its own cycle sequences unless a test turns them on.
        ON_CALL(device, write_word(_, _, _))
            .WillByDefault([this](unsigned int chip, unsigned int address, unsigned int data) {
                chips_used.push_back(chip);
                writes.push_back({address, data});
            });
        ON_CALL(device, read_word(_, _)).WillByDefault([this](unsigned int chip, unsigned int a) {
            chips_used.push_back(chip);
            reads.push_back(a);
            auto it = memory.find(a);
            // Addresses never set read 0xFF.
            return it == memory.end() ? 0xFFu : it->second;
        });
    }

    NiceMock<mock_tandro_device> device;
    cycles writes;
    std::vector<unsigned int> reads;
    std::vector<unsigned int> chips_used;
    std::map<unsigned int, unsigned int> memory;
};

} // namespace

TEST_F(ngp_chip_test, command_sequences_go_to_the_chip_given_at_construction) {
    ngp_chip chip(&device, 1);
    chip.enter_autoselect();
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_AUTOSELECT);
    chip.reset();
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_READ);
    chip.program_byte(0x1234, 0x5A);
    // Leaving autoselect emits RESET. A program in normal mode needs the full unlock plus {0x5555,
    // 0xA0} before the data cycle.
    EXPECT_EQ(writes, (AUTOSELECT + RESET + UNLOCK + cycles{{0x5555, 0xA0}, {0x1234, 0x5A}}));
    EXPECT_EQ(chips_used, std::vector<unsigned int>(chips_used.size(), 1u));
}

TEST_F(ngp_chip_test, bypass_mode_uses_short_program_cycles_and_its_own_exit_on_reset) {
    // Address 3 is read as the factory protection code; get_factory_prot returns it in a later
    // test.
    memory[3] = 0x85;
    ngp_chip chip(&device, 0);
    ASSERT_TRUE(chip.test_bypass_support());
    // Drops the cycles issued by test_bypass_support, which leaves the chip in autoselect. That is
    // why unlock_bypass starts with RESET.
    writes.clear();
    chip.unlock_bypass();
    chip.program_byte(0x10, 0x01);
    chip.reset();
    EXPECT_EQ(writes, (RESET + BYPASS + cycles{{0x0000, 0xA0}, {0x10, 0x01}} +
                       cycles{{0x0000, 0x90}, {0x0000, 0x00}} + RESET));
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_READ);
}

TEST_F(ngp_chip_test, identification_in_bypass_mode_enters_autoselect_without_reset) {
    memory[3] = 0x83;
    memory[0] = 0x98;
    ngp_chip chip(&device, 0);
    chip.test_bypass_support();
    chip.reset();
    chip.unlock_bypass();
    writes.clear();
    EXPECT_EQ(chip.get_manufacturer_id(), 0x98u);
    // From bypass, identification sends AUTOSELECT directly, with no exit cycles.
    EXPECT_EQ(writes, (AUTOSELECT));
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_AUTOSELECT);
    // Further queries stay in autoselect mode without more command cycles.
    memory[1] = 0x2F;
    memory[0xA002] = 1;
    memory[0x4002] = 0;
    EXPECT_EQ(chip.get_device_id(), 0x2Fu);
    // Protection is read at the block address with its low 13 bits cleared, plus 2. For example,
    // 0xBFFF gives 0xA000, read at 0xA002, and 0x4000 is read at 0x4002.
    EXPECT_TRUE(chip.get_block_protection(0xBFFF));
    EXPECT_FALSE(chip.get_block_protection(0x4000));
    EXPECT_EQ(writes, (AUTOSELECT));
}

TEST_F(ngp_chip_test, bypass_support_follows_the_factory_protection_code) {
    for (auto [code, expected] : std::vector<std::pair<unsigned int, bool>>{
             {0x85, true}, {0x83, true}, {0x84, false}, {0x03, false}}) {
        memory[3] = code;
        ngp_chip chip(&device, 0);
        EXPECT_EQ(chip.test_bypass_support(), expected) << std::hex << code;
        EXPECT_EQ(chip.supports_bypass(), expected);
        EXPECT_EQ(chip.get_factory_prot(), code);
        writes.clear();
        chip.unlock_bypass();
        // Without bypass support, unlock_bypass emits no cycles at all.
        EXPECT_EQ(writes.empty(), !expected) << std::hex << code;
    }
}

TEST_F(ngp_chip_test, block_erase_clears_the_low_13_address_bits) {
    // Both addresses clear to 0xA000: 0xBFFF & ~0x1FFF = 0xA000.
    for (unsigned int address : {0xA000u, 0xBFFFu}) {
        ngp_chip chip(&device, 0);
        writes.clear();
        chip.erase_block(address);
        EXPECT_EQ(writes, (UNLOCK + cycles{{0x5555, 0x80}} + UNLOCK + cycles{{0xA000, 0x30}}));
        EXPECT_TRUE(chip.is_erasing());
    }
}

TEST_F(ngp_chip_test, busy_guard_holds_until_the_erase_address_reads_ff) {
    ngp_chip chip(&device, 0);
    chip.erase_chip();
    EXPECT_EQ(writes, (UNLOCK + cycles{{0x5555, 0x80}} + UNLOCK + cycles{{0x5555, 0x10}}));
    unsigned char buffer[4];
    // While an erase runs, reads, programs, reset, identification and a further erase must each
    // throw this message.
    const std::string busy = "Chip is busy erasing";
    auto expect_busy = [&](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), busy);
        }
    };
    expect_busy([&] { chip.read_bytes(0, buffer, 4, nullptr); });
    expect_busy([&] { chip.program_bytes(0, buffer, 4, nullptr); });
    expect_busy([&] { chip.reset(); });
    expect_busy([&] { chip.get_device_id(); });
    expect_busy([&] { chip.erase_block(0); });

    // Any value other than 0xFF at the erase address means the erase is still running.
    memory[0] = 0x44; // toggling status while the erase runs
    EXPECT_TRUE(chip.test_erasing());
    memory[0] = 0xFF;
    EXPECT_FALSE(chip.test_erasing());
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_READ);
    // Once test_erasing sees 0xFF, the guard is released and a normal read succeeds.
    EXPECT_EQ(chip.read_bytes(0, buffer, 4, nullptr), 4u);
}

TEST_F(ngp_chip_test, block_erase_is_watched_at_the_address_given) {
    ngp_chip chip(&device, 0);
    chip.erase_block(0x12345);
    reads.clear();
    chip.test_erasing();
    // Polling reads the full address given, 0x12345, not the block base that the erase command
    // cycle uses.
    EXPECT_EQ(reads, std::vector<unsigned int>{0x12345});
}

TEST_F(ngp_chip_test, abort_erase_resets_and_returns_to_read_mode) {
    ngp_chip chip(&device, 0);
    chip.erase_block(0);
    writes.clear();
    chip.abort_erase();
    // Aborting sends only RESET and clears the erasing state.
    EXPECT_EQ(writes, (RESET));
    EXPECT_FALSE(chip.is_erasing());
}

TEST_F(ngp_chip_test, programmer_offered_operations_replace_the_sequences) {
    ON_CALL(device, supports_erase_chip_block()).WillByDefault(Return(true));
    ON_CALL(device, supports_read_manufacturer_id()).WillByDefault(Return(true));
    EXPECT_CALL(device, erase_chip_block(1, 0x8000u));
    EXPECT_CALL(device, read_manufacturer_id(1)).WillOnce(Return(0x98u));
    ngp_chip chip(&device, 1);
    EXPECT_EQ(chip.get_manufacturer_id(), 0x98u);
    chip.erase_block(0x8000);
    // With the programmer's operations available, no command cycles reach the bus, yet the chip
    // still counts as erasing.
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(chip.is_erasing());
}

TEST_F(ngp_chip_test, bulk_read_goes_to_the_programmer_with_progress_forwarded) {
    ON_CALL(device, supports_read_bytes()).WillByDefault(Return(true));
    EXPECT_CALL(device, read_bytes(0, 0x100u, _, 300u, _))
        .WillOnce([](unsigned int, unsigned int, unsigned char* buffer, unsigned int n,
                     task_controller* c) {
            // The mock reports to the controller it receives. The checks below show this progress
            // arrives in the caller's controller.
            c->on_task_start(static_cast<int>(n));
            for (unsigned int i = 0; i < n; ++i) {
                buffer[i] = static_cast<unsigned char>(i);
                c->on_task_update(TASK_RUNNING, 1);
            }
            c->on_task_end(TASK_COMPLETED, static_cast<int>(n));
            return n;
        });
    ngp_chip chip(&device, 0);
    std::vector<unsigned char> buffer(300);
    task_controller progress;
    EXPECT_EQ(chip.read_bytes(0x100, buffer.data(), 300, &progress), 300u);
    EXPECT_EQ(buffer[299], 299 % 256);
    EXPECT_EQ(progress.get_task_expected_work(), 300);
    EXPECT_EQ(progress.get_task_work_progress(), 300);
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
}

TEST_F(ngp_chip_test, bulk_program_passes_bypass_support_and_reports_failure) {
    memory[3] = 0x83;
    ON_CALL(device, supports_program_bytes()).WillByDefault(Return(true));
    EXPECT_CALL(device, program_bytes(0, 0x40u, _, 8u, true, _))
        .WillOnce([](unsigned int, unsigned int, const unsigned char*, unsigned int, bool,
                     task_controller* c) -> unsigned int {
            c->on_task_start(8);
            // The failure comes after 4 of 8 bytes, so progress stays at 4 and the task ends as
            // failed.
            c->on_task_update(TASK_RUNNING, 4);
            throw std::runtime_error("Error occured while attempting to program bytes");
        });
    ngp_chip chip(&device, 0);
    // Factory code 0x83 supports bypass, so the bulk program call receives true for that flag.
    chip.test_bypass_support();
    writes.clear();
    const unsigned char data[8] = {};
    task_controller progress;
    EXPECT_THROW(chip.program_bytes(0x40, data, 8, &progress), std::runtime_error);
    // Reset out of autoselect; the host does not enter bypass on this path.
    EXPECT_EQ(writes, (RESET));
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
    EXPECT_EQ(progress.get_task_work_progress(), 4);
}

TEST_F(ngp_chip_test, an_already_cancelled_read_reads_nothing) {
    ON_CALL(device, supports_read_bytes()).WillByDefault(Return(true));
    EXPECT_CALL(device, read_bytes(_, _, _, _, _)).Times(0);
    EXPECT_CALL(device, read_word(_, _)).Times(0);
    ngp_chip chip(&device, 0);
    task_controller progress;
    progress.cancel_task();
    unsigned char buffer[16];
    // A controller cancelled beforehand makes the read return 0 without touching the device.
    EXPECT_EQ(chip.read_bytes(0, buffer, 16, &progress), 0u);
    EXPECT_EQ(progress.get_task_status(), TASK_CANCELLED);
}

TEST_F(ngp_chip_test, byte_by_byte_program_unlocks_bypass_once) {
    memory[3] = 0x85;
    ngp_chip chip(&device, 0);
    chip.test_bypass_support();
    writes.clear();
    const unsigned char data[2] = {0x11, 0x22};
    task_controller progress;
    EXPECT_EQ(chip.program_bytes(0x200, data, 2, &progress), 2u);
    EXPECT_EQ(writes,
              (RESET + BYPASS + cycles{{0, 0xA0}, {0x200, 0x11}, {0, 0xA0}, {0x201, 0x22}}));
    EXPECT_EQ(progress.get_task_work_progress(), 2);
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
}

TEST_F(ngp_chip_test, byte_by_byte_read_reports_failure_at_the_failing_byte) {
    int calls = 0;
    ON_CALL(device, read_word(_, _)).WillByDefault([&](unsigned int, unsigned int a) {
        // The third read throws, so two bytes arrive first. The mock returns the address's low
        // byte, so buffer[1] from address 0x11 is 0x11.
        if (++calls == 3)
            throw std::runtime_error("Error occured when reading word from device");
        return a & 0xFF;
    });
    ngp_chip chip(&device, 0);
    unsigned char buffer[5];
    task_controller progress;
    EXPECT_THROW(chip.read_bytes(0x10, buffer, 5, &progress), std::runtime_error);
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
    EXPECT_EQ(progress.get_task_work_progress(), 2);
    EXPECT_EQ(buffer[1], 0x11);
}
