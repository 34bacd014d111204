#pragma once

// Comparisons of a cartridge with a file that tell where they differ, and the
// read policy of a cartridge, for any cartridge.

#include "cartridges/read_policy.h"

#include <cstdint>
#include <istream>

class cartridge;
class task_controller;

// What a comparison found. Offsets and addresses are those of the first byte
// that differs: its offset in the file and its cartridge address (for a game
// the bus address inside the slot, or the position in the whole cartridge
// for slot -1; for a WonderSwan save the save memory address; for a Neo Geo
// Pocket save the chip address, counted over the chips of the range).
struct data_comparison {
    bool equal = true;
    // The file is larger than what it would be compared with: nothing was read.
    bool file_too_large = false;
    // Every byte of the file was compared (neither cancelled nor stopped at
    // the first difference), so differing_bytes is the whole count.
    bool complete = false;
    std::uint64_t differing_bytes = 0;
    std::uint64_t first_file_offset = 0;
    std::uint64_t first_address = 0;

    // Counts the differences of n bytes read from the cartridge; file_offset
    // and address are those of the run's first byte.
    void count(const unsigned char* cartridge_bytes, const unsigned char* file_bytes,
               unsigned int n, std::uint64_t file_offset, std::uint64_t address);
};

// The comparisons of compare_cartridge_game_data and compare_cartridge_save_data,
// with the same checks, file placement and progress, but read to the end of
// the file (unless cancelled) so that they can say where the cartridge
// differs and by how many bytes: cartridge::compare_game_data_in_full (and
// _save_data). For a cartridge of another kind only the answer is known
// (complete stays false).
data_comparison compare_game_data_in_full(cartridge& cart, std::istream& in, int slot,
                                          task_controller* controller);
data_comparison compare_save_data_in_full(cartridge& cart, std::istream& in, int slot,
                                          task_controller* controller);

// How the cartridge reads in its backups and comparisons from now on
// (cartridge::set_read_policy). A cartridge of another kind reads as it
// always does.
void set_read_policy(cartridge& cart, const read_policy& policy);

// ---- for the cartridges ----------------------------------------------------

// How a cartridge's comparison runs: the answer of compare_cartridge_*_data
// (up to the first difference), the full comparison (to the end), or the
// read-back of what a restore wrote (up to the first difference, with the
// restore's checks: a file it would refuse is an error, not an answer).
enum comparison_mode {
    COMPARE_TO_FIRST_DIFFERENCE,
    COMPARE_TO_THE_END,
    COMPARE_WRITTEN,
};

// The comparison of a file larger than what it would be compared with.
data_comparison larger_file_comparison();
// A comparison's final report, done of total bytes compared. A read-back that
// found a difference ends completed at what it compared.
void report_comparison_end(task_controller* controller, comparison_mode mode,
                           const data_comparison& result, std::uint64_t done, std::uint64_t total);
