/*
 * Turns the bytes a header_scanner has gathered into a verdict, and a verdict into words. update
 * keeps the first HEAD bytes, a ring of the last TAIL bytes, whether every byte equals the first,
 * and a running 16-bit sum with a snapshot at every SUM_STEP boundary. check looks at uniformity
 * first, then hands off to the WonderSwan checksum or the Neo Geo Pocket licence test.
 * check_header runs the same path over one buffer, so it gives the same verdict as streaming.
 */
#include "verify/dump_header.h"

#include "cartridges/ws_cartridge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// The texts that open a Neo Geo Pocket game header.
const char* const LICENCE_TEXTS[] = {"COPYRIGHT BY SNK CORPORATION",
                                     " LICENSED BY SNK CORPORATION"};
// The footer is the last FOOTER_SIZE bytes of the dump, and ROM_SIZE_BYTE is the index of the
// game-size code within it.
constexpr std::size_t FOOTER_SIZE = 10;
constexpr std::size_t ROM_SIZE_BYTE = 4;

// Whole MiB is tested first, so 0x100000 reads "1 MiB" rather than "1024 KiB". 0x1800 gives "6
// KiB", and 1000 gives "1000 bytes".
std::string size_text(std::uint64_t n) {
    if (n >= 0x100000 && n % 0x100000 == 0)
        return std::to_string(n / 0x100000) + " MiB";
    if (n >= 0x400 && n % 0x400 == 0)
        return std::to_string(n / 0x400) + " KiB";
    return std::to_string(n) + " bytes";
}

} // namespace

std::string header_check::text() const {
    switch (verdict) {
    case HEADER_NOT_CHECKED:
        return std::string();
    case HEADER_CHECKSUM_CORRECT:
    case HEADER_CHECKSUM_WRONG: {
        std::string line = verdict == HEADER_CHECKSUM_CORRECT
                               ? "Header checksum: correct"
                               : "Header checksum: wrong (the dump or the game is damaged)";
        // game_offset is nonzero only when the footer's game is smaller than the dump, so only
        // then is the covered part named.
        if (game_offset > 0)
            line += " (over the game's " + size_text(game_size) + " at the end of the dump)";
        return line;
    }
    case HEADER_SIZE_MISMATCH:
        return "Header checksum: not checked (the dump's size does not fit the game size that "
               "its footer states)";
    case HEADER_LICENSED:
        return "Header: the Neo Geo Pocket licence text is present";
    case HEADER_NOT_A_GAME:
        return "Header: not a Neo Geo Pocket game header";
    case HEADER_ERASED:
        return "Empty (erased)";
    case HEADER_SEVERAL_SLOTS:
        return "Header: not checked (the dump holds several slots)";
    case HEADER_FILLED: {
        char line[96];
        std::snprintf(line, sizeof line,
                      "Every byte is 0x%02X: no game, or the cartridge did not make contact",
                      static_cast<unsigned int>(fill));
        return line;
    }
    }
    // Reached only for a value outside header_verdict.
    return std::string();
}

const char* header_check::name() const {
    switch (verdict) {
    case HEADER_NOT_CHECKED:
        return "not checked";
    case HEADER_CHECKSUM_CORRECT:
        return "correct";
    case HEADER_CHECKSUM_WRONG:
        return "wrong";
    case HEADER_SIZE_MISMATCH:
        return "size mismatch";
    case HEADER_LICENSED:
        return "licence text present";
    case HEADER_NOT_A_GAME:
        return "not a game header";
    case HEADER_ERASED:
        return "erased";
    case HEADER_FILLED:
        return "filled";
    case HEADER_SEVERAL_SLOTS:
        return "several slots";
    }
    return "";
}

void header_scanner::update(const unsigned char* data, std::size_t n) {
    if (n == 0)
        return;
    // Every later byte is compared against this one to decide uniformity.
    if (bytes == 0)
        first = data[0];
    // bytes still counts only earlier chunks here; the sum loop below advances it, so that loop
    // must run last.
    for (std::size_t i = 0; i < n && bytes + i < HEAD; ++i)
        head[bytes + i] = data[i];
    // Only the chunk's last TAIL bytes can survive, and each goes to slot offset % TAIL. With
    // bytes 20 and n 5, slots 4 to 8 are written.
    for (std::size_t i = n > TAIL ? n - TAIL : 0; i < n; ++i)
        tail[(bytes + i) % TAIL] = data[i];
    for (std::size_t i = 0; uniform && i < n; ++i)
        uniform = data[i] == first;
    // Splits the chunk at SUM_STEP boundaries so the sum at every boundary is recorded. With bytes
    // 0x0F00 and n 0x300, the first part is 0x100, sums gets a value at 0x1000, and then 0x200
    // follows.
    for (std::size_t i = 0; i < n;) {
        const auto part =
            static_cast<std::size_t>(std::min<std::uint64_t>(n - i, SUM_STEP - bytes % SUM_STEP));
        // A part is at most SUM_STEP bytes, so its 32-bit sum cannot overflow. Adding it to sum
        // wraps modulo 65536.
        std::uint32_t part_sum = 0;
        for (std::size_t k = 0; k < part; ++k)
            part_sum += data[i + k];
        sum = static_cast<std::uint16_t>(sum + part_sum);
        bytes += part;
        i += part;
        if (bytes % SUM_STEP == 0)
            sums.push_back(sum);
    }
}

header_check header_scanner::check(system_type system) const {
    header_check c;
    if (bytes == 0)
        return c;
    // Uniformity is judged before the system, so an erased or filled dump gets that verdict on
    // every system. Systems other than these two stay not checked.
    if (uniform) {
        c.verdict = first == 0xFF ? HEADER_ERASED : HEADER_FILLED;
        c.fill = first;
        return c;
    }
    if (system == SYSTEM_WONDERSWAN)
        return check_ws();
    if (system == SYSTEM_NEO_GEO_POCKET)
        return check_ngp();
    return c;
}

header_check header_scanner::check_ws() const {
    header_check c;
    if (bytes < TAIL)
        return c;
    // The last TAIL bytes in order.
    unsigned char last[TAIL];
    // The byte at offset bytes - TAIL + i sits in ring slot (bytes - TAIL + i) % TAIL.
    for (std::size_t i = 0; i < TAIL; ++i)
        last[i] = tail[(bytes - TAIL + i) % TAIL];
    const unsigned char* footer = last + TAIL - FOOTER_SIZE;
    std::uint64_t game = ws_cartridge::calculate_game_size(footer[ROM_SIZE_BYTE]);
    // A code without a size, or a game larger than the dump: the dump is the game.
    if (game == 0 || game > bytes)
        game = bytes;
    // For a 4 MiB dump holding a 1 MiB game, start is 0x300000, which is on a boundary, so
    // sums[0x300] holds the sum before the game.
    const std::uint64_t start = bytes - game;
    // Without a boundary there is no stored sum at the game's start.
    if (start % SUM_STEP != 0) {
        c.verdict = HEADER_SIZE_MISMATCH;
        return c;
    }
    c.game_offset = start;
    c.game_size = game;
    c.stored = static_cast<std::uint16_t>(last[TAIL - 2] | last[TAIL - 1] << 8);
    // The game's sum is the total less the bytes before start, less the two stored bytes, taken
    // modulo 65536.
    c.computed =
        static_cast<std::uint16_t>(sum - sums[start / SUM_STEP] - last[TAIL - 2] - last[TAIL - 1]);
    c.verdict = c.stored == c.computed ? HEADER_CHECKSUM_CORRECT : HEADER_CHECKSUM_WRONG;
    return c;
}

header_check header_scanner::check_ngp() const {
    header_check c;
    // The verdict stays not a game, short dumps included, unless the first HEAD bytes match a
    // licence text.
    c.verdict = HEADER_NOT_A_GAME;
    if (bytes < HEAD)
        return c;
    // Each licence text is exactly HEAD characters, so memcmp covers the whole text and not its
    // terminating null.
    for (const char* licence : LICENCE_TEXTS)
        if (std::memcmp(head, licence, HEAD) == 0)
            c.verdict = HEADER_LICENSED;
    return c;
}

header_check check_header(system_type system, const unsigned char* data, std::size_t n) {
    header_scanner scanner;
    scanner.update(data, n);
    return scanner.check(system);
}
