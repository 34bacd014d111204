/*
 * Unit tests drive ws_rom_chip and ws_sram_chip through a mocked programmer that logs every bus
 * write and read. recording_device installs default actions that append each write_word's chip,
 * address and data and each read_word's address, and hand out queued read values, then 0xFF.
 * Expected flash command sequences are built by seq from the shared two-cycle unlock prefix and
 * compared with the log. Each test builds its own device and chip, so no log or read queue carries
 * over between tests.
 */
#include "cartridges/ws_rom_chip.h"
#include "cartridges/ws_sram_chip.h"
#include "tasks/task_controller.h"

#include "support/mock_tandro_device.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>
#include <vector>

using ::testing::_;
using ::testing::Invoke;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

using bus_write = std::pair<unsigned int, unsigned int>; // (address, data)

// A programmer double that records every bus write and read of one memory.
struct recording_device : NiceMock<mock_tandro_device> {
    // Chip argument of each write, in step with writes; the ROM chip is expected to use 0 and the
    // SRAM 1.
    std::vector<unsigned int> write_chips;
    std::vector<bus_write> writes;
    std::vector<unsigned int> reads;
    std::vector<unsigned int> read_values; // returned in turn; then 0xFF
    // Index of the next read_values entry; once it reaches the end every read returns 0xFF.
    size_t next_value = 0;

    recording_device() {
        // Defaults rather than expectations, so a test's own EXPECT_CALL without an action still
        // records and returns through these lambdas.
        ON_CALL(*this, write_word(_, _, _))
            .WillByDefault(Invoke([this](unsigned int chip, unsigned int a, unsigned int d) {
                write_chips.push_back(chip);
                writes.emplace_back(a, d);
            }));
        ON_CALL(*this, read_word(_, _)).WillByDefault(Invoke([this](unsigned int, unsigned int a) {
            reads.push_back(a);
            return next_value < read_values.size() ? read_values[next_value++] : 0xFFu;
        }));
    }
};

// Two unlock cycles that precede each full command in the expected sequences; bypass programming
// and SRAM writes are the cases without them.
const std::vector<bus_write> unlock = {{0xAAA, 0xAA}, {0x555, 0x55}};

// Concatenates the parts in order, so seq({unlock, {{0xAAA, 0xF0}}}) is the three writes of a
// reset.
std::vector<bus_write> seq(std::vector<std::vector<bus_write>> parts) {
    std::vector<bus_write> all;
    for (auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

} // namespace

// Each case runs on a fresh device and chip and checks the exact writes, that all of them go to
// chip 0, and the mode the chip ends in.
TEST(ws_rom_chip, command_sequences_use_0xAAA_and_0x555) {
    struct sequence_case {
        const char* name;
        void (*run)(ws_rom_chip&);
        std::vector<bus_write> expected;
        chip_mode mode_after;
    };
    const std::vector<sequence_case> cases = {
        {"reset", [](ws_rom_chip& c) { c.reset(); }, seq({unlock, {{0xAAA, 0xF0}}}),
         CHIP_MODE_READ},
        {"autoselect", [](ws_rom_chip& c) { c.enter_autoselect(); }, seq({unlock, {{0xAAA, 0x90}}}),
         CHIP_MODE_AUTOSELECT},
        {"program in read mode", [](ws_rom_chip& c) { c.program_word(0x1234, 0x5A); },
         seq({unlock, {{0xAAA, 0xA0}, {0x1234, 0x5A}}}), CHIP_MODE_READ},
        {"program after autoselect resets first",
         [](ws_rom_chip& c) {
             c.enter_autoselect();
             c.program_word(7, 1);
         },
         seq({unlock, {{0xAAA, 0x90}}, unlock, {{0xAAA, 0xF0}}, unlock, {{0xAAA, 0xA0}, {7, 1}}}),
         CHIP_MODE_READ},
        {"bypass",
         [](ws_rom_chip& c) {
             // In bypass mode programming takes two cycles, 0xA0 at address 0 then the data, with
             // no unlock before them.
             c.test_bypass_support();
             c.unlock_bypass();
             c.program_word(0x20, 0x11);
         },
         seq({unlock, {{0xAAA, 0x20}, {0, 0xA0}, {0x20, 0x11}}}), CHIP_MODE_BYPASS},
        {"bypass unsupported does nothing",
         [](ws_rom_chip& c) { c.unlock_bypass(); },
         {},
         CHIP_MODE_READ},
        {"reset in bypass has no exit cycles",
         [](ws_rom_chip& c) {
             c.test_bypass_support();
             c.unlock_bypass();
             c.reset();
         },
         seq({unlock, {{0xAAA, 0x20}}, unlock, {{0xAAA, 0xF0}}}), CHIP_MODE_READ},
        {"erase chip", [](ws_rom_chip& c) { c.erase_chip(); },
         seq({unlock, {{0xAAA, 0x80}}, unlock, {{0xAAA, 0x10}}}), CHIP_MODE_ERASE},
        {"erase block mid-block", [](ws_rom_chip& c) { c.erase_block(0x2C12345); },
         seq({unlock, {{0xAAA, 0x80}}, unlock, {{0x2C00000, 0x30}}}), CHIP_MODE_ERASE},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        recording_device d;
        ws_rom_chip chip(&d);
        tc.run(chip);
        // For erase block, 0x2C12345 is expected as 0x2C00000, just as 0x3FFFF is polled at
        // 0x20000 in the erase test: both round down to a multiple of 0x20000.
        EXPECT_EQ(d.writes, tc.expected);
        for (unsigned int c : d.write_chips)
            EXPECT_EQ(c, 0u);
        EXPECT_EQ(chip.current_mode(), tc.mode_after);
    }
}

// The ids come from a single autoselect entry followed by reads at 0 and 2, and the chip stays in
// autoselect afterwards.
TEST(ws_rom_chip, ids_enter_autoselect_once_and_read_addresses_0_and_2) {
    recording_device d;
    d.read_values = {0xC2, 0x7E};
    ws_rom_chip chip(&d);
    EXPECT_EQ(chip.get_manufacturer_id(), 0xC2u);
    EXPECT_EQ(chip.get_device_id(), 0x7Eu);
    EXPECT_EQ(d.writes, seq({unlock, {{0xAAA, 0x90}}}));
    EXPECT_EQ(d.reads, (std::vector<unsigned int>{0, 2}));
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_AUTOSELECT);
    EXPECT_FALSE(chip.get_block_protection(5));
}

// Each test_erasing reads the block twice: 0x40 then 0x00 differ and 0x44 then 0x40 differ, so it
// is still erasing; 0xFF twice match, so the erase is over. While erasing, every other command
// throws and writes nothing.
TEST(ws_rom_chip, erase_is_polled_by_two_reads_and_guards_every_command) {
    recording_device d;
    // Toggling status twice, then two equal reads.
    d.read_values = {0x40, 0x00, 0x44, 0x40, 0xFF, 0xFF};
    ws_rom_chip chip(&d);
    // 0x3FFFF is polled at 0x20000, the start of its block, as the six recorded reads show.
    chip.erase_block(0x3FFFF);
    d.writes.clear();
    unsigned char byte = 0;
    EXPECT_THROW(
        {
            try {
                // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the
                // exception type.
                chip.read_bytes(0, &byte, 1, nullptr);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Chip still erasing");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THROW(chip.reset(), std::runtime_error);
    EXPECT_THROW(chip.select_slot(1), std::runtime_error);
    EXPECT_THROW(chip.program_word(0, 0), std::runtime_error);
    EXPECT_THROW(chip.get_manufacturer_id(), std::runtime_error);
    EXPECT_TRUE(d.writes.empty());

    EXPECT_TRUE(chip.test_erasing());
    EXPECT_TRUE(chip.test_erasing());
    EXPECT_FALSE(chip.test_erasing());
    EXPECT_EQ(d.reads, (std::vector<unsigned int>(6, 0x20000)));
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_READ);
    // Once the mode is back to read, test_erasing answers false without a bus read, as the read
    // count staying at 6 shows.
    EXPECT_FALSE(chip.test_erasing()); // nothing more is read once ended
    EXPECT_EQ(d.reads.size(), 6u);
    // The reset no longer throws now that the erase has ended.
    chip.reset();
}

// Aborting from erase mode sends the ordinary unlocked reset and returns the chip to read mode.
TEST(ws_rom_chip, abort_erase_resets_whatever_the_mode) {
    recording_device d;
    ws_rom_chip chip(&d);
    chip.erase_chip();
    d.writes.clear();
    chip.abort_erase();
    EXPECT_EQ(d.writes, seq({unlock, {{0xAAA, 0xF0}}}));
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_READ);
}

TEST(ws_rom_chip, select_slot_follows_the_programmers_answer) {
    recording_device d;
    ws_rom_chip chip(&d);
    // The NiceMock's supports_switch_slot returns false by default, so select_slot must refuse
    // without calling switch_slot.
    EXPECT_CALL(d, switch_slot(_)).Times(0);
    EXPECT_FALSE(chip.select_slot(2)); // programmer without slots
    ::testing::Mock::VerifyAndClearExpectations(&d);

    ON_CALL(d, supports_switch_slot()).WillByDefault(Return(true));
    EXPECT_CALL(d, switch_slot(2)).WillOnce(Return(true));
    EXPECT_CALL(d, switch_slot(3)).WillOnce(Return(false));
    chip.enter_autoselect();
    EXPECT_TRUE(chip.select_slot(2));
    // Switching a slot from autoselect resets the chip first; a refused switch keeps the slot that
    // was selected before.
    EXPECT_EQ(chip.current_mode(), CHIP_MODE_READ); // reset before switching
    EXPECT_EQ(chip.selected_slot(), 2u);
    EXPECT_FALSE(chip.select_slot(3));
    EXPECT_EQ(chip.selected_slot(), 2u);
}

// Bulk reads and programs go to the device for memory 0 when supported, the device's own progress
// reaches the caller, a thrown error marks the task failed with its last progress, and an already
// cancelled controller stops the read before any device call.
TEST(ws_rom_chip, bulk_transfers_forward_progress_and_report_failures) {
    recording_device d;
    ON_CALL(d, supports_read_bytes()).WillByDefault(Return(true));
    ON_CALL(d, supports_program_bytes()).WillByDefault(Return(true));
    ws_rom_chip chip(&d);
    unsigned char buffer[100] = {};

    // The device reports its own progress; it arrives 1:1 at the caller.
    EXPECT_CALL(d, read_bytes(0, 0x400, buffer, 100, _))
        .WillOnce(Invoke(
            [](unsigned int, unsigned int, unsigned char*, unsigned int n, task_controller* c) {
                c->on_task_start(static_cast<int>(n));
                c->on_task_update(TASK_RUNNING, 64);
                c->on_task_update(TASK_RUNNING, 36);
                c->on_task_end(TASK_COMPLETED, static_cast<int>(n));
                return n;
            }));
    task_controller progress;
    EXPECT_EQ(chip.read_bytes(0x400, buffer, 100, &progress), 100u);
    EXPECT_EQ(progress.get_task_status(), TASK_COMPLETED);
    EXPECT_EQ(progress.get_task_expected_work(), 100);
    EXPECT_EQ(progress.get_task_work_progress(), 100);

    EXPECT_CALL(d, program_bytes(0, 8, buffer, 50, false, _))
        .WillOnce(Invoke([](unsigned int, unsigned int, const unsigned char*, unsigned int, bool,
                            task_controller* c) -> unsigned int {
            c->on_task_start(50);
            c->on_task_update(TASK_RUNNING, 32);
            throw std::runtime_error("Unexpected reply from device");
        }));
    task_controller failing;
    EXPECT_THROW(chip.program_bytes(8, buffer, 50, &failing), std::runtime_error);
    EXPECT_EQ(failing.get_task_status(), TASK_FAILED);
    // The failed task keeps the 32 reported before the throw.
    EXPECT_EQ(failing.get_task_work_progress(), 32);

    task_controller cancelled;
    cancelled.cancel_task();
    EXPECT_CALL(d, read_bytes(_, _, _, _, _)).Times(0);
    // The cancelled controller makes read_bytes return 0 with no device call, as Times(0) checks.
    EXPECT_EQ(chip.read_bytes(0, buffer, 100, &cancelled), 0u);
    EXPECT_EQ(cancelled.get_task_status(), TASK_CANCELLED);
}

// Without bulk support, reads go through read_word one address at a time, and each byte is
// programmed with its own full unlock and 0xA0 command rather than bypass.
TEST(ws_rom_chip, without_bulk_support_moves_one_byte_at_a_time) {
    recording_device d;
    d.read_values = {1, 2, 3};
    ws_rom_chip chip(&d);
    unsigned char buffer[3] = {};
    task_controller progress;
    EXPECT_EQ(chip.read_bytes(0x10, buffer, 3, &progress), 3u);
    EXPECT_EQ(d.reads, (std::vector<unsigned int>{0x10, 0x11, 0x12}));
    EXPECT_EQ(buffer[2], 3);
    EXPECT_EQ(progress.get_task_work_progress(), 3);

    const unsigned char data[2] = {0xAB, 0xCD};
    EXPECT_EQ(chip.program_bytes(0x40, data, 2, nullptr), 2u);
    EXPECT_EQ(d.writes,
              seq({unlock, {{0xAAA, 0xA0}, {0x40, 0xAB}}, unlock, {{0xAAA, 0xA0}, {0x41, 0xCD}}}));

    task_controller empty;
    // Zero bytes leave nothing to read, yet the task still ends COMPLETED.
    EXPECT_EQ(chip.read_bytes(0, buffer, 0, &empty), 0u);
    EXPECT_EQ(empty.get_task_status(), TASK_COMPLETED);
}

// The SRAM uses memory select 1 for single reads, writes and bulk reads, and its writes are plain
// address and data pairs with no unlock or command cycles.
TEST(ws_sram_chip, addresses_memory_select_1) {
    recording_device d;
    d.read_values = {0x42};
    ws_sram_chip sram(&d);
    // With no action given, the call falls through to the recording default and returns the queued
    // 0x42.
    EXPECT_CALL(d, read_word(1, 0x10));
    sram.read(0x10);
    const unsigned char data[3] = {7, 8, 9};
    task_controller progress;
    EXPECT_EQ(sram.program_bytes(0x100, data, 3, &progress), 3u);
    EXPECT_EQ(d.writes, (std::vector<bus_write>{{0x100, 7}, {0x101, 8}, {0x102, 9}}));
    EXPECT_EQ(d.write_chips, (std::vector<unsigned int>{1, 1, 1}));
    EXPECT_EQ(progress.get_task_work_progress(), 3);

    ON_CALL(d, supports_read_bytes()).WillByDefault(Return(true));
    unsigned char buffer[5];
    // With bulk support on, the read passes chip 1 and the null controller straight to the device.
    EXPECT_CALL(d, read_bytes(1, 0x20, buffer, 5, nullptr)).WillOnce(Return(5u));
    EXPECT_EQ(sram.read_bytes(0x20, buffer, 5, nullptr), 5u);
}
