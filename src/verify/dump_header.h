#pragma once

// What a game dump's own header says about it, worked out while the dump
// streams by (no second pass over the file):
// - WonderSwan: the ROM's checksum, the 16-bit sum of every byte of the game
//   but its last two, stored low byte first in those two. The footer (the
//   last 10 bytes) gives the game's size; a game smaller than the dump sits at
//   its end (at the top of its slot), and the sum is taken over that part.
// - Neo Geo Pocket: the licence text that opens every game header.
// - Either: a dump of one byte value throughout (erased flash, or no contact).

#include "base/system_type.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum header_verdict {
    // Nothing to check: no dump, or one too short to hold a header.
    HEADER_NOT_CHECKED,
    // WonderSwan checksum.
    HEADER_CHECKSUM_CORRECT,
    HEADER_CHECKSUM_WRONG,
    // A WonderSwan dump whose size does not fit what its footer says.
    HEADER_SIZE_MISMATCH,
    // Neo Geo Pocket licence text.
    HEADER_LICENSED,
    HEADER_NOT_A_GAME,
    // Every byte 0xFF; every byte the same other value.
    HEADER_ERASED,
    HEADER_FILLED,
    // A dump of several slots holds no one game header.
    HEADER_SEVERAL_SLOTS,
};

struct header_check {
    header_verdict verdict = HEADER_NOT_CHECKED;
    // HEADER_FILLED: the value of every byte.
    unsigned char fill = 0;
    // The WonderSwan checksum: the game's part of the dump, the sum stored in
    // its last two bytes and the sum of the rest.
    std::uint64_t game_offset = 0;
    std::uint64_t game_size = 0;
    std::uint16_t stored = 0;
    std::uint16_t computed = 0;

    // The checksum gave a verdict on the dump (right or wrong).
    bool is_checksum() const {
        return verdict == HEADER_CHECKSUM_CORRECT || verdict == HEADER_CHECKSUM_WRONG;
    }
    // The line for the user ("Header checksum: correct", ...); empty when
    // nothing was checked.
    std::string text() const;
    // A short name for machines ("correct", "wrong", ...).
    const char* name() const;
};

// Gathers, byte by byte, what the checks need: the first bytes, the last
// bytes, the running 16-bit sum (and its value at every SUM_STEP boundary,
// where a game smaller than the dump may begin), and whether every byte is
// the same.
class header_scanner {
public:
    // Games are whole multiples of this; where one starts inside a dump its
    // sums are kept.
    static constexpr std::uint64_t SUM_STEP = 0x1000;

    void update(const unsigned char* data, std::size_t n);
    std::uint64_t size() const { return bytes; }
    header_check check(system_type system) const;

private:
    header_check check_ws() const;
    header_check check_ngp() const;

    static constexpr std::size_t HEAD = 28;
    static constexpr std::size_t TAIL = 16;

    std::uint64_t bytes = 0;
    unsigned char head[HEAD] = {};
    unsigned char tail[TAIL] = {}; // the last TAIL bytes, in a ring
    std::uint16_t sum = 0;
    // sums[k]: the sum of the bytes before offset k * SUM_STEP.
    std::vector<std::uint16_t> sums{0};
    unsigned char first = 0;
    bool uniform = true;
};

// The checks of a whole dump in memory.
header_check check_header(system_type system, const unsigned char* data, std::size_t n);
