/*
 * Checks the NGP Tandro message builders and parsers in ngpmsg against exact 64-byte layouts. Each
 * message_case pairs a builder with the map of every byte it should write and, where there is one,
 * a parser check. The round-trip test builds into a buffer prefilled with FILL, compares the whole
 * packet with FILL overlaid by that map, then parses the built bytes. The other tests cover
 * address truncation and reserved bytes, the count limits of the program-N builder, and host
 * parsers given a message of another kind.
 */
#include "devices/ngp_tandro_messages.h"

#include <array>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ngpmsg;

namespace {

using packet = std::array<unsigned char, 64>;

// Reserved bytes must keep whatever the buffer held before.
constexpr unsigned char FILL = 0xEE;

// Every byte starts as FILL, so a byte a builder does not write is still FILL afterwards and can
// be told apart from a written zero.
packet filled() {
    packet p;
    p.fill(FILL);
    return p;
}

// Returns n bytes counting up from first, wrapping modulo 256; for example, ramp(5, 0xA0) gives A0
// A1 A2 A3 A4. Because consecutive bytes differ, a payload copied to a shifted offset fails the
// comparison.
std::vector<unsigned char> ramp(unsigned int n, unsigned char first) {
    std::vector<unsigned char> v(n);
    for (unsigned int i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(first + i);
    return v;
}

// The bytes map holds every offset the builder writes, keyed by offset, and every other offset
// must stay FILL. parse_and_check may be null for a message that has no parser to run.
struct message_case {
    std::string name;
    std::function<void(unsigned char*)> build;
    std::map<unsigned int, unsigned char> bytes; // every byte the builder writes
    std::function<void(const unsigned char*)> parse_and_check;
};

// The three payloads cover 0x40–0x5F, 0xA0–0xA4 and 0x80–0xBF and do not overlap, so a payload
// taken from the wrong source shows up as a mismatch.
const std::vector<unsigned char> data32 = ramp(32, 0x40);
const std::vector<unsigned char> data5 = ramp(5, 0xA0);
const std::vector<unsigned char> data64 = ramp(64, 0x80);

// fields is taken by value, so the caller's map is left untouched. data[i] goes to offset + i and
// replaces any entry already at that offset.
std::map<unsigned int, unsigned char> with_data(std::map<unsigned int, unsigned char> fields,
                                                unsigned int offset,
                                                const std::vector<unsigned char>& data) {
    for (unsigned int i = 0; i < data.size(); ++i)
        fields[offset + i] = data[i];
    return fields;
}

std::vector<message_case> message_cases() {
    // Byte 0 of every layout holds the message code. An offset left out of a case, such as byte 4
    // of the read command, is one the builder must not touch.
    return {
        {"getversion command",
         [](unsigned char* b) { build_getversion_command(b); },
         {{0, 0x00}},
         nullptr},
        {"getversion reply",
         [](unsigned char* b) { build_getversion_reply(b, 2, 17); },
         {{0, 0x00}, {1, 2}, {2, 17}},
         [](const unsigned char* b) {
             // The outputs are preset to 9 so that a parser which writes nothing fails both
             // checks.
             unsigned char major = 9, minor = 9;
             get_getversion_reply(b, &major, &minor);
             EXPECT_EQ(major, 2);
             EXPECT_EQ(minor, 17);
         }},
        {"read command",
         [](unsigned char* b) { build_read_command(b, 0x1ABCDE, 1); },
         {{0, 0x01}, {1, 0x1A}, {2, 0xBC}, {3, 0xDE}, {5, 1}},
         [](const unsigned char* b) {
             unsigned char h, m, l, chip;
             get_read_message(b, &h, &m, &l, &chip);
             // Comparing as vectors of int reports all fields at once and prints them as numbers,
             // not as characters.
             EXPECT_EQ(std::vector<int>({h, m, l, chip}), std::vector<int>({0x1A, 0xBC, 0xDE, 1}));
         }},
        {"write command",
         [](unsigned char* b) { build_write_command(b, 0x0F0555, 0x5A, 1); },
         {{0, 0x02}, {1, 0x0F}, {2, 0x05}, {3, 0x55}, {4, 0x5A}, {5, 1}},
         [](const unsigned char* b) {
             unsigned char h, m, l, data, chip;
             get_write_message(b, &h, &m, &l, &data, &chip);
             EXPECT_EQ(std::vector<int>({h, m, l, data, chip}),
                       std::vector<int>({0x0F, 0x05, 0x55, 0x5A, 1}));
         }},
        {"read reply",
         [](unsigned char* b) { build_read_reply(b, 0x1F, 0xFF, 0x03, 0x98, 1); },
         {{0, 0x03}, {1, 0x1F}, {2, 0xFF}, {3, 0x03}, {4, 0x98}, {5, 1}},
         [](const unsigned char* b) {
             unsigned int address = 0;
             unsigned char data = 0;
             // ASSERT ends only this lambda if the parser refuses the packet. Bytes 1–3 are joined
             // high byte first: 0x1F, 0xFF, 0x03 gives 0x1FFF03.
             ASSERT_TRUE(get_read_reply(b, &address, &data));
             EXPECT_EQ(address, 0x1FFF03u);
             EXPECT_EQ(data, 0x98);
         }},
        {"bulk read command",
         [](unsigned char* b) { build_read64xN_command(b, 0x123440, 1, 200); },
         {{0, 0x04}, {1, 0x12}, {2, 0x34}, {3, 0x40}, {5, 1}, {6, 200}},
         [](const unsigned char* b) {
             unsigned char h, m, l, chip, n;
             get_read64xN_message(b, &h, &m, &l, &chip, &n);
             EXPECT_EQ(std::vector<int>({h, m, l, chip, n}),
                       std::vector<int>({0x12, 0x34, 0x40, 1, 200}));
         }},
        {"bulk read command of one packet",
         [](unsigned char* b) { build_read64_command(b, 0x000040, 0); },
         {{0, 0x04}, {1, 0x00}, {2, 0x00}, {3, 0x40}, {5, 0}, {6, 1}},
         [](const unsigned char* b) {
             // build_read64_command yields the bulk-read layout (code 0x04) with count 1 in byte
             // 6, so the N-packet parser reads it back.
             unsigned char h, m, l, chip, n;
             get_read64xN_message(b, &h, &m, &l, &chip, &n);
             EXPECT_EQ(std::vector<int>({h, m, l, chip, n}),
                       std::vector<int>({0x00, 0x00, 0x40, 0, 1}));
         }},
        {"program-32 command",
         [](unsigned char* b) { build_flash_write_32_command(b, 0x1FFFE0, data32.data(), 1, 1); },
         with_data({{0, 0x05}, {1, 0x1F}, {2, 0xFF}, {3, 0xE0}, {5, 1}, {8, 1}}, 32, data32),
         [](const unsigned char* b) {
             unsigned char h, m, l, chip, bypass;
             // The parser returns a pointer into the packet at offset 32, not a copy, so the test
             // checks that it equals b + 32.
             const unsigned char* data = get_flash_write_32_command(b, &h, &m, &l, &chip, &bypass);
             EXPECT_EQ(data, b + 32);
             EXPECT_EQ(std::vector<int>({h, m, l, chip, bypass}),
                       std::vector<int>({0x1F, 0xFF, 0xE0, 1, 1}));
             EXPECT_EQ(std::vector<unsigned char>(data, data + 32), data32);
         }},
        {"program-N command",
         [](unsigned char* b) { build_flash_write_N_command(b, 0x000123, data5.data(), 0, 5, 0); },
         with_data({{0, 0x06}, {1, 0x00}, {2, 0x01}, {3, 0x23}, {5, 0}, {7, 5}, {8, 0}}, 32, data5),
         [](const unsigned char* b) {
             unsigned char h, m, l, chip, n, bypass;
             const unsigned char* data =
                 get_flash_write_N_command(b, &h, &m, &l, &chip, &n, &bypass);
             // Only the 5 counted bytes are written from offset 32; the map leaves bytes 37–63 at
             // FILL.
             EXPECT_EQ(data, b + 32);
             EXPECT_EQ(std::vector<int>({h, m, l, chip, n, bypass}),
                       std::vector<int>({0x00, 0x01, 0x23, 0, 5, 0}));
             EXPECT_EQ(std::vector<unsigned char>(data, data + 5), data5);
         }},
        {"bulk program command",
         [](unsigned char* b) { build_flash_write64xN_command(b, 0x0A0000, 0, 255, 1); },
         {{0, 0x07}, {1, 0x0A}, {2, 0x00}, {3, 0x00}, {5, 0}, {6, 0xFF}, {8, 1}},
         [](const unsigned char* b) {
             unsigned char h, m, l, chip, n, bypass;
             get_flash_write64xN_message(b, &h, &m, &l, &chip, &n, &bypass);
             EXPECT_EQ(std::vector<int>({h, m, l, chip, n, bypass}),
                       std::vector<int>({0x0A, 0x00, 0x00, 0, 255, 1}));
         }},
        {"bulk program data packet",
         [](unsigned char* b) { build_flash_write64xN_data_packet(b, data64.data()); },
         with_data({}, 0, data64), nullptr},
        {"bulk program reply",
         [](unsigned char* b) { build_flash_write64xN_reply(b, 37); },
         {{0, 0x08}, {6, 37}},
         [](const unsigned char* b) {
             unsigned char code = 0, count = 0;
             get_flash_write64xN_reply(b, &code, &count);
             // The bulk-program reply parser also hands back byte 0, the message code.
             EXPECT_EQ(code, 0x08);
             EXPECT_EQ(count, 37);
         }},
        {"blink-LED command",
         [](unsigned char* b) { build_blink_led_command(b, 0x03); },
         {{0, 0x09}, {4, 0x03}},
         [](const unsigned char* b) {
             unsigned char value = 0;
             get_blink_led_message(b, &value);
             EXPECT_EQ(value, 0x03);
         }},
        {"SPI command",
         [](unsigned char* b) { build_SPI_send_recv_command(b, 0xC5); },
         {{0, 0x0A}, {4, 0xC5}},
         [](const unsigned char* b) {
             unsigned char byte = 0;
             get_SPI_send_recv_message(b, &byte);
             EXPECT_EQ(byte, 0xC5);
         }},
        {"success reply",
         [](unsigned char* b) { build_reply_success(b); },
         {{0, 0x11}},
         [](const unsigned char* b) {
             unsigned char code = 0;
             // get_result_reply returns byte 0, which is 0x11 for the success reply and 0x10 for
             // the failure reply.
             get_result_reply(b, &code);
             EXPECT_EQ(code, 0x11);
         }},
        {"failure reply",
         [](unsigned char* b) { build_reply_fail(b); },
         {{0, 0x10}},
         [](const unsigned char* b) {
             unsigned char code = 0;
             get_result_reply(b, &code);
             EXPECT_EQ(code, 0x10);
         }},
    };
}

} // namespace

// Every message is built byte-exact, leaves the reserved bytes alone, and is
// read back by the other side's parser.
TEST(ngp_tandro_messages, every_message_is_byte_exact_and_round_trips) {
    for (const message_case& c : message_cases()) {
        // Labels any failure with the case name, since all cases run inside one test.
        SCOPED_TRACE(c.name);
        packet p = filled();
        c.build(p.data());
        packet expected = filled();
        for (const auto& field : c.bytes)
            expected[field.first] = field.second;
        // Comparing the whole array catches stray writes to reserved bytes as well as wrong field
        // values.
        EXPECT_EQ(p, expected);
        // Commands without a parser carry a null check, which is skipped here.
        if (c.parse_and_check)
            c.parse_and_check(p.data());
    }
}

TEST(ngp_tandro_messages, edge_cases_of_the_command_layouts) {
    packet p = filled();
    // 0x2AAA fits in 16 bits, so byte 1 is 0. The read command leaves byte 4 at FILL, while the
    // write command below puts its data there.
    build_read_command(p.data(), 0x2AAA, 1);
    EXPECT_EQ(std::vector<int>({p[0], p[1], p[2], p[3], p[4], p[5]}),
              std::vector<int>({0x01, 0x00, 0x2A, 0xAA, FILL, 0x01}));

    p = filled();
    build_write_command(p.data(), 0x5555, 0xAA, 0);
    EXPECT_EQ(std::vector<int>({p[0], p[1], p[2], p[3], p[4], p[5]}),
              std::vector<int>({0x02, 0x00, 0x55, 0x55, 0xAA, 0x00}));

    // Address bits above 23 are dropped.
    p = filled();
    // Only the low 24 bits reach bytes 1–3: 0xFF123456 becomes 12 34 56.
    build_read64xN_command(p.data(), 0xFF123456, 0, 1);
    EXPECT_EQ(std::vector<int>({p[1], p[2], p[3]}), std::vector<int>({0x12, 0x34, 0x56}));

    p = filled();
    build_flash_write_N_command(p.data(), 0, data5.data(), 0, 5, 0);
    EXPECT_EQ(p[7], 5);
    EXPECT_EQ(std::vector<unsigned char>(p.begin() + 32, p.begin() + 37), data5);
    // With count 5 the payload ends at byte 36, so byte 37 keeps its fill.
    EXPECT_EQ(p[37], FILL);

    p = filled();
    // 255, the largest count, goes into byte 6 unchanged.
    build_flash_write64xN_command(p.data(), 0, 0, 255, 1);
    EXPECT_EQ(p[6], 0xFF);
    EXPECT_EQ(p[8], 1);
}

// Counts outside 1..32 must throw before anything is written; the whole-packet check after each
// throw proves no byte changed. Count 32 is the most that fits, filling bytes 32 through 63.
TEST(ngp_tandro_messages, program_n_refuses_counts_that_do_not_fit_the_packet) {
    const std::vector<unsigned char> data(64, 0);
    for (unsigned char n : {0, 33, 255}) {
        packet p = filled();
        EXPECT_THROW(build_flash_write_N_command(p.data(), 0, data.data(), 0, n, 0),
                     std::invalid_argument)
            << int(n);
        EXPECT_EQ(p, filled()) << int(n);
    }
    packet p = filled();
    build_flash_write_N_command(p.data(), 0, data.data(), 0, 32, 0);
    // 32 + 32 = 64, so the last payload byte lands on byte 63, the final byte of the packet.
    EXPECT_EQ(p[63], 0);
}

TEST(ngp_tandro_messages, host_parsers_reject_other_messages) {
    packet p = filled();
    build_reply_success(p.data());
    unsigned int address = 0x777;
    unsigned char data = 0x77;
    // A success reply is not a read reply, so the parser returns false and leaves both preset
    // outputs as they were.
    EXPECT_FALSE(get_read_reply(p.data(), &address, &data));
    EXPECT_EQ(address, 0x777u);
    EXPECT_EQ(data, 0x77);

    p = filled();
    build_read_reply(p.data(), 0, 0, 0, 0x98, 0);
    unsigned char major = 5, minor = 5;
    // get_getversion_reply does not check the code byte: it reads bytes 1 and 2 of the read reply,
    // both built as 0.
    get_getversion_reply(p.data(), &major, &minor);
    EXPECT_EQ(major, 0);
    EXPECT_EQ(minor, 0);
}
