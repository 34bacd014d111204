#include "verify/write_verification.h"

#include "cartridges/cartridge.h"
#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"
#include "tasks/task_controller.h"

#include <cstdio>
#include <stdexcept>

namespace {

template <typename Cart>
bool game_read_back(Cart& c, std::istream& in, int slot, task_controller* controller,
                    std::uint64_t* at) {
    return c.verify_written_game_data(in, slot, controller, at);
}

template <typename Cart>
bool save_read_back(Cart& c, std::istream& in, int slot, task_controller* controller,
                    std::uint64_t* at) {
    return c.verify_written_save_data(in, slot, controller, at);
}

// The read-back itself ended normally; the operation did not.
[[noreturn]] void fail(task_controller* controller, const std::string& text) {
    if (controller)
        controller->on_task_end(TASK_FAILED, controller->get_task_work_progress());
    throw std::runtime_error(text);
}

void rewind(std::istream& in) {
    in.clear();
    in.seekg(0, std::ios::beg);
    if (!in)
        throw std::runtime_error("Unable to read the file again for verification");
}

template <typename NgpReadBack, typename WsReadBack, typename Compare>
void verify_written(cartridge& cart, std::istream& in, int slot, task_controller* controller,
                    NgpReadBack ngp_read_back, WsReadBack ws_read_back, Compare compare) {
    rewind(in);
    std::uint64_t at = 0;
    bool equal = true;
    if (auto* ngp = dynamic_cast<ngp_cartridge*>(&cart))
        equal = ngp_read_back(*ngp, in, slot, controller, &at);
    else if (auto* ws = dynamic_cast<ws_cartridge*>(&cart))
        equal = ws_read_back(*ws, in, slot, controller, &at);
    else if (!compare(cart, in, slot, controller))
        fail(controller, "Verification after writing failed: the cartridge differs from the file");
    if (!equal)
        fail(controller, verification_failure_text(at));
}

bool cancelled(task_controller* controller) {
    return controller && controller->is_task_cancelled();
}

} // namespace

std::string verification_failure_text(std::uint64_t address) {
    char text[64];
    std::snprintf(text, sizeof text, "Verification after writing failed at 0x%06llX",
                  static_cast<unsigned long long>(address));
    return text;
}

void verify_written_game_data(cartridge& cart, std::istream& in, int slot,
                              task_controller* controller) {
    verify_written(cart, in, slot, controller, game_read_back<ngp_cartridge>,
                   game_read_back<ws_cartridge>,
                   [](cartridge& c, std::istream& i, int s, task_controller* t) {
                       return c.compare_cartridge_game_data(i, s, t);
                   });
}

void verify_written_save_data(cartridge& cart, std::istream& in, int slot,
                              task_controller* controller) {
    verify_written(cart, in, slot, controller, save_read_back<ngp_cartridge>,
                   save_read_back<ws_cartridge>,
                   [](cartridge& c, std::istream& i, int s, task_controller* t) {
                       return c.compare_cartridge_save_data(i, s, t);
                   });
}

void restore_game_data_verified(cartridge& cart, std::istream& in, int slot,
                                task_controller* controller, bool verify,
                                const write_phase_listener& phase) {
    if (phase)
        phase(WRITE_PHASE_WRITING);
    cart.restore_cartridge_game_data(in, slot, controller);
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
