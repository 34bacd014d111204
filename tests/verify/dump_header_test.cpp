// What a dump's own header says: the WonderSwan checksum over the game's part
// of the dump, the Neo Geo Pocket licence text, and dumps of one byte value.
#include "sim/sim_ws_cartridge.h"
#include "verify/dump_digest.h"
#include "verify/dump_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::size_t KiB = 0x400;
using bytes = std::vector<unsigned char>;

// Builds a simulated game image of `size` bytes whose footer carries the given rom_size code; seed
// is passed on to sim_ws_game_image.
bytes ws_game(std::size_t size, unsigned char rom_size, unsigned int seed = 3) {
    sim_ws_footer footer;
    footer.rom_size = rom_size;
    return sim_ws_game_image(static_cast<std::uint32_t>(size), footer, seed);
}

// A slot of `slot` bytes, erased, with the game at its top.
bytes in_slot(const bytes& game, std::size_t slot) {
    // The game is copied into the last game.size() bytes of the slot, so its offset is slot -
    // game.size(); for example, 512 KiB in a 2048 KiB slot starts at 1536 KiB. The game must not
    // be larger than the slot.
    bytes dump(slot, 0xFF);
    std::memcpy(dump.data() + slot - game.size(), game.data(), game.size());
    return dump;
}

bytes flipped(bytes b, std::size_t at) {
    // Toggles only the lowest bit of one byte, which is enough to change the byte sum.
    b[at] ^= 0x01;
    return b;
}

// Fills the dump with i*7+1 so it is not one repeated byte value and cannot be judged erased or
// filled, then writes a 28-character notice at offset 0; the notice must have at least 28 readable
// characters.
bytes ngp_dump(const char* notice) {
    bytes b(64 * KiB, 0x00);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 1);
    std::memcpy(b.data(), notice, 28);
    return b;
}

} // namespace

TEST(dump_header, every_kind_of_dump_gets_its_verdict) {
    const bytes game = ws_game(512 * KiB, 2);
    // The cases show the rules: a footer size that fits leaves the game at the end of the dump and
    // bytes before it are ignored; a missing or too large footer size means the whole dump; a dump
    // size the footer size cannot fit is not checked; and all-0xFF or all-one-value dumps get
    // their own verdicts before any checksum.
    const struct {
        const char* name;
        system_type system;
        bytes dump;
        header_verdict verdict;
        std::size_t game_offset;
        const char* text;
    } cases[] = {
        {"WS game", SYSTEM_WONDERSWAN, game, HEADER_CHECKSUM_CORRECT, 0,
         "Header checksum: correct"},
        {"WS game with a byte damaged", SYSTEM_WONDERSWAN, flipped(game, 1000),
         HEADER_CHECKSUM_WRONG, 0, "Header checksum: wrong (the dump or the game is damaged)"},
        {"WS game with its stored checksum damaged", SYSTEM_WONDERSWAN,
         flipped(game, game.size() - 1), HEADER_CHECKSUM_WRONG, 0,
         "Header checksum: wrong (the dump or the game is damaged)"},
        {"WS game smaller than its slot", SYSTEM_WONDERSWAN, in_slot(game, 2048 * KiB),
         HEADER_CHECKSUM_CORRECT, 1536 * KiB,
         "Header checksum: correct (over the game's 512 KiB at the end of the dump)"},
        {"WS slot whose unused part is not blank: outside the game", SYSTEM_WONDERSWAN,
         flipped(in_slot(game, 1024 * KiB), 10), HEADER_CHECKSUM_CORRECT, 512 * KiB,
         "Header checksum: correct (over the game's 512 KiB at the end of the dump)"},
        {"WS game smaller than its slot, damaged", SYSTEM_WONDERSWAN,
         flipped(in_slot(game, 1024 * KiB), 600 * KiB), HEADER_CHECKSUM_WRONG, 512 * KiB,
         "Header checksum: wrong (the dump or the game is damaged) (over the game's 512 KiB at "
         "the end of the dump)"},
        {"WS footer without a size: the whole dump", SYSTEM_WONDERSWAN, ws_game(256 * KiB, 0),
         HEADER_CHECKSUM_CORRECT, 0, "Header checksum: correct"},
        {"WS footer claiming more than the dump: the whole dump", SYSTEM_WONDERSWAN,
         ws_game(256 * KiB, 9), HEADER_CHECKSUM_CORRECT, 0, "Header checksum: correct"},
        {"WS dump whose size the footer's cannot fit", SYSTEM_WONDERSWAN,
         in_slot(game, 512 * KiB + 100), HEADER_SIZE_MISMATCH, 0,
         "Header checksum: not checked (the dump's size does not fit the game size that its "
         "footer states)"},
        {"erased slot", SYSTEM_WONDERSWAN, bytes(256 * KiB, 0xFF), HEADER_ERASED, 0,
         "Empty (erased)"},
        {"erased NGP chip", SYSTEM_NEO_GEO_POCKET, bytes(64 * KiB, 0xFF), HEADER_ERASED, 0,
         "Empty (erased)"},
        {"NGP cartridge out of contact", SYSTEM_NEO_GEO_POCKET, bytes(64 * KiB, 0x90),
         HEADER_FILLED, 0, "Every byte is 0x90: no game, or the cartridge did not make contact"},
        {"NGP copyright text", SYSTEM_NEO_GEO_POCKET, ngp_dump("COPYRIGHT BY SNK CORPORATION"),
         HEADER_LICENSED, 0, "Header: the Neo Geo Pocket licence text is present"},
        {"NGP licence text", SYSTEM_NEO_GEO_POCKET, ngp_dump(" LICENSED BY SNK CORPORATION"),
         HEADER_LICENSED, 0, "Header: the Neo Geo Pocket licence text is present"},
        {"NGP without the licence text", SYSTEM_NEO_GEO_POCKET,
         ngp_dump("LICENSED BY SNK CORPORATION "), HEADER_NOT_A_GAME, 0,
         "Header: not a Neo Geo Pocket game header"},
        {"NGP dump shorter than the text", SYSTEM_NEO_GEO_POCKET, bytes{'C', 'O', 'P'},
         HEADER_NOT_A_GAME, 0, "Header: not a Neo Geo Pocket game header"},
        {"nothing", SYSTEM_WONDERSWAN, bytes(), HEADER_NOT_CHECKED, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty vector passes a size of 0, which must give HEADER_NOT_CHECKED and empty text.
        const header_check h = check_header(c.system, c.dump.data(), c.dump.size());
        EXPECT_EQ(h.verdict, c.verdict);
        EXPECT_EQ(h.text(), c.text);
        // The offset and size mean something only for checksum verdicts. The game always runs to
        // the end of the dump, so its size is the dump size minus the offset; for example, a 1024
        // KiB slot with offset 512 KiB leaves 512 KiB.
        if (h.is_checksum()) {
            EXPECT_EQ(h.game_offset, c.game_offset);
            EXPECT_EQ(h.game_size, c.dump.size() - c.game_offset);
        }
    }
}

// Streamed through the digest in pieces of any size, a dump gets the verdict
// and sums it gets in one piece.
TEST(dump_header, a_dump_streamed_in_pieces_is_checked_as_a_whole) {
    // The game sits at 512 KiB of a 1024 KiB slot, and the byte flipped at 700 KiB lies inside it,
    // so the whole-buffer check must say wrong.
    const bytes dump = flipped(in_slot(ws_game(512 * KiB, 2, 9), 1024 * KiB), 700 * KiB);
    const header_check whole = check_header(SYSTEM_WONDERSWAN, dump.data(), dump.size());
    ASSERT_EQ(whole.verdict, HEADER_CHECKSUM_WRONG);
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{65537}}) {
        SCOPED_TRACE(piece);
        dump_digester digester;
        for (std::size_t at = 0; at < dump.size(); at += piece)
            digester.update(dump.data() + at, std::min(piece, dump.size() - at));
        // The header summary is read only after the last update, and it must match check_header on
        // the whole buffer in verdict, both sums and the offset.
        const header_check h = digester.header().check(SYSTEM_WONDERSWAN);
        EXPECT_EQ(h.verdict, whole.verdict);
        EXPECT_EQ(h.stored, whole.stored);
        EXPECT_EQ(h.computed, whole.computed);
        EXPECT_EQ(h.game_offset, 512 * KiB);
    }
}
