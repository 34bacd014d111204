/*
 * Declares a Google Mock double of tandro_device in which every overridden method is a
 * MOCK_METHOD, so a driver test scripts answers with ON_CALL or EXPECT_CALL and checks which calls
 * arrive, with which arguments and in what order. The mock keeps no state of its own. Nothing a
 * test calls on it changes what a later query returns unless the test scripts that link itself.
 * Besides the defaults set in the constructor, each method answers with gmock's built-in default.
 */
#pragma once

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"
#include "tasks/task_controller.h"

#include <gmock/gmock.h>

// A programmer double for driver tests that must see each bus call. The
// capability queries default to false, like the base class; tests switch on
// what they need with ON_CALL(...).WillByDefault(Return(true)).
class mock_tandro_device : public tandro_device {
public:
    // Installs the defaults for system, timeout and firmware_version; every other method returns
    // false, 0, null or an empty string until a test sets an action.
    mock_tandro_device();
    ~mock_tandro_device() override;

    MOCK_METHOD(void, init, (), (override));
    MOCK_METHOD(bool, is_open, (), (const, override));
    MOCK_METHOD(unsigned int, timeout, (), (const, override));
    MOCK_METHOD(std::string, firmware_version, (), (override));
    MOCK_METHOD(bool, is_integrated_with_cartridge, (), (const, override));
    // With no state behind it, calling this leaves timeout() answering 2000, so a test that needs
    // the change to show must also script timeout().
    MOCK_METHOD(void, set_timeout, (unsigned int), (override));
    MOCK_METHOD(void, open, (), (override));
    MOCK_METHOD(void, close, (), (override));
    MOCK_METHOD(unsigned int, read_word, (unsigned int, unsigned int), (override));
    MOCK_METHOD(void, write_word, (unsigned int, unsigned int, unsigned int), (override));
    MOCK_METHOD(bool, test_for_cartridge, (), (override));
    // With no action, this returns a null pointer, so code under test that builds a cartridge
    // needs an explicit Return.
    MOCK_METHOD(cartridge*, build_cartridge, (), (override));
    MOCK_METHOD(system_type, system, (), (const, override));
    MOCK_METHOD(bool, supports_read_bytes, (), (const, override));
    MOCK_METHOD(bool, supports_program_bytes, (), (const, override));
    MOCK_METHOD(bool, supports_erase_chip, (), (const, override));
    MOCK_METHOD(bool, supports_erase_chip_block, (), (const, override));
    MOCK_METHOD(bool, supports_read_manufacturer_id, (), (const, override));
    MOCK_METHOD(bool, supports_read_device_id, (), (const, override));
    MOCK_METHOD(bool, supports_read_block_protection, (), (const, override));
    MOCK_METHOD(bool, supports_read_num_slots, (), (const, override));
    MOCK_METHOD(bool, supports_read_slot_size, (), (const, override));
    MOCK_METHOD(bool, supports_switch_slot, (), (const, override));
    // With no action, this returns 0 and leaves the buffer untouched, so a test that needs data
    // supplies an action such as SetArrayArgument.
    MOCK_METHOD(unsigned int, read_bytes,
                (unsigned int, unsigned int, unsigned char*, unsigned int, task_controller*),
                (override));
    MOCK_METHOD(unsigned int, program_bytes,
                (unsigned int, unsigned int, const unsigned char*, unsigned int, bool,
                 task_controller*),
                (override));
    MOCK_METHOD(void, erase_chip, (unsigned int), (override));
    MOCK_METHOD(void, erase_chip_block, (unsigned int, unsigned int), (override));
    MOCK_METHOD(unsigned int, read_manufacturer_id, (unsigned int), (override));
    MOCK_METHOD(unsigned int, read_device_id, (unsigned int), (override));
    MOCK_METHOD(bool, read_block_protection, (unsigned int, unsigned int), (override));
    MOCK_METHOD(unsigned int, read_num_slots, (), (override));
    MOCK_METHOD(unsigned int, read_slot_size, (unsigned int), (override));
    MOCK_METHOD(bool, switch_slot, (unsigned int), (override));
};
