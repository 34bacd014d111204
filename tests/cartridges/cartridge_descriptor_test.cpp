/*
 * Checks cartridge_descriptor and its nested chip_descriptor. A count of zero leaves the pointer
 * array null, and a nonzero count gives an array of null entries. Copying builds new chip and
 * block objects with the same field values and keeps null entries null, so later changes to the
 * source do not reach the copy.
 */
#include "cartridges/cartridge_descriptor.h"

#include <gtest/gtest.h>

using chip_descriptor = cartridge_descriptor::chip_descriptor;
using block_descriptor = chip_descriptor::block_descriptor;

TEST(cartridge_descriptor, empty_counts_make_no_arrays) {
    cartridge_descriptor none(0);
    EXPECT_EQ(none.num_chips, 0u);
    EXPECT_EQ(none.chips, nullptr);
    chip_descriptor no_blocks(0);
    EXPECT_EQ(no_blocks.blocks, nullptr);
    // A copy of a descriptor with no chips also gets a null array, not an empty allocation.
    cartridge_descriptor copy(none);
    EXPECT_EQ(copy.chips, nullptr);
}

TEST(cartridge_descriptor, new_entries_are_null) {
    cartridge_descriptor d(3);
    for (unsigned int i = 0; i < 3; ++i)
        EXPECT_EQ(d.chips[i], nullptr);
    chip_descriptor c(4);
    for (unsigned int i = 0; i < 4; ++i)
        EXPECT_EQ(c.blocks[i], nullptr);
}

TEST(cartridge_descriptor, copies_are_deep_and_keep_null_entries) {
    cartridge_descriptor d(2);
    d.system = SYSTEM_NEO_GEO_POCKET;
    d.type = CARTRIDGE_PELLIX;
    d.num_bytes = 0x80000;
    // Chip slot 1 and block slot 1 stay null on purpose, so the copy must skip them rather than
    // follow them.
    auto* chip = new chip_descriptor(3);
    d.chips[0] = chip;
    chip->chip_num = 0;
    chip->manufacturer_id = 0x98;
    chip->device_id = 0xAB;
    chip->num_bytes = 0x80000;
    chip->blocks[0] = new block_descriptor();
    chip->blocks[0]->block_num = 0;
    chip->blocks[0]->num_bytes = 0x10000;
    chip->blocks[2] = new block_descriptor();
    chip->blocks[2]->block_num = 2;
    chip->blocks[2]->base_address = 0x20000;
    chip->blocks[2]->num_bytes = 0x8000;
    chip->blocks[2]->is_protected = true;

    const cartridge_descriptor copy(d);
    EXPECT_EQ(copy.system, SYSTEM_NEO_GEO_POCKET);
    EXPECT_EQ(copy.type, CARTRIDGE_PELLIX);
    EXPECT_EQ(copy.num_bytes, 0x80000u);
    ASSERT_EQ(copy.num_chips, 2u);
    EXPECT_EQ(copy.chips[1], nullptr);
    const chip_descriptor* c = copy.chips[0];
    ASSERT_NE(c, nullptr);
    // A different address shows the chip was allocated anew, not shared with the source.
    EXPECT_NE(c, chip);
    EXPECT_EQ(c->manufacturer_id, 0x98u);
    EXPECT_EQ(c->device_id, 0xABu);
    EXPECT_EQ(c->num_bytes, 0x80000u);
    ASSERT_EQ(c->num_blocks, 3u);
    EXPECT_EQ(c->blocks[1], nullptr);
    EXPECT_NE(c->blocks[2], chip->blocks[2]);
    EXPECT_EQ(c->blocks[2]->block_num, 2u);
    EXPECT_EQ(c->blocks[2]->base_address, 0x20000u);
    EXPECT_EQ(c->blocks[2]->num_bytes, 0x8000u);
    EXPECT_TRUE(c->blocks[2]->is_protected);

    // The copy lives on after the original is changed.
    chip->blocks[2]->num_bytes = 1;
    EXPECT_EQ(c->blocks[2]->num_bytes, 0x8000u);
}
