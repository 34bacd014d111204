#pragma once

// Verify after write: a game flash or a save restore reads back what it wrote
// and compares it with the file, as a progress phase of its own.

#include <cstdint>
#include <functional>
#include <istream>
#include <string>

class cartridge;
class task_controller;

enum write_phase {
    WRITE_PHASE_WRITING,
    WRITE_PHASE_VERIFYING,
};

// Told when a phase begins; the controller then gets a fresh start report
// (its progress runs from 0 again) for that phase.
using write_phase_listener = std::function<void(write_phase)>;

// "Verification after writing failed at 0x…", the address in upper-case
// hexadecimal of at least six digits.
std::string verification_failure_text(std::uint64_t address);

// Reads back what a restore of `in` to the slot wrote and compares. Throws
// std::runtime_error with verification_failure_text() at the first byte that
// differs. A cartridge that cannot name the address (neither of the two
// kinds) is compared as a whole, and a difference then throws
// "Verification after writing failed: the cartridge differs from the file".
// Returns normally when equal or when the controller was cancelled.
void verify_written_game_data(cartridge& cart, std::istream& in, int slot,
                              task_controller* controller);
void verify_written_save_data(cartridge& cart, std::istream& in, int slot,
                              task_controller* controller);

// The restore, then (when verify is true and the restore was not cancelled)
// the read-back from the start of `in`. Exceptions of either phase pass on.
void restore_game_data_verified(cartridge& cart, std::istream& in, int slot,
                                task_controller* controller, bool verify,
                                const write_phase_listener& phase = write_phase_listener());
void restore_save_data_verified(cartridge& cart, std::istream& in, int slot,
                                task_controller* controller, bool verify,
                                const write_phase_listener& phase = write_phase_listener());
