/*
 * Wraps a cartridge restore with an optional read-back check. The restore_*_verified functions
 * report each phase, run the restore, then rewind the same stream and call the cartridge's own
 * verify method. fail_unless_equal turns a mismatch into a failed task end on the controller,
 * followed by std::runtime_error. Callers therefore see a failure even though the read-back itself
 * completed.
 */
#include "verify/write_verification.h"

#include "cartridges/cartridge.h"
#include "tasks/task_controller.h"

#include <cstdio>
#include <stdexcept>

namespace {

// The read-back itself ended normally; the operation did not.
[[noreturn]] void fail(task_controller* controller, const std::string& text) {
    // The end report uses the progress reached so far, so the controller closes the task as failed
    // before the exception leaves.
    if (controller)
        controller->on_task_end(TASK_FAILED, controller->get_task_work_progress());
    throw std::runtime_error(text);
}

void rewind(std::istream& in) {
    // clear() comes first because the restore may have left eof set on the stream, which would
    // make seekg fail.
    in.clear();
    in.seekg(0, std::ios::beg);
    if (!in)
        throw std::runtime_error("Unable to read the file again for verification");
}

// The read-back's answer: equal, or the address of the first difference
// (cartridge::UNKNOWN_ADDRESS where the cartridge cannot tell it).
void fail_unless_equal(task_controller* controller, bool equal, std::uint64_t at) {
    if (equal)
        return;
    if (at == cartridge::UNKNOWN_ADDRESS)
        fail(controller, "Verification after writing failed: the cartridge differs from the file");
    fail(controller, verification_failure_text(at));
}

bool cancelled(task_controller* controller) {
    return controller && controller->is_task_cancelled();
}

} // namespace

std::string verification_failure_text(std::uint64_t address) {
    char text[64];
    // %06llX pads to six hex digits and grows past them when needed, e.g. 0x1F gives 0x00001F.
    std::snprintf(text, sizeof text, "Verification after writing failed at 0x%06llX",
                  static_cast<unsigned long long>(address));
    return text;
}

void verify_written_game_data(cartridge& cart, std::istream& in, int slot,
                              task_controller* controller) {
    rewind(in);
    std::uint64_t at = 0;
    const bool equal = cart.verify_written_game_data(in, slot, controller, &at);
    fail_unless_equal(controller, equal, at);
}

void verify_written_save_data(cartridge& cart, std::istream& in, int slot,
                              task_controller* controller) {
    rewind(in);
    std::uint64_t at = 0;
    const bool equal = cart.verify_written_save_data(in, slot, controller, &at);
    fail_unless_equal(controller, equal, at);
}

void restore_game_data_verified(cartridge& cart, std::istream& in, int slot,
                                task_controller* controller, bool verify,
                                const write_phase_listener& phase) {
    if (phase)
        phase(WRITE_PHASE_WRITING);
    cart.restore_cartridge_game_data(in, slot, controller);
    // A cancelled restore skips the read-back, which would otherwise compare a partly written
    // cartridge with the whole file.
    if (!verify || cancelled(controller))
        return;
    if (phase)
        phase(WRITE_PHASE_VERIFYING);
    verify_written_game_data(cart, in, slot, controller);
}

void restore_save_data_verified(cartridge& cart, std::istream& in, int slot,
                                task_controller* controller, bool verify,
                                const write_phase_listener& phase) {
    if (phase)
        phase(WRITE_PHASE_WRITING);
    cart.restore_cartridge_save_data(in, slot, controller);
    if (!verify || cancelled(controller))
        return;
    if (phase)
        phase(WRITE_PHASE_VERIFYING);
    verify_written_save_data(cart, in, slot, controller);
}
