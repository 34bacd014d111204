/*
 * Drives ngp_cartridge's identification against a mocked programmer that answers from two
 * fake_chip records. Chip 0 is read as a 2 MiB part with a readable 64-byte header, and chip 1 as
 * absent. The tests check the block layout each device id yields, slot sizes, protection, the type
 * and bypass taken from chip 0's factory code, the header fields, and the checks that run before
 * init or before the device is opened.
 */
#include "cartridges/ngp_cartridge.h"

#include "cartridges/cartridge_descriptor.h"
#include "support/error_of.h"
#include "support/mock_tandro_device.h"

#include <array>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

// Autoselect answers and array bytes for one chip. The defaults 0x98/0x2F give the 2 MiB, 35-block
// layout, and factory code 0x85 gives a Pellix with bypass. protected_bases lists block base
// addresses whose protection word reads 1. header holds the first 64 array bytes.
struct fake_chip {
    unsigned int manufacturer = 0x98;
    unsigned int device_id = 0x2F;
    unsigned int factory_prot = 0x85;
    std::vector<unsigned int> protected_bases;
    std::array<unsigned char, 64> header{};
};

// The programmer as the cartridge sees it while it identifies the chips:
// autoselect codes through read_word, array bytes through read_bytes.
class ngp_cartridge_layout_test : public ::testing::Test {
protected:
    // Chip 1 is set to 0x90/0x90, a pair the cartridge treats as no chip, so by default there is
    // one chip and one slot.
    void SetUp() override {
        chips[1].manufacturer = 0x90;
        chips[1].device_id = 0x90;
        ON_CALL(device, supports_read_bytes()).WillByDefault(Return(true));
        ON_CALL(device, supports_program_bytes()).WillByDefault(Return(true));
        // Address 0 gives the manufacturer, 1 the device id and 3 the factory code. A block's base
        // ORed with 2 reads 1 when that block is protected, so base 0xF8000 answers at 0xF8002.
        // Every other address reads 0.
        ON_CALL(device, read_word(_, _)).WillByDefault([this](unsigned int c, unsigned int a) {
            const fake_chip& chip = chips[c];
            if (a == 0)
                return chip.manufacturer;
            if (a == 1)
                return chip.device_id;
            if (a == 3)
                return chip.factory_prot;
            for (unsigned int base : chip.protected_bases)
                if (a == (base | 2))
                    return 1u;
            return 0u;
        });
        // Addresses below 64 come from the header and later ones read 0xFF, like erased flash. The
        // full count n is always reported as read.
        ON_CALL(device, read_bytes(_, _, _, _, _))
            .WillByDefault([this](unsigned int c, unsigned int a, unsigned char* out,
                                  unsigned int n, task_controller*) {
                for (unsigned int i = 0; i < n; ++i)
                    out[i] = a + i < 64 ? chips[c].header[a + i] : 0xFF;
                return n;
            });
    }

    // Indexed by the chip number the cartridge passes to the mock.
    std::array<fake_chip, 2> chips;
    NiceMock<mock_tandro_device> device;
};

} // namespace

// Each known id gives blocks that run on from address 0 with no gap. All blocks are 64 KiB except
// the top 64 KiB, which is split into 32, 8, 8 and 16 KiB. For 0xAB, top is 0x70000 and blocks 7
// to 10 start at 0x70000, 0x78000, 0x7A000 and 0x7C000.
TEST_F(ngp_cartridge_layout_test, block_layouts_follow_the_device_id) {
    struct known {
        unsigned int id;
        unsigned int size;
        unsigned int blocks;
    };
    for (known k :
         {known{0xAB, 0x80000, 11}, known{0x2C, 0x100000, 19}, known{0x2F, 0x200000, 35}}) {
        chips[0].device_id = k.id;
        ngp_cartridge cart(&device);
        cart.init();
        const auto* chip = cart.descriptor()->chips[0];
        ASSERT_NE(chip, nullptr);
        EXPECT_EQ(chip->num_bytes, k.size);
        ASSERT_EQ(chip->num_blocks, k.blocks);
        unsigned int next = 0;
        for (unsigned int b = 0; b < chip->num_blocks; ++b) {
            EXPECT_EQ(chip->blocks[b]->block_num, b);
            EXPECT_EQ(chip->blocks[b]->base_address, next) << b;
            next += chip->blocks[b]->num_bytes;
        }
        EXPECT_EQ(next, k.size);
        const unsigned int top = k.size - 0x10000;
        // The bound b + 4 < blocks stops before the four small blocks at the top.
        for (unsigned int b = 0; b + 4 < k.blocks; ++b)
            EXPECT_EQ(chip->blocks[b]->num_bytes, 0x10000u);
        EXPECT_EQ(chip->blocks[k.blocks - 4]->base_address, top);
        EXPECT_EQ(chip->blocks[k.blocks - 4]->num_bytes, 0x8000u);
        EXPECT_EQ(chip->blocks[k.blocks - 3]->base_address, top + 0x8000);
        EXPECT_EQ(chip->blocks[k.blocks - 3]->num_bytes, 0x2000u);
        EXPECT_EQ(chip->blocks[k.blocks - 2]->base_address, top + 0xA000);
        EXPECT_EQ(chip->blocks[k.blocks - 2]->num_bytes, 0x2000u);
        EXPECT_EQ(chip->blocks[k.blocks - 1]->base_address, top + 0xC000);
        EXPECT_EQ(chip->blocks[k.blocks - 1]->num_bytes, 0x4000u);
    }
}

// For id 0x2C (19 blocks), blocks 0 to 14 cover 0xF0000 bytes, block 15 starts at 0xF0000 and
// block 16 at 0xF8000. The two protected bases are therefore blocks 0 and 16. Slot -1 means the
// whole cartridge, which here is the single chip.
TEST_F(ngp_cartridge_layout_test, one_chip_cartridge_has_one_slot_of_the_whole_size) {
    chips[0].device_id = 0x2C;
    chips[0].protected_bases = {0x0, 0xF8000};
    EXPECT_CALL(device, init());
    // The device must be closed at least once while init identifies the chips.
    EXPECT_CALL(device, close()).Times(::testing::AtLeast(1));
    ngp_cartridge cart(&device);
    cart.init();
    EXPECT_EQ(cart.system(), SYSTEM_NEO_GEO_POCKET);
    EXPECT_EQ(cart.num_slots(), 1u);
    EXPECT_EQ(cart.slot_size(-1), 0x100000u);
    EXPECT_EQ(cart.slot_size(0), 0x100000u);
    const auto* d = cart.descriptor();
    EXPECT_EQ(d->system, SYSTEM_NEO_GEO_POCKET);
    EXPECT_EQ(d->num_bytes, 0x100000u);
    EXPECT_EQ(d->chips[0]->manufacturer_id, 0x98u);
    EXPECT_EQ(d->chips[0]->device_id, 0x2Cu);
    EXPECT_TRUE(d->chips[0]->blocks[0]->is_protected);
    EXPECT_FALSE(d->chips[0]->blocks[1]->is_protected);
    EXPECT_TRUE(d->chips[0]->blocks[16]->is_protected);
    EXPECT_EQ(error_of([&] { cart.slot_size(-2); }), "INVALID SLOT");
    EXPECT_EQ(error_of([&] { cart.slot_size(1); }), "INVALID SLOT");
}

// Chip 1 responds with an unknown id. It still counts as a slot, but it gets no blocks and a size
// of 0, so the whole-cartridge size is chip 0's 2 MiB alone.
TEST_F(ngp_cartridge_layout_test, two_chips_and_an_unknown_device_id) {
    chips[1] = fake_chip{};
    chips[1].device_id = 0x77;
    ngp_cartridge cart(&device);
    cart.init();
    EXPECT_EQ(cart.num_slots(), 2u);
    EXPECT_EQ(cart.slot_size(1), 0u);
    EXPECT_EQ(cart.descriptor()->chips[1]->num_blocks, 0u);
    EXPECT_EQ(cart.descriptor()->chips[1]->chip_num, 1u);
    EXPECT_EQ(cart.slot_size(-1), 0x200000u);
}

// Factory code 0x85 gives Pellix with bypass, 0x83 gives official with bypass, and 0x03 gives
// official without bypass. The bypass is checked as the fifth argument of the single program_bytes
// call that writes the 5-byte image.
TEST_F(ngp_cartridge_layout_test, type_and_bypass_come_from_chip_0_factory_code) {
    struct expectation {
        unsigned int code;
        cartridge_type type;
        bool bypass;
    };
    for (auto e :
         {expectation{0x85, CARTRIDGE_PELLIX, true}, expectation{0x83, CARTRIDGE_OFFICIAL, true},
          expectation{0x03, CARTRIDGE_OFFICIAL, false}}) {
        chips[0].factory_prot = e.code;
        ngp_cartridge cart(&device);
        cart.init();
        EXPECT_EQ(cart.type(), e.type) << e.code;
        // The bypass flag reaches the programmer's bulk program.
        bool programmed = false;
        EXPECT_CALL(device, program_bytes(0, 0u, _, 5u, e.bypass, _))
            .WillOnce([&programmed](unsigned int, unsigned int, const unsigned char*, unsigned int,
                                    bool, task_controller*) {
                programmed = true;
                return 5u;
            });
        std::stringstream image(std::string(5, 'x'));
        // The erase of block 0 is polled at address 0: let it read erased.
        // Afterwards address 0 answers the manufacturer id again, for the
        // check that the chip is still there.
        ON_CALL(device, read_word(0, 0u))
            .WillByDefault([this, &programmed](unsigned int, unsigned int) {
                return programmed ? chips[0].manufacturer : 0xFFu;
            });
        cart.restore_cartridge_game_data(image, 0, nullptr);
        ::testing::Mock::VerifyAndClearExpectations(&device);
        // VerifyAndClearExpectations leaves ON_CALL defaults in place. Calling SetUp adds the
        // general handlers again, and being newer they take precedence over this round's address-0
        // override.
        SetUp();
    }
}

// Chip 1 is reset to a responding chip so that slot 1 exists. Chip 0's header holds a 28-byte
// notice. At 0x1C, bytes 10 00 20 00 give startup address 0x200010, low byte first, and 34 12 give
// game id 0x1234. Next come version 0x05, system 0x10, and the name at 0x24.
TEST_F(ngp_cartridge_layout_test, headers_and_names_are_read_from_each_slot) {
    chips[1] = fake_chip{};
    const char notice[] = "NOTICE TEXT OF 28 CHARACTERS";
    std::memcpy(chips[0].header.data(), notice, 28);
    const unsigned char fields[] = {0x10, 0x00, 0x20, 0x00, 0x34, 0x12, 0x05, 0x10};
    std::memcpy(chips[0].header.data() + 0x1C, fields, sizeof fields);
    std::memcpy(chips[0].header.data() + 0x24, "ABC", 3);
    std::memcpy(chips[1].header.data() + 0x24, "TWELVE CHARS", 12);
    // This byte sits just past the 12-byte name field, so chip 1's name must stop at 12
    // characters.
    chips[1].header[0x30] = 'X';

    ngp_cartridge cart(&device);
    cart.init();
    const ngp_cartridge::game_metadata* m = cart.get_game_metadata(0);
    EXPECT_STREQ(m->notice, notice);
    EXPECT_EQ(m->startup_address, 0x200010u);
    EXPECT_EQ(m->game_id, 0x1234u);
    EXPECT_EQ(m->game_version, 0x05u);
    EXPECT_EQ(m->compatible_system, 0x10u);
    EXPECT_STREQ(m->game_name, "ABC");
    EXPECT_STREQ(cart.get_game_metadata(1)->game_name, "TWELVE CHARS");
    // Only slots 0 and 1 exist. get_game_metadata reports the bad slot as "INVALID SLOT", while
    // fetch_game_name throws invalid_argument, including for -1.
    EXPECT_EQ(error_of([&] { cart.get_game_metadata(2); }), "INVALID SLOT");

    EXPECT_EQ(cart.fetch_game_name(0), "ABC");
    EXPECT_EQ(cart.fetch_game_name(1), "TWELVE CHARS");
    EXPECT_THROW(cart.fetch_game_name(2), std::invalid_argument);
    EXPECT_THROW(cart.fetch_game_name(-1), std::invalid_argument);
}

// Reads a 64-byte pattern of letters and writes it back. Only bytes 0 to 47 are rewritten, and the
// 0xEE fill stays from 48 on. Bytes 28 to 31 are C, D, E and F, which is where 0x46454443 comes
// from.
TEST(ngp_game_metadata, packs_back_into_the_first_48_bytes_only) {
    unsigned char header[64];
    for (unsigned int i = 0; i < 64; ++i)
        header[i] = static_cast<unsigned char>(0x41 + i % 26);
    ngp_cartridge::game_metadata m;
    m.read_from_data_array(header);
    EXPECT_EQ(std::string(m.notice), std::string(reinterpret_cast<char*>(header), 28));
    EXPECT_EQ(m.startup_address, 0x46454443u); // bytes 0x1C..0x1F, low byte first
    unsigned char out[64];
    std::memset(out, 0xEE, sizeof out);
    m.write_to_data_array(out);
    EXPECT_EQ(std::memcmp(out, header, 48), 0);
    for (unsigned int i = 48; i < 64; ++i)
        EXPECT_EQ(out[i], 0xEE);
}

// Before init there is no descriptor and only system() answers. Every other query or transfer
// throws the same error.
TEST_F(ngp_cartridge_layout_test, everything_but_system_and_descriptor_needs_init) {
    ngp_cartridge cart(&device);
    EXPECT_EQ(cart.descriptor(), nullptr);
    EXPECT_EQ(cart.system(), SYSTEM_NEO_GEO_POCKET);
    const std::string text = "Cartridge not initialized";
    std::stringstream s;
    EXPECT_EQ(error_of([&] { cart.type(); }), text);
    EXPECT_EQ(error_of([&] { cart.num_slots(); }), text);
    EXPECT_EQ(error_of([&] { cart.slot_size(0); }), text);
    EXPECT_EQ(error_of([&] { cart.get_game_metadata(0); }), text);
    EXPECT_EQ(error_of([&] { cart.fetch_game_name(0); }), text);
    EXPECT_EQ(error_of([&] { cart.backup_cartridge_game_data(s, 0, nullptr); }), text);
    EXPECT_EQ(error_of([&] { cart.compare_cartridge_save_data(s, 0, nullptr); }), text);
}

// open must never be called. Bad slots, std::cin and an unreadable stream are all refused before
// the programmer is touched. The default-constructed ifstream is not open, so it reads as
// unreadable.
TEST_F(ngp_cartridge_layout_test, transfers_refuse_bad_slots_and_standard_input_before_opening) {
    ngp_cartridge cart(&device);
    cart.init();
    EXPECT_CALL(device, open()).Times(0);
    std::stringstream out;
    std::ifstream in;
    EXPECT_EQ(error_of([&] { cart.backup_cartridge_game_data(out, 1, nullptr); }), "INVALID SLOT");
    EXPECT_EQ(error_of([&] { cart.backup_cartridge_save_data(out, -2, nullptr); }), "INVALID SLOT");
    std::stringstream image("abc");
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(image, 1, nullptr); }),
              "INVALID SLOT");
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_save_data(std::cin, 0, nullptr); }),
              "Standard input cannot be used in cartridge operations");
    EXPECT_THROW(cart.compare_cartridge_game_data(std::cin, 0, nullptr), std::invalid_argument);
    EXPECT_THROW(cart.restore_cartridge_game_data(std::cin, 0, nullptr), std::invalid_argument);
    EXPECT_THROW(cart.compare_cartridge_save_data(std::cin, 0, nullptr), std::invalid_argument);
    // A file that cannot be read is refused before anything is erased.
    EXPECT_EQ(error_of([&] { cart.restore_cartridge_game_data(in, 0, nullptr); }),
              "Unable to read the file");
}

// With chip 0 absent, init stops before reading any word of chip 1. It closes the device and
// leaves the cartridge uninitialised.
TEST_F(ngp_cartridge_layout_test, a_cartridge_without_chips_is_refused_without_touching_chip_1) {
    chips[0].manufacturer = 0x90;
    chips[0].device_id = 0x90;
    EXPECT_CALL(device, read_word(_, _)).Times(::testing::AnyNumber());
    EXPECT_CALL(device, read_word(1, _)).Times(0);
    EXPECT_CALL(device, close()).Times(::testing::AtLeast(1));
    ngp_cartridge cart(&device);
    EXPECT_EQ(error_of([&] { cart.init(); }), "No cartridge found");
    EXPECT_EQ(error_of([&] { cart.num_slots(); }), "Cartridge not initialized");
}

// test_for_cartridge opens and closes the device once per call. A 0x90 in either the manufacturer
// or the device id counts as no cartridge.
TEST_F(ngp_cartridge_layout_test, probe_answers_whether_chip_0_responds) {
    for (auto [manufacturer, device_id, present] :
         std::vector<std::tuple<unsigned int, unsigned int, bool>>{
             {0x98, 0x2F, true}, {0x90, 0x2F, false}, {0x98, 0x90, false}}) {
        chips[0].manufacturer = manufacturer;
        chips[0].device_id = device_id;
        EXPECT_CALL(device, open());
        EXPECT_CALL(device, close());
        EXPECT_EQ(ngp_cartridge::test_for_cartridge(&device), present);
        ::testing::Mock::VerifyAndClearExpectations(&device);
    }
}
