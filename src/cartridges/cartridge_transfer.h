#pragma once

// What the cartridges' backup, restore and compare operations have in common:
// the frame of a transfer (start report, device opened around the walk,
// recovery and failure report on an error), the per-step forwarder, the
// bounded erase wait and the stream helpers.

#include "devices/tandro_device.h"
#include "tasks/forwarding_task_controller.h"
#include "tasks/task_controller.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <stdexcept>

bool transfer_cancelled(task_controller* controller);
void report_transfer_start(task_controller* controller, uint64_t total);
// The final report: cancelled only when the walk stopped short because it was asked to.
void report_transfer_end(task_controller* controller, uint64_t done, uint64_t total);
void report_transfer_failed(task_controller* controller);

[[noreturn]] void transfer_failed();
void close_device_quietly(tandro_device* device);
// Closes the device and opens it again, ignoring failures. Opening selects the
// configuration again, which flushes the endpoints: a reply that a failed
// exchange left behind (its read timed out) is not taken for the answer to
// the next command.
void reopen_device_quietly(tandro_device* device);
// Opens the device around f and closes it again, also when f throws.
void with_device_open(tandro_device* device, const std::function<void()>& f);

void refuse_standard_input(const std::istream& in);
// The length of a stream, which is left positioned at its start.
uint64_t stream_length(std::istream& in, const char* error_text);
// Reads exactly n bytes or fails the transfer: a short file or a failing
// stream must not reach the cartridge.
void read_exactly(std::istream& in, unsigned char* buffer, unsigned int n);
void write_all(std::ostream& out, const unsigned char* data, unsigned int n);

// Runs a chip transfer of n bytes with a forwarder scaled to n on the caller's
// controller, or with no controller at all.
template <typename F>
unsigned int with_forwarder(task_controller* controller, unsigned int n, F f) {
    if (!controller)
        return f(nullptr);
    forwarding_task_controller forwarder(controller);
    forwarder.scale_work_to(static_cast<int>(n));
    return f(&forwarder);
}

// Runs one chip transfer of n bytes through f (as with_forwarder does); a
// short transfer that no cancellation explains fails the transfer. Returns
// the bytes moved.
template <typename F> unsigned int checked_step(task_controller* controller, unsigned int n, F f) {
    const unsigned int moved = with_forwarder(controller, n, f);
    if (moved < n && !transfer_cancelled(controller))
        transfer_failed();
    return moved;
}

template <typename Chip>
unsigned int read_step(Chip& chip, unsigned int address, unsigned char* buffer, unsigned int n,
                       task_controller* controller) {
    return checked_step(controller, n,
                        [&](task_controller* c) { return chip.read_bytes(address, buffer, n, c); });
}

template <typename Chip>
unsigned int program_step(Chip& chip, unsigned int address, const unsigned char* data,
                          unsigned int n, task_controller* controller) {
    return checked_step(
        controller, n, [&](task_controller* c) { return chip.program_bytes(address, data, n, c); });
}

// Polls a running erase until it ends, with an idle update after every poll
// that still sees it running; after poll_limit polls the erase is aborted and
// the transfer fails with timeout_text.
template <typename Chip>
void wait_for_chip_erase(Chip& chip, task_controller* controller, unsigned int poll_limit,
                         const char* timeout_text) {
    unsigned int polls = 0;
    while (chip.test_erasing()) {
        if (controller)
            controller->on_task_update(TASK_RUNNING, 0);
        if (++polls >= poll_limit) {
            chip.abort_erase();
            throw std::runtime_error(timeout_text);
        }
    }
}

// After a failure inside a transfer: let a running erase end (at most
// poll_limit polls, with idle updates when a controller is given) and put the
// chip back in read mode. Nothing here may hide the original exception.
template <typename Chip>
void settle_chip(Chip& chip, task_controller* controller, unsigned int poll_limit) {
    if (chip.is_erasing()) {
        try {
            for (unsigned int polls = 0; polls < poll_limit && chip.test_erasing(); ++polls)
                if (controller)
                    controller->on_task_update(TASK_RUNNING, 0);
        } catch (...) {
        }
    }
    try {
        if (chip.is_erasing())
            chip.abort_erase();
        else
            chip.reset();
    } catch (...) {
    }
}

// The frame of a transfer: the start report, then walk (which returns the
// bytes it moved) with the device open. On a failure settle puts the chips
// right, the device is closed and the failure reported, and the exception
// goes on to the caller. The final report is the caller's.
template <typename Walk, typename Settle>
uint64_t run_transfer(tandro_device* device, task_controller* controller, uint64_t total, Walk walk,
                      Settle settle) {
    report_transfer_start(controller, total);
    try {
        device->open();
        const uint64_t done = walk();
        device->close();
        return done;
    } catch (...) {
        // The recovery's own commands must not read a stale reply, or they
        // fail and leave the chip in autoselect or unlock bypass.
        reopen_device_quietly(device);
        settle();
        close_device_quietly(device);
        report_transfer_failed(controller);
        throw;
    }
}

// run_transfer with its final report.
template <typename Walk, typename Settle>
void run_reported_transfer(tandro_device* device, task_controller* controller, uint64_t total,
                           Walk walk, Settle settle) {
    const uint64_t done = run_transfer(device, controller, total, walk, settle);
    report_transfer_end(controller, done, total);
}
