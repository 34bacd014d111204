/*
 * Default behaviour of the cartridge base class for kinds that do not override it. The full
 * comparisons and read-backs fall back on the answer of the pure compare_cartridge_*_data methods,
 * and the metadata queries report nothing.
 */
#include "cartridges/cartridge.h"

cartridge::~cartridge() = default;

// The policy is ignored, so the cartridge keeps reading as before.
void cartridge::set_read_policy(const read_policy&) {}

data_comparison cartridge::compare_game_data_in_full(std::istream& in, int slot,
                                                     task_controller* controller) {
    // Only equal is filled in. complete, differing_bytes and both offsets stay 0 even when the
    // data differs.
    data_comparison answer;
    answer.equal = compare_cartridge_game_data(in, slot, controller);
    return answer;
}

data_comparison cartridge::compare_save_data_in_full(std::istream& in, int slot,
                                                     task_controller* controller) {
    data_comparison answer;
    answer.equal = compare_cartridge_save_data(in, slot, controller);
    return answer;
}

bool cartridge::verify_written_game_data(std::istream& in, int slot, task_controller* controller,
                                         std::uint64_t* first_difference) {
    const bool equal = compare_cartridge_game_data(in, slot, controller);
    // The base class cannot locate the difference, so the marker is stored. An equal result leaves
    // *first_difference unwritten.
    if (!equal && first_difference)
        *first_difference = UNKNOWN_ADDRESS;
    return equal;
}

bool cartridge::verify_written_save_data(std::istream& in, int slot, task_controller* controller,
                                         std::uint64_t* first_difference) {
    const bool equal = compare_cartridge_save_data(in, slot, controller);
    if (!equal && first_difference)
        *first_difference = UNKNOWN_ADDRESS;
    return equal;
}

const ngp_game_metadata* cartridge::game_header(int) const {
    return nullptr;
}

const ws_game_metadata* cartridge::game_footer(int) const {
    return nullptr;
}

// 0 is the "states no size" answer, as the header describes.
unsigned int cartridge::get_game_size(int) const {
    return 0;
}
