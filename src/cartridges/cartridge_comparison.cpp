/*
 * Counts the differences in each run of compared bytes and builds the result for a file that is
 * too large. It also sends a comparison's final progress report and forwards the free functions to
 * the cartridge's virtual methods.
 */
#include "cartridges/cartridge_comparison.h"

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_transfer.h"

#include <algorithm>

void data_comparison::count(const unsigned char* cartridge_bytes, const unsigned char* file_bytes,
                            unsigned int n, std::uint64_t file_offset, std::uint64_t address) {
    // The first differing pair is found. If there is none, the run changes nothing, and equal
    // stays as earlier runs left it.
    const auto first = std::mismatch(cartridge_bytes, cartridge_bytes + n, file_bytes);
    if (first.first == cartridge_bytes + n)
        return;
    const auto at = static_cast<std::uint64_t>(first.first - cartridge_bytes);
    // A walk may go from the top of a slot down: keep the lowest offset.
    if (equal || file_offset + at < first_file_offset) {
        first_file_offset = file_offset + at;
        first_address = address + at;
    }
    equal = false;
    // Counting starts at the first mismatch, since the earlier bytes are equal. A run of 8 bytes
    // where bytes 2 and 5 differ adds 2.
    for (unsigned int i = static_cast<unsigned int>(at); i < n; ++i)
        differing_bytes += cartridge_bytes[i] != file_bytes[i];
}

data_comparison larger_file_comparison() {
    data_comparison larger;
    larger.equal = false;
    larger.file_too_large = true;
    return larger;
}

void report_comparison_end(task_controller* controller, comparison_mode mode,
                           const data_comparison& result, std::uint64_t done, std::uint64_t total) {
    // A read-back that differs after 4096 of 65536 bytes reports 4096 of 4096. Every other case
    // reports done of total.
    report_transfer_end(controller, done, mode == COMPARE_WRITTEN && !result.equal ? done : total);
}

data_comparison compare_game_data_in_full(cartridge& cart, std::istream& in, int slot,
                                          task_controller* controller) {
    return cart.compare_game_data_in_full(in, slot, controller);
}

data_comparison compare_save_data_in_full(cartridge& cart, std::istream& in, int slot,
                                          task_controller* controller) {
    return cart.compare_save_data_in_full(in, slot, controller);
}

void set_read_policy(cartridge& cart, const read_policy& policy) {
    cart.set_read_policy(policy);
}
