// The header checks of a dump, as a verify reads them from a file of the
// user's: any bytes, in pieces of any size.
//
// Input: one byte of set-up (bit 0: WonderSwan rather than Neo Geo Pocket;
// bits 1-7: the size of the pieces, less one), then the dump.
//
// Checks: the verdict does not depend on how the dump is cut into pieces; a
// dump of one byte value is erased or filled; a WonderSwan checksum is the
// sum, over the game's part of the dump that the footer's size code names,
// of every byte but the last two, against those two read low byte first; a
// Neo Geo Pocket dump is licensed exactly when it opens with a licence text.
#include "fuzz_support.h"

#include "sim/sim_ws_cartridge.h"
#include "verify/dump_header.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const system_type system = data[0] & 1 ? SYSTEM_WONDERSWAN : SYSTEM_NEO_GEO_POCKET;
    const std::size_t piece = (data[0] >> 1) + 1u;
    const unsigned char* dump = data + 1;
    const std::size_t n = size - 1;

    const header_check whole = check_header(system, dump, n);
    header_scanner scanner;
    for (std::size_t at = 0; at < n; at += piece)
        scanner.update(dump + at, std::min(piece, n - at));
    const header_check pieces = scanner.check(system);
    fuzz_check(pieces.verdict == whole.verdict && pieces.stored == whole.stored &&
                   pieces.computed == whole.computed && pieces.game_offset == whole.game_offset,
               "the verdict depends on the pieces");
    fuzz_check(!whole.text().empty() || whole.verdict == HEADER_NOT_CHECKED,
               "a verdict without a text");

    if (n == 0) {
        fuzz_check(whole.verdict == HEADER_NOT_CHECKED, "an empty dump was checked");
        return 0;
    }
    const bool uniform = std::all_of(dump, dump + n, [&](unsigned char b) { return b == dump[0]; });
    if (uniform) {
        fuzz_check(whole.verdict == (dump[0] == 0xFF ? HEADER_ERASED : HEADER_FILLED) &&
                       (whole.verdict == HEADER_ERASED || whole.fill == dump[0]),
                   "a dump of one value");
        return 0;
    }
    if (system == SYSTEM_NEO_GEO_POCKET) {
        const bool licensed =
            n >= 28 && (std::memcmp(dump, "COPYRIGHT BY SNK CORPORATION", 28) == 0 ||
                        std::memcmp(dump, " LICENSED BY SNK CORPORATION", 28) == 0);
        fuzz_check(whole.verdict == (licensed ? HEADER_LICENSED : HEADER_NOT_A_GAME),
                   "the licence text");
        return 0;
    }
    if (n < 16) {
        fuzz_check(whole.verdict == HEADER_NOT_CHECKED, "a dump too short for a footer");
        return 0;
    }
    std::size_t game = sim_ws_rom_size_bytes(dump[n - 10 + 4]);
    if (game == 0 || game > n)
        game = n;
    const std::size_t start = n - game;
    if (start % header_scanner::SUM_STEP != 0) {
        fuzz_check(whole.verdict == HEADER_SIZE_MISMATCH, "a game that cannot start there");
        return 0;
    }
    std::uint16_t sum = 0;
    for (std::size_t i = start; i + 2 < n; ++i)
        sum = static_cast<std::uint16_t>(sum + dump[i]);
    const auto stored = static_cast<std::uint16_t>(dump[n - 2] | dump[n - 1] << 8);
    fuzz_check(whole.game_offset == start && whole.game_size == game && whole.computed == sum &&
                   whole.stored == stored &&
                   whole.verdict ==
                       (sum == stored ? HEADER_CHECKSUM_CORRECT : HEADER_CHECKSUM_WRONG),
               "the WonderSwan checksum");
    return 0;
}
