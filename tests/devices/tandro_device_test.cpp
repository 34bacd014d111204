/*
 * Checks the defaults tandro_device gives a subclass that overrides only the required members: the
 * system is SYSTEM_UNKNOWN, every supports_ query returns false, and each optional operation
 * throws std::runtime_error with "ERROR: NOT SUPPORTED".
 */
#include "devices/tandro_device.h"

#include "support/mock_tandro_device.h"

#include <functional>
#include <gtest/gtest.h>

namespace {

// Only the mandatory core; every optional operation keeps the base behaviour.
class core_only_device : public tandro_device {
public:
    // Each override is a fixed stub, so any behaviour the tests observe comes from the base class.
    void init() override {}
    bool is_open() const override { return false; }
    unsigned int timeout() const override { return 0; }
    std::string firmware_version() override { return "0.0"; }
    bool is_integrated_with_cartridge() const override { return true; }
    void set_timeout(unsigned int) override {}
    void open() override {}
    void close() override {}
    unsigned int read_word(unsigned int, unsigned int) override { return 0; }
    void write_word(unsigned int, unsigned int, unsigned int) override {}
    bool test_for_cartridge() override { return true; }
    cartridge* build_cartridge() override { return nullptr; }
};

} // namespace

TEST(tandro_device, base_reports_unknown_system_and_no_capabilities) {
    core_only_device d;
    EXPECT_EQ(d.system(), SYSTEM_UNKNOWN);
    EXPECT_FALSE(d.supports_read_bytes() || d.supports_program_bytes() || d.supports_erase_chip() ||
                 d.supports_erase_chip_block() || d.supports_read_manufacturer_id() ||
                 d.supports_read_device_id() || d.supports_read_block_protection() ||
                 d.supports_read_num_slots() || d.supports_read_slot_size() ||
                 d.supports_switch_slot());
}

TEST(tandro_device, unsupported_operations_throw_not_supported) {
    core_only_device d;
    // The 4-byte buffer matches the length of 4 passed to read_bytes and program_bytes; the
    // progress controller is null.
    unsigned char buffer[4] = {};
    const std::function<void()> calls[] = {
        [&] { d.read_bytes(0, 0, buffer, 4, nullptr); },
        [&] { d.program_bytes(0, 0, buffer, 4, false, nullptr); },
        [&] { d.erase_chip(0); },
        [&] { d.erase_chip_block(0, 0); },
        [&] { d.read_manufacturer_id(0); },
        [&] { d.read_device_id(0); },
        [&] { d.read_block_protection(0, 0); },
        [&] { d.read_num_slots(); },
        [&] { d.read_slot_size(0); },
        [&] { d.switch_slot(0); },
    };
    // Each call must throw. If it returns, ADD_FAILURE records it and the loop goes on. An
    // exception not derived from runtime_error is not caught here and fails the test.
    for (const auto& call : calls) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "ERROR: NOT SUPPORTED");
        }
    }
}
