#pragma once

#include "cartridges/ws_cartridge.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ws_programmer.h"
#include "support/error_of.h"
#include "tasks/task_controller.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

// The host stack on an emulated WonderSwan programmer: the device (which owns
// the emulated USB device) and the cartridge that it builds.
struct ws_rig {
    std::shared_ptr<sim_ws_cartridge> chips;
    sim_ws_programmer* usb;
    std::unique_ptr<ws_tandro_device> device;
    std::unique_ptr<ws_cartridge> cart;

    explicit ws_rig(std::unique_ptr<sim_ws_programmer> programmer)
        : chips(programmer->cartridge()), usb(programmer.get()),
          device(new ws_tandro_device(programmer.release())) {
        device->init();
        cart.reset(static_cast<ws_cartridge*>(device->build_cartridge()));
    }
};

// A blank cartridge whose erases take `erase_ns` of modelled time.
inline std::unique_ptr<sim_ws_programmer> ws_blank_programmer(const sim_ws_slot_layout& layout,
                                                              std::uint64_t erase_ns) {
    sim_timing timing;
    timing.ws_block_erase_ns = erase_ns;
    auto chips = std::make_shared<sim_ws_cartridge>(layout, nullptr, timing);
    return std::make_unique<sim_ws_programmer>(chips);
}

inline sim_ws_slot_layout ws_layout(unsigned int slots, unsigned int exponent) {
    sim_ws_slot_layout layout;
    layout.num_slots = slots;
    layout.slot_size_exponent = exponent;
    return layout;
}

inline std::string ws_text(const std::vector<unsigned char>& v) {
    return std::string(v.begin(), v.end());
}

inline std::vector<unsigned char> ws_bytes(const std::string& s) {
    return std::vector<unsigned char>(s.begin(), s.end());
}

// Cancels the operation once a number of units has been reported.
struct ws_cancel_at : task_controller {
    int at;
    explicit ws_cancel_at(int n) : at(n) {}
    void on_task_update(task_status s, int d) override {
        task_controller::on_task_update(s, d);
        if (get_task_work_progress() >= at)
            cancel_task();
    }
};
