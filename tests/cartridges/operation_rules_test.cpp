/*
 * Checks the rules that decide which cartridge operations are offered for each system and
 * cartridge type, and how a Neo Geo Pocket ROM file's size is judged against a slot and the whole
 * cartridge. The first test walks a table of six operations per system and type pair. It requires
 * is_operation_offered and operation_refusal to agree: a refusal text is empty exactly when the
 * operation is offered. The second test builds a cartridge from an emulated programmer with two 2
 * MiB slots and checks check_ngp_flash_fit at the sizes on either side of each limit.
 */
#include "cartridges/operation_rules.h"

#include "cartridges/cartridge_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(operation_rules, operations_offered_by_system_and_type) {
    // A type value cast from 3, for which the table expects nothing to be offered on the Neo Geo
    // Pocket.
    const cartridge_type other = static_cast<cartridge_type>(3);
    // Backup, flash, verify game; backup, restore, verify save.
    struct {
        system_type system;
        cartridge_type type;
        bool offered[6];
    } cases[] = {
        {SYSTEM_NEO_GEO_POCKET, CARTRIDGE_OFFICIAL, {true, false, true, true, true, true}},
        {SYSTEM_NEO_GEO_POCKET, CARTRIDGE_PELLIX, {true, true, true, false, true, true}},
        {SYSTEM_NEO_GEO_POCKET, other, {false, false, false, false, false, false}},
        {SYSTEM_WONDERSWAN, CARTRIDGE_OFFICIAL, {true, true, true, true, true, true}},
        {SYSTEM_WONDERSWAN, CARTRIDGE_PELLIX, {true, true, true, true, true, true}},
        {SYSTEM_UNKNOWN, CARTRIDGE_PELLIX, {false, false, false, false, false, false}},
    };
    for (const auto& c : cases) {
        for (int op = 0; op < 6; ++op) {
            SCOPED_TRACE(std::to_string(c.system) + "/" + std::to_string(c.type) + "/" +
                         std::to_string(op));
            // The loop index becomes the operation, so the six columns of offered must follow the
            // enum's order 0 to 5, as the comment above the table lists them.
            const auto operation = static_cast<cartridge_operation>(op);
            EXPECT_EQ(is_operation_offered(c.system, c.type, operation), c.offered[op]);
            EXPECT_EQ(operation_refusal(c.system, c.type, operation).empty(), c.offered[op]);
        }
    }
    EXPECT_EQ(operation_refusal(SYSTEM_NEO_GEO_POCKET, CARTRIDGE_OFFICIAL, OPERATION_FLASH_GAME),
              "Unable to flash data to cartridge.\n\nBecause of the cartridge type, this software "
              "is unable to overwrite the data stored on this cartridge.");
    EXPECT_EQ(operation_refusal(SYSTEM_NEO_GEO_POCKET, CARTRIDGE_PELLIX, OPERATION_BACKUP_SAVE),
              "Unable to backup save game data.\n\nBecause of the cartridge type, this software "
              "is unable to detect where the game save data is stored.");
}

TEST(operation_rules, a_neo_geo_pocket_rom_file_is_weighed_against_its_slot_and_the_cartridge) {
    // Two slots of 2 MiB.
    auto device = std::make_unique<ngp_tandro_device>(sim_make_ngp_pellix().release());
    device->init();
    std::unique_ptr<cartridge> cart(device->build_cartridge());
    // Slot -1 weighs the file against the whole cartridge of 4 MiB, with no slot check. Slot 0
    // with 2 * slot bytes exceeds its 2 MiB slot but still fits the cartridge, so the result is
    // LARGER_THAN_SLOT rather than TOO_LARGE_FOR_CARTRIDGE.
    const std::uint64_t slot = 0x200000;
    struct {
        int slot;
        std::uint64_t bytes;
        ngp_flash_fit fit;
    } cases[] = {
        {1, slot, NGP_FLASH_FITS},
        {1, slot - 1, NGP_FLASH_SMALLER_THAN_SLOT},
        {0, 1, NGP_FLASH_SMALLER_THAN_SLOT},
        {1, slot + 1, NGP_FLASH_LARGER_THAN_SLOT},
        {0, 2 * slot, NGP_FLASH_LARGER_THAN_SLOT},
        {0, 2 * slot + 1, NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE},
        {-1, 1000, NGP_FLASH_FITS},
        {-1, 2 * slot, NGP_FLASH_FITS},
        {-1, 2 * slot + 1, NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + ": " + std::to_string(c.bytes));
        EXPECT_EQ(check_ngp_flash_fit(*cart, c.slot, c.bytes), c.fit);
    }
}
