#include "sim/sim_sram.h"

#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

TEST(sim_sram, stores_bytes_sparsely_and_wraps_at_its_size) {
    sim_sram sram(0x80000);
    EXPECT_EQ(sram.read(0x7FFFF), 0xFF);
    EXPECT_EQ(sram.allocated_bytes(), 0u);

    // A run across a page boundary and the end of the memory.
    std::vector<unsigned char> data(0x20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(0xA0 + i);
    sram.write_run(0x7FFF0, data.data(), 0x20);
    EXPECT_EQ(sram.read(0x7FFF0), 0xA0);
    EXPECT_EQ(sram.read(0x0000F), 0xBF);
    EXPECT_EQ(sram.read(0x80000), 0xB0); // address 0
    std::vector<unsigned char> back(0x20);
    sram.read_run(0x7FFF0, back.data(), 0x20);
    EXPECT_EQ(back, data);
    // Unlike flash, a write replaces every bit.
    sram.write(0x10, 0x00);
    sram.write(0x10, 0xF5);
    EXPECT_EQ(sram.peek(0x10), 0xF5);
    EXPECT_EQ(sram.allocated_bytes(), 2u * 0x10000u);

    sim_sram zeroed(0x8000, 0x00);
    EXPECT_EQ(zeroed.read(0x1234), 0x00);
    EXPECT_THROW(sim_sram(0), std::invalid_argument);
}
