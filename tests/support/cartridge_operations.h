#pragma once

#include "support/error_of.h"
#include "tasks/task_controller.h"

#include <gtest/gtest.h>

#include <functional>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

// An output stream that takes everything and keeps nothing.
struct discard_sink : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};
struct discard : private discard_sink, public std::ostream {
    discard() : std::ostream(static_cast<discard_sink*>(this)) {}
};

// One transfer of a cartridge, ready to be run (again) against a fresh rig.
template <typename Cart> using cartridge_operation = std::function<void(Cart&, task_controller*)>;

// A restore or compare of the slot from a file holding `file`.
template <typename Cart, typename Result>
cartridge_operation<Cart>
reading(std::string file, Result (Cart::*op)(std::istream&, int, task_controller*), int slot) {
    return [file, op, slot](Cart& cart, task_controller* controller) {
        std::istringstream in(file);
        (cart.*op)(in, slot, controller);
    };
}

// A backup of the slot into a stream that keeps nothing.
template <typename Cart>
cartridge_operation<Cart> writing(void (Cart::*op)(std::ostream&, int, task_controller*),
                                  int slot) {
    return [op, slot](Cart& cart, task_controller* controller) {
        discard out;
        (cart.*op)(out, slot, controller);
    };
}

// Runs an operation that must fail and returns its exception's text, after
// checking what every failure leaves behind: the progress ended failed and the
// devices (anything with is_open()) closed.
template <typename F, typename... Devices>
std::string failure_of(F&& operation, const task_controller& progress, const Devices&... devices) {
    const std::string text = error_of(operation);
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
    for (bool open : {devices.is_open()...})
        EXPECT_FALSE(open);
    return text;
}
