/*
 * Checks the byte layout of the WonderSwan programmer's 64-byte packets by building each command
 * or reply and reading it back with the parser for the other direction. The commands() and
 * replies() tables hold round_trip rows, and run() handles each row the same way. It fills a
 * packet with FILL, calls the row's builder and checks the code byte. It then checks that every
 * byte outside the row's written set still holds FILL, and finally runs the row's parser checks.
 * Separate tests pin down the address encoding, the dropping of high address bits, how reply
 * parsers treat other codes, codes shared between directions, and the 32-byte payload limit.
 */
#include "devices/ws_tandro_messages.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace wsmsg;

namespace {

using packet = std::array<unsigned char, 64>;

// Background value for every built packet: after a build, each byte outside a row's written set
// must still equal it.
const unsigned char FILL = 0xA5;

// Returns a packet with all 64 bytes set to FILL, so every build starts from the same known
// background.
packet filled() {
    packet p;
    p.fill(FILL);
    return p;
}

// Builds payload bytes start, start+7, start+14 and so on, wrapping modulo 256; for example
// pattern(3, 0x10) is {0x10, 0x17, 0x1E}. A step of 7 shares no factor with 256, so up to 256
// bytes stay distinct and a shifted copy of the payload cannot compare equal.
std::vector<unsigned char> pattern(unsigned int n, unsigned char start) {
    std::vector<unsigned char> v(n);
    for (unsigned int i = 0; i < n; ++i) {
        v[i] = static_cast<unsigned char>(start + 7 * i);
    }
    return v;
}

// Inclusive on both ends: range(32, 36) is {32, 33, 34, 35, 36}.
std::set<unsigned int> range(unsigned int first, unsigned int last) {
    std::set<unsigned int> s;
    for (unsigned int i = first; i <= last; ++i) {
        s.insert(i);
    }
    return s;
}

// Union of two index sets; the first is taken by value so nested calls can pass temporaries and
// get the combined set back.
std::set<unsigned int> with(std::set<unsigned int> a, const std::set<unsigned int>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// A 25-bit odd address: word address D5 E6 F7, bit 0 set.
const unsigned int ADDR = 0x1ABCDEF;
// Indexes that every address-carrying packet writes: 1 to 3 hold the word address high, middle and
// low bytes, and 9 holds bit 0 of the byte address.
const std::set<unsigned int> ADDRESS_BYTES = {1, 2, 3, 9};

// Reads the address with the set_addr parser instead of each packet's own parser, so every message
// checked here must share one layout for bytes 1 to 3 and 9; for ADDR that is D5 E6 F7 with bit 0
// = 1.
void expect_address(const unsigned char* p) {
    unsigned char h = 0, m = 0, l = 0, b = 0;
    get_set_addr_message(p, &h, &m, &l, &b);
    EXPECT_EQ(h, 0xD5);
    EXPECT_EQ(m, 0xE6);
    EXPECT_EQ(l, 0xF7);
    EXPECT_EQ(b, 1);
}

// One packet: built by one side's builder on a buffer full of FILL, read back
// by the other side's parser. Bytes outside `written` must keep FILL.
struct round_trip {
    // Shown through SCOPED_TRACE, so a failure names the packet type.
    std::string name;
    // Expected byte 0 after the build; for the raw 64-byte data packets, which carry no code, it
    // is the first payload byte.
    unsigned char code;
    // Indexes the builder may change; run() requires every other byte to keep FILL.
    std::set<unsigned int> written;
    std::function<void(unsigned char*)> build;
    // Parser-side assertions, run only after the code and untouched-byte checks.
    std::function<void(const unsigned char*)> check;
};

// Host-to-programmer commands, each read back by the matching programmer-side getter.
std::vector<round_trip> commands() {
    // The lambdas capture these vectors by value, so the rows stay usable after this function
    // returns; d32 starts at 0x10 and d64 at 0x40.
    const std::vector<unsigned char> d32 = pattern(32, 0x10);
    const std::vector<unsigned char> d64 = pattern(64, 0x40);
    return {
        {"getversion",
         0x00,
         {0},
         [](unsigned char* p) { build_getversion_command(p); },
         [](const unsigned char*) {}},
        {"getcartinfo",
         0x11,
         {0},
         [](unsigned char* p) { build_getcartinfo_command(p); },
         [](const unsigned char*) {}},
        {"set_cartslot",
         0x12,
         {0, 5},
         [](unsigned char* p) { build_set_cartslot_command(p, 7); },
         [](const unsigned char* p) {
             // The slot number goes to byte 5, the only byte besides the code that this builder
             // may touch.
             unsigned char slot = 0;
             get_set_cartslot_command(p, &slot);
             EXPECT_EQ(slot, 7);
         }},
        {"read8", 0x01, with(ADDRESS_BYTES, {0, 10}),
         [](unsigned char* p) { build_read8_command(p, ADDR, 0); },
         [](const unsigned char* p) {
             // The address outputs stay uninitialised because expect_address reads them again; mem
             // starts at 9, so the check fails if the parser never writes it.
             unsigned char h, m, l, b, mem = 9;
             get_read_message(p, &h, &m, &l, &b, &mem);
             expect_address(p);
             // The read8 builder's last argument becomes the memory selector in byte 10.
             EXPECT_EQ(mem, 0);
         }},
        {"read8_SRAM", 0x01, with(ADDRESS_BYTES, {0, 10}),
         [](unsigned char* p) { build_read8_SRAM_command(p, ADDR); },
         [](const unsigned char* p) {
             unsigned char h, m, l, b, mem = 9;
             get_read_message(p, &h, &m, &l, &b, &mem);
             expect_address(p);
             // read8_SRAM takes no memory argument, yet it must put 1 in byte 10.
             EXPECT_EQ(mem, 1);
         }},
        {"read16", 0x0F, with(ADDRESS_BYTES, {0, 10}),
         [](unsigned char* p) { build_read16_command(p, ADDR, 1); },
         [](const unsigned char* p) {
             // read16 has its own code, 0x0F, but the same address and memory bytes as read8, so
             // the same parser reads it.
             unsigned char h, m, l, b, mem = 9;
             get_read_message(p, &h, &m, &l, &b, &mem);
             expect_address(p);
             EXPECT_EQ(mem, 1);
         }},
        {"write8", 0x02, with(ADDRESS_BYTES, {0, 5, 10}),
         [](unsigned char* p) { build_write8_command(p, ADDR, 0x5A, 0); },
         [](const unsigned char* p) {
             // The write8 data byte goes to byte 5, and the memory selector goes to byte 10.
             unsigned char h = 0, m = 0, l = 0, b = 0, data = 0, mem = 9;
             get_write8_message(p, &h, &m, &l, &b, &data, &mem);
             // Compared as one array, so a single failure message shows all four address fields.
             EXPECT_EQ((std::array<int, 4>{h, m, l, b}), (std::array<int, 4>{0xD5, 0xE6, 0xF7, 1}));
             EXPECT_EQ(data, 0x5A);
             EXPECT_EQ(mem, 0);
         }},
        {"write8_SRAM", 0x02, with(ADDRESS_BYTES, {0, 5, 10}),
         [](unsigned char* p) { build_write8_SRAM_command(p, ADDR, 0xC3); },
         [](const unsigned char* p) {
             unsigned char h, m, l, b, data = 0, mem = 9;
             get_write8_message(p, &h, &m, &l, &b, &data, &mem);
             expect_address(p);
             EXPECT_EQ(data, 0xC3);
             EXPECT_EQ(mem, 1);
         }},
        {"write16", 0x0E, with(ADDRESS_BYTES, {0, 4, 5, 10}),
         [](unsigned char* p) { build_write16_command(p, ADDR, 0xBEEF, 1); },
         [](const unsigned char* p) {
             // The write16 parser reports no bit 0. The 16-bit data is split with the high byte in
             // byte 4 and the low byte in byte 5, so 0xBEEF gives 0xBE and 0xEF.
             unsigned char h = 0, m = 0, l = 0, dh = 0, dl = 0, mem = 9;
             get_write16_message(p, &h, &m, &l, &dh, &dl, &mem);
             EXPECT_EQ((std::array<int, 3>{h, m, l}), (std::array<int, 3>{0xD5, 0xE6, 0xF7}));
             EXPECT_EQ(dh, 0xBE);
             EXPECT_EQ(dl, 0xEF);
             EXPECT_EQ(mem, 1);
         }},
        {"read64xN", 0x04, with(ADDRESS_BYTES, {0, 6, 10}),
         [](unsigned char* p) { build_read64xN_command(p, ADDR, 200, 1); },
         [](const unsigned char* p) {
             // The read64xN count is a single byte at index 6, and the memory selector stays in
             // byte 10.
             unsigned char h, m, l, b, n = 0, mem = 9;
             get_read64xN_message(p, &h, &m, &l, &b, &n, &mem);
             expect_address(p);
             EXPECT_EQ(n, 200);
             EXPECT_EQ(mem, 1);
         }},
        {"read64", 0x04, with(ADDRESS_BYTES, {0, 6, 10}),
         [](unsigned char* p) { build_read64_command(p, ADDR, 0); },
         [](const unsigned char* p) {
             // read64 is read64xN with a count of 1 and is checked through the same parser.
             unsigned char h, m, l, b, n = 0, mem = 9;
             get_read64xN_message(p, &h, &m, &l, &b, &n, &mem);
             expect_address(p);
             EXPECT_EQ(n, 1);
             EXPECT_EQ(mem, 0);
         }},
        {"flash_write_32", 0x05, with(ADDRESS_BYTES, with({0}, range(32, 63))),
         [d32](unsigned char* p) { build_flash_write_32_command(p, ADDR, d32.data()); },
         [d32](const unsigned char* p) {
             unsigned char h, m, l, b;
             // The getter returns a pointer into the packet itself, and the 32 data bytes fill
             // indexes 32 to 63.
             const unsigned char* data = get_flash_write_32_command(p, &h, &m, &l, &b);
             expect_address(p);
             EXPECT_EQ(data, p + 32);
             EXPECT_EQ(std::vector<unsigned char>(data, data + 32), d32);
         }},
        {"flash_write_N", 0x06, with(ADDRESS_BYTES, with({0, 7}, range(32, 36))),
         [d32](unsigned char* p) { build_flash_write_N_command(p, ADDR, d32.data(), 5); },
         [d32](const unsigned char* p) {
             // flash_write_N keeps its count in byte 7 and copies only that many bytes from index
             // 32, so 37 to 63 must keep FILL.
             unsigned char h, m, l, b, n = 0;
             const unsigned char* data = get_flash_write_N_command(p, &h, &m, &l, &b, &n);
             expect_address(p);
             EXPECT_EQ(n, 5);
             EXPECT_EQ(data, p + 32);
             EXPECT_EQ(std::vector<unsigned char>(data, data + 5),
                       std::vector<unsigned char>(d32.begin(), d32.begin() + 5));
         }},
        {"flash_write64xN", 0x07, with(ADDRESS_BYTES, {0, 6}),
         [](unsigned char* p) { build_flash_write64xN_command(p, ADDR, 255); },
         [](const unsigned char* p) {
             // Announces 255 following data packets, with the count in byte 6; unlike the bulk
             // read, it writes no memory byte 10.
             unsigned char h, m, l, b, n = 0;
             get_flash_write64xN_message(p, &h, &m, &l, &b, &n);
             expect_address(p);
             EXPECT_EQ(n, 255);
         }},
        {"sram_write64xN", 0x10, with(ADDRESS_BYTES, {0, 6}),
         [](unsigned char* p) { build_sram_write64xN_command(p, ADDR, 3); },
         [](const unsigned char* p) {
             // Same layout as the flash bulk write, with code 0x10.
             unsigned char h, m, l, b, n = 0;
             get_sram_write64xN_message(p, &h, &m, &l, &b, &n);
             expect_address(p);
             EXPECT_EQ(n, 3);
         }},
        {"set_addr", 0x0C, with(ADDRESS_BYTES, {0}),
         [](unsigned char* p) { build_set_addr_command(p, ADDR); },
         [](const unsigned char* p) { expect_address(p); }},
        {"set_data16",
         0x0D,
         {0, 4, 5},
         [](unsigned char* p) { build_set_data16_command(p, 0x1234); },
         [](const unsigned char* p) {
             // 0x1234 splits into 0x12 in byte 4 and 0x34 in byte 5, and no address bytes are
             // written.
             unsigned char dh = 0, dl = 0;
             get_set_data16_message(p, &dh, &dl);
             EXPECT_EQ(dh, 0x12);
             EXPECT_EQ(dl, 0x34);
         }},
        {"set_unset_lines",
         0x0B,
         {0, 1, 2},
         [](unsigned char* p) { build_set_unset_lines_command(p, 0x81, 0x42); },
         [](const unsigned char* p) {
             // The set mask goes to byte 1 and the unset mask to byte 2.
             unsigned char set = 0, unset = 0;
             get_set_unset_lines_command(p, &set, &unset);
             EXPECT_EQ(set, 0x81);
             EXPECT_EQ(unset, 0x42);
         }},
        {"blink_led",
         0x09,
         {0, 5},
         [](unsigned char* p) { build_blink_led_command(p, 0x33); },
         [](const unsigned char* p) {
             unsigned char v = 0;
             get_blink_led_message(p, &v);
             EXPECT_EQ(v, 0x33);
         }},
        {"eeprom_write_N", 0x80, with({0, 1, 2, 3, 7}, range(32, 63)),
         [d32](unsigned char* p) { build_eeprom_write_N_command(p, 0xABCDEF, d32.data(), 32); },
         [d32](const unsigned char* p) {
             // Here the address is three plain bytes, so 0xABCDEF gives AB CD EF without halving,
             // and byte 9 is left alone. The count goes in byte 7 and the data starts at byte 32.
             unsigned char h = 0, m = 0, l = 0, n = 0;
             const unsigned char* data = get_eeprom_write_N_command(p, &h, &m, &l, &n);
             EXPECT_EQ((std::array<int, 3>{h, m, l}), (std::array<int, 3>{0xAB, 0xCD, 0xEF}));
             EXPECT_EQ(n, 32);
             EXPECT_EQ(std::vector<unsigned char>(data, data + 32), d32);
         }},
        {"flash_write64xN_data", d64[0], range(0, 63),
         [d64](unsigned char* p) { build_flash_write64xN_data_packet(p, d64.data()); },
         [d64](const unsigned char* p) { EXPECT_EQ(std::vector<unsigned char>(p, p + 64), d64); }},
        {"sram_write64xN_data", d64[0], range(0, 63),
         [d64](unsigned char* p) { build_sram_write64xN_data_packet(p, d64.data()); },
         [d64](const unsigned char* p) { EXPECT_EQ(std::vector<unsigned char>(p, p + 64), d64); }},
    };
}

// Programmer-to-host replies, each read back by the host-side reply parser.
std::vector<round_trip> replies() {
    return {
        {"getversion",
         0x00,
         {0, 1, 2},
         [](unsigned char* p) { build_getversion_reply(p, 1, 3); },
         [](const unsigned char* p) {
             // Major and minor version occupy bytes 1 and 2.
             unsigned char major = 0, minor = 0;
             get_getversion_reply(p, &major, &minor);
             EXPECT_EQ(major, 1);
             EXPECT_EQ(minor, 3);
         }},
        {"getcartinfo",
         0x11,
         {0, 1, 2, 3, 4},
         [](unsigned char* p) { build_getcartinfo_reply(p, 1, 0, 4, 24); },
         [](const unsigned char* p) {
             // The outputs start at 9 or 0 so that an unwritten one shows; the four fields come
             // from bytes 1 to 4 in argument order.
             unsigned char cf = 9, sf = 9, n = 0, e = 0;
             get_getcartinfo_reply(p, &cf, &sf, &n, &e);
             EXPECT_EQ((std::array<int, 4>{cf, sf, n, e}), (std::array<int, 4>{1, 0, 4, 24}));
         }},
        {"read8",
         0x03,
         {0, 1, 2, 3, 5, 9},
         [](unsigned char* p) { build_read8_reply(p, 0xD5, 0xE6, 0xF7, 1, 0x42); },
         [](const unsigned char* p) {
             unsigned int address = 0;
             unsigned char data = 0;
             // The four raw address bytes rebuild (0xD5E6F7 << 1) | 1 = 0x1ABCDEF, the address the
             // read8 command was built from; the data sits in byte 5.
             EXPECT_TRUE(get_read8_reply(p, &address, &data));
             EXPECT_EQ(address, ADDR);
             EXPECT_EQ(data, 0x42);
         }},
        {"read16",
         0x03,
         {0, 1, 2, 3, 4, 5, 9},
         [](unsigned char* p) { build_read16_reply(p, 0xD5, 0xE6, 0xF7, 0xBE, 0xEF); },
         [](const unsigned char* p) {
             unsigned int address = 0;
             unsigned short data = 0;
             // The read16 reply takes no bit-0 argument but still writes byte 9, and the parser
             // returns the even address 0x1ABCDEE.
             EXPECT_TRUE(get_read16_reply(p, &address, &data));
             EXPECT_EQ(address, ADDR & ~1u);
             EXPECT_EQ(data, 0xBEEF);
         }},
        {"write64xN",
         0x08,
         {0, 6},
         [](unsigned char* p) { build_write64xN_reply(p, 57); },
         [](const unsigned char* p) {
             unsigned char code = 0, count = 0;
             // This parser also hands back the code byte, 0x08, next to the count from byte 6.
             get_write64xN_reply(p, &code, &count);
             EXPECT_EQ(code, 0x08);
             EXPECT_EQ(count, 57);
         }},
        {"success",
         0x11,
         {0},
         [](unsigned char* p) { build_reply_success(p); },
         [](const unsigned char* p) {
             // The success and fail replies write only byte 0, and get_result_reply returns that
             // code.
             unsigned char code = 0;
             get_result_reply(p, &code);
             EXPECT_EQ(code, 0x11);
         }},
        {"fail",
         0x10,
         {0},
         [](unsigned char* p) { build_reply_fail(p); },
         [](const unsigned char* p) {
             unsigned char code = 0;
             get_result_reply(p, &code);
             EXPECT_EQ(code, 0x10);
         }},
    };
}

// Uses EXPECT instead of ASSERT, so one run reports every faulty row and every changed byte
// instead of stopping at the first.
void run(const std::vector<round_trip>& table) {
    for (const round_trip& row : table) {
        SCOPED_TRACE(row.name);
        packet p = filled();
        row.build(p.data());
        // Checked before the sweep, because byte 0 is in every written set and the sweep never
        // looks at it.
        EXPECT_EQ(p[0], row.code);
        for (unsigned int i = 0; i < 64; ++i) {
            if (row.written.count(i) == 0) {
                EXPECT_EQ(p[i], FILL) << "byte " << i << " was changed";
            }
        }
        // Parsing comes last and reads the same buffer, so it sees exactly what the builder left.
        row.check(p.data());
    }
}

} // namespace

TEST(ws_tandro_messages, every_command_round_trips_to_the_programmer_parser) {
    run(commands());
}

TEST(ws_tandro_messages, every_reply_round_trips_to_the_host_parser) {
    run(replies());
}

TEST(ws_tandro_messages, address_is_a_word_address_plus_bit0) {
    packet p{};
    // 0xFFFFF5 is odd: halved, it gives word address 0x7FFFFA in bytes 1 to 3 and bit 0 = 1 in
    // byte 9, while selector 0 lands in byte 10.
    build_read8_command(p.data(), 0xFFFFF5, 0);
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
              (std::array<int, 4>{1, 0x7F, 0xFF, 0xFA}));
    EXPECT_EQ(p[9], 1);
    EXPECT_EQ(p[10], 0);

    // The flash unlock addresses of the WonderSwan command sequences.
    packet w{};
    // 0xAAA halved is 0x555 with bit 0 clear, so bytes 1 to 3 read 00 05 55 and byte 9 is 0.
    build_write8_command(w.data(), 0xAAA, 0xAA, 0);
    EXPECT_EQ((std::array<int, 4>{w[0], w[1], w[2], w[3]}), (std::array<int, 4>{2, 0, 0x05, 0x55}));
    EXPECT_EQ(w[5], 0xAA);
    EXPECT_EQ(w[9], 0);
    EXPECT_EQ(w[10], 0);
    // Reuses w: 0x555 halved is 0x2AA with bit 0 set, so this build must overwrite byte 9 from 0
    // to 1.
    build_write8_command(w.data(), 0x555, 0x55, 0);
    EXPECT_EQ((std::array<int, 3>{w[1], w[2], w[3]}), (std::array<int, 3>{0, 0x02, 0xAA}));
    EXPECT_EQ(w[9], 1);
}

TEST(ws_tandro_messages, address_bits_above_24_are_dropped) {
    // Each builder that takes a 25-bit address must give identical packets for addresses that
    // differ only above bit 24.
    const std::vector<std::function<void(unsigned char*, unsigned int)>> builders = {
        [](unsigned char* p, unsigned int a) { build_read8_command(p, a, 1); },
        [](unsigned char* p, unsigned int a) { build_write8_command(p, a, 3, 0); },
        [](unsigned char* p, unsigned int a) { build_read64xN_command(p, a, 4, 0); },
        [](unsigned char* p, unsigned int a) { build_flash_write64xN_command(p, a, 4); },
        [](unsigned char* p, unsigned int a) { build_sram_write64xN_command(p, a, 4); },
        [](unsigned char* p, unsigned int a) { build_set_addr_command(p, a); },
    };
    // The lowest, the highest and a mixed 25-bit address.
    for (unsigned int address : {0x0000001u, 0x1FFFFFFu, 0x0AAAAAAu}) {
        for (const auto& build : builders) {
            packet a{}, b{}, c{};
            build(a.data(), address);
            // Adding 1 << 25 changes only bit 25, and OR-ing 0xFE000000 sets bits 25 to 31; both
            // must vanish from the packet.
            build(b.data(), address + (1u << 25));
            build(c.data(), address | 0xFE000000u);
            EXPECT_EQ(a, b);
            EXPECT_EQ(a, c);
        }
    }
    packet top{};
    build_read8_command(top.data(), 0x1FFFFFF, 0);
    unsigned int address = 0;
    unsigned char data = 0;
    // The command's word-address bytes and bit 0 are copied into a read8 reply, which must give
    // back the full 0x1FFFFFF.
    build_read8_reply(top.data(), top[1], top[2], top[3], top[9], 0);
    ASSERT_TRUE(get_read8_reply(top.data(), &address, &data));
    EXPECT_EQ(address, 0x1FFFFFFu);
}

TEST(ws_tandro_messages, read_reply_parsers_accept_only_code_03) {
    packet p{};
    // A hand-built read reply: word address 7F FF FA with bit 0 set decodes to 0xFFFFF5, and byte
    // 5 holds the data 0x42.
    p[0] = 0x03;
    p[1] = 0x7F;
    p[2] = 0xFF;
    p[3] = 0xFA;
    p[9] = 1;
    p[5] = 0x42;
    unsigned int address = 0;
    unsigned char data = 0;
    ASSERT_TRUE(get_read8_reply(p.data(), &address, &data));
    EXPECT_EQ(address, 0xFFFFF5u);
    EXPECT_EQ(data, 0x42);

    // Only bit 0 of the bit-0 byte counts.
    p[9] = 0xFE;
    // 0xFE has bit 0 clear, so the address drops to the even 0xFFFFF4 and the other bits of byte 9
    // are ignored.
    ASSERT_TRUE(get_read8_reply(p.data(), &address, &data));
    EXPECT_EQ(address, 0xFFFFF4u);

    // For any code other than 0x03, both read-reply parsers return false and leave every output
    // untouched, so the values 0x1234, 0x56 and 0x789A must survive.
    for (unsigned char code : {0x11, 0x10, 0x00, 0x01}) {
        p[0] = code;
        address = 0x1234;
        data = 0x56;
        unsigned short word = 0x789A;
        EXPECT_FALSE(get_read8_reply(p.data(), &address, &data));
        EXPECT_FALSE(get_read16_reply(p.data(), &address, &word));
        EXPECT_EQ(address, 0x1234u);
        EXPECT_EQ(data, 0x56);
        EXPECT_EQ(word, 0x789A);
    }
}

TEST(ws_tandro_messages, reply_parsers_blank_out_foreign_codes) {
    // A failure reply (0x10) where cartridge info was expected.
    packet fail{};
    build_reply_fail(fail.data());
    // Bytes 1 to 4 are set to 1, yet the cartridge-info parser must report 0xFF in every field and
    // not read them.
    fail[1] = fail[2] = fail[3] = fail[4] = 1;
    unsigned char cf = 0, sf = 0, n = 0, e = 0;
    get_getcartinfo_reply(fail.data(), &cf, &sf, &n, &e);
    EXPECT_EQ((std::array<int, 4>{cf, sf, n, e}), (std::array<int, 4>{0xFF, 0xFF, 0xFF, 0xFF}));

    // A read reply where the version was expected.
    packet read{};
    build_read8_reply(read.data(), 0, 1, 2, 0, 3);
    // Bytes 1 and 2 now hold 4 and 5, but because the code is 0x03 the version parser must report
    // 0 and 0.
    read[1] = 4;
    read[2] = 5;
    unsigned char major = 9, minor = 9;
    get_getversion_reply(read.data(), &major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);

    // The success reply shares its code with the cartridge-info reply: the host
    // tells them apart only by what it has just sent.
    packet ok{};
    // The zeroed packet gets only its code byte, so the cartridge-info parser reads zeros from
    // bytes 1 to 4.
    build_reply_success(ok.data());
    get_getcartinfo_reply(ok.data(), &cf, &sf, &n, &e);
    EXPECT_EQ((std::array<int, 4>{cf, sf, n, e}), (std::array<int, 4>{0, 0, 0, 0}));
}

// 0x10 is both the SRAM bulk-write command and the fail reply, and 0x11 is the cartridge-info
// command, its reply and the success reply; the builders must keep these values.
TEST(ws_tandro_messages, shared_codes_differ_by_direction) {
    packet sram{}, fail{}, info{}, info_reply{}, ok{};
    build_sram_write64xN_command(sram.data(), 0, 1);
    build_reply_fail(fail.data());
    build_getcartinfo_command(info.data());
    build_getcartinfo_reply(info_reply.data(), 1, 1, 4, 24);
    build_reply_success(ok.data());
    EXPECT_EQ(sram[0], 0x10);
    EXPECT_EQ(fail[0], 0x10);
    EXPECT_EQ(info[0], 0x11);
    EXPECT_EQ(info_reply[0], 0x11);
    EXPECT_EQ(ok[0], 0x11);
}

TEST(ws_tandro_messages, bulk_read_and_set_data_fields) {
    packet p{};
    // The largest count, 255, is stored as 0xFF in byte 6, and selector 1 lands in byte 10 even
    // for address 0.
    build_read64xN_command(p.data(), 0, 255, 1);
    EXPECT_EQ(p[6], 0xFF);
    EXPECT_EQ(p[10], 1);
    packet d{};
    build_set_data16_command(d.data(), 0x1234);
    EXPECT_EQ(d[4], 0x12);
    EXPECT_EQ(d[5], 0x34);
}

TEST(ws_tandro_messages, eeprom_address_is_a_plain_byte_address) {
    packet p = filled();
    const unsigned char data[3] = {0x11, 0x22, 0x33};
    // 0xAAA is written unhalved as 00 0A AA, where the flash commands would give 00 05 55; bytes 9
    // and 35 must keep FILL.
    build_eeprom_write_N_command(p.data(), 0xAAA, data, 3);
    EXPECT_EQ((std::array<int, 4>{p[0], p[1], p[2], p[3]}),
              (std::array<int, 4>{0x80, 0, 0x0A, 0xAA}));
    EXPECT_EQ(p[7], 3);
    EXPECT_EQ((std::array<int, 3>{p[32], p[33], p[34]}), (std::array<int, 3>{0x11, 0x22, 0x33}));
    EXPECT_EQ(p[9], FILL);
    EXPECT_EQ(p[35], FILL);
}

TEST(ws_tandro_messages, program_32_keeps_the_bytes_it_does_not_own) {
    packet p = filled();
    const std::vector<unsigned char> data = pattern(32, 0);
    build_flash_write_32_command(p.data(), 0x20, data.data());
    // Bytes 4 to 8 and 10 to 31 lie between the address fields and the payload at 32, and the
    // 32-byte flash write must not touch them.
    for (unsigned int i : with(range(4, 8), range(10, 31))) {
        EXPECT_EQ(p[i], FILL) << "byte " << i;
    }
}

TEST(ws_tandro_messages, payload_builders_refuse_more_than_32_bytes) {
    packet p = filled();
    const std::vector<unsigned char> data = pattern(33, 0);
    // 33 bytes exceed the 32 payload bytes at indexes 32 to 63, so both builders throw
    // std::invalid_argument.
    EXPECT_THROW(build_flash_write_N_command(p.data(), 0, data.data(), 33), std::invalid_argument);
    EXPECT_THROW(build_eeprom_write_N_command(p.data(), 0, data.data(), 33), std::invalid_argument);
    // Equality with filled() shows that nothing was written before the throw.
    EXPECT_EQ(p, filled());

    // A count of zero is accepted: byte 7 becomes 0 and no payload is copied, so byte 32 keeps
    // FILL.
    build_flash_write_N_command(p.data(), 0, data.data(), 0);
    EXPECT_EQ(p[7], 0);
    EXPECT_EQ(p[32], FILL);
}
