#pragma once
// What the fuzz targets share: a hard stop for a broken promise, a progress
// sink that checks the reporting protocol, small emulated rigs, and a USB
// device that passes the emulated programmer's traffic through a misbehaving
// cable.

#include "cartridges/ngp_cartridge.h"
#include "devices/ngp_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_timing.h"
#include "tasks/task_controller.h"
#include "usb/disconnected_exception.h"
#include "usb/forwarding_usb_device.h"
#include "usb/timeout_exception.h"
#include "usb/usb_device.h"

// The tests' folder is not on this project's include path.
#include "../support/watched_transfers.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <streambuf>
#include <string>
#include <vector>

// A promise of the code under test does not hold: libFuzzer keeps the input.
[[noreturn]] inline void fuzz_fail(const std::string& what) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::abort();
}

inline void fuzz_check(bool ok, const std::string& what) {
    if (!ok)
        fuzz_fail(what);
}

// Checks the progress protocol of one operation: at most one start, at most
// one end, the end after the start, and never more work done than announced.
class checking_controller : public task_controller {
public:
    explicit checking_controller(int cancel_at = -1) : cancel_mark(cancel_at) {}
    void on_task_start(int n) override {
        fuzz_check(starts == 0 && ends == 0, "operation started twice");
        fuzz_check(n >= 0, "negative amount of work announced");
        ++starts;
        task_controller::on_task_start(n);
    }
    void on_task_update(task_status s, int d) override {
        fuzz_check(starts == 1 && ends == 0, "progress outside of an operation");
        fuzz_check(d >= 0, "negative progress step");
        task_controller::on_task_update(s, d);
        fuzz_check(get_task_work_progress() <= get_task_expected_work(),
                   "more work done than announced");
        if (cancel_mark >= 0 && get_task_work_progress() >= cancel_mark)
            cancel_task();
    }
    void on_task_end(task_status s, int p) override {
        // A failure in the checks ahead of a walk may be reported without a start.
        fuzz_check(ends == 0 && (starts == 1 || s == TASK_FAILED),
                   "operation ended twice or before its start");
        ++ends;
        task_controller::on_task_end(s, p);
    }
    int starts = 0;
    int ends = 0;

private:
    int cancel_mark;
};

// An operation that threw: once it had started it must have ended as failed;
// a refusal ahead of its start must not claim success either.
inline void check_failure_reported(const checking_controller& progress, const std::exception& e,
                                   const char* operation) {
    const bool reported = progress.starts == 0 ? progress.get_task_status() != TASK_COMPLETED
                                               : progress.get_task_status() == TASK_FAILED;
    fuzz_check(reported, std::string(operation) + " failed unreported: " + e.what());
}

inline void check_closed(const tandro_device& device) {
    fuzz_check(!device.is_open(), "an operation left the device open");
}

// Runs one operation of a cartridge on a misbehaving programmer (cancelled
// once cancel_at units are done; -1: never): a failure must have been
// reported, and the device must be closed afterwards, whatever happened.
template <typename Operation>
void fuzz_operation(const tandro_device& device, const char* what, int cancel_at, Operation run) {
    checking_controller progress(cancel_at);
    try {
        run(progress);
    } catch (const std::exception& e) {
        check_failure_reported(progress, e, what);
    }
    check_closed(device);
}

// An output stream that takes everything and keeps nothing.
struct null_buffer : std::streambuf {
    int overflow(int c) override { return c; }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// Erases of 5 ms of modelled time: a few polls each, as on the real chips.
inline sim_timing fuzz_timing() {
    sim_timing t;
    t.ngp_block_erase_ns = 5000000;
    t.ws_block_erase_ns = 5000000;
    t.chip_erase_ns = 20000000;
    return t;
}

// A USB device between the host and an emulated programmer whose replies go
// wrong as a script says: each transfer takes one action from the script
// (pass, replace the bytes, cut short, flip a byte, time out, disconnect).
// When the script runs out everything passes unchanged.
class misbehaving_usb_device : public watched_transfers<usb::forwarding_usb_device> {
public:
    misbehaving_usb_device(std::unique_ptr<usb::usb_device> real, FuzzedDataProvider& script)
        : watched_transfers(real.release()), actions(script) {}

    using watched_transfers::read;
    using watched_transfers::write;
    unsigned int read(unsigned char* data, unsigned int size, unsigned int ms) override {
        const unsigned char action = next_action();
        if (action == 4)
            throw usb::timeout_exception(ms);
        if (action == 5)
            throw usb::disconnected_exception();
        unsigned int got = inner->read(data, size, ms);
        fuzz_check(got <= size, "the emulation read more than asked");
        switch (action) {
        case 1: { // a packet of the script's own making
            const std::vector<unsigned char> bytes = actions.ConsumeBytes<unsigned char>(
                actions.ConsumeIntegralInRange<unsigned int>(0, size));
            std::copy(bytes.begin(), bytes.end(), data);
            got = static_cast<unsigned int>(bytes.size());
            break;
        }
        case 2: // cut short
            got = actions.ConsumeIntegralInRange<unsigned int>(0, got);
            break;
        case 3: // one byte changed
            if (got > 0)
                data[actions.ConsumeIntegralInRange<unsigned int>(0, got - 1)] ^=
                    actions.ConsumeIntegral<unsigned char>();
            break;
        default:
            break;
        }
        return got;
    }

    unsigned int write(const unsigned char* data, unsigned int size, unsigned int ms) override {
        const unsigned char action = next_action();
        if (action == 4)
            throw usb::timeout_exception(ms);
        if (action == 5)
            throw usb::disconnected_exception();
        if (action == 2) // the programmer takes only part of it
            return inner->write(data, actions.ConsumeIntegralInRange<unsigned int>(0, size), ms);
        return inner->write(data, size, ms);
    }

private:
    // Mostly passes: a fault every few transfers keeps the exchanges going
    // far enough to reach the deeper parsers.
    unsigned char next_action() {
        if (actions.remaining_bytes() == 0)
            return 0;
        const unsigned char b = actions.ConsumeIntegral<unsigned char>();
        return b < 128 ? 0 : static_cast<unsigned char>(b % 6);
    }

    FuzzedDataProvider& actions;
};

// Sets every byte of [address, address + n) of an emulated chip to a pattern
// that depends on the address, so that misplaced bytes show.
inline void fill_pattern(sim_flash_chip& chip, unsigned int salt, unsigned int address,
                         unsigned int n) {
    std::vector<unsigned char> bytes(n);
    for (unsigned int i = 0; i < n; ++i)
        bytes[i] = static_cast<unsigned char>((address + i) * 7 + salt + ((address + i) >> 8));
    chip.load(address, bytes.data(), n);
}
