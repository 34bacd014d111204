// What recording a capture costs the host: the same transfers on the
// emulated programmers with and without a capture being written, in one run.
// The emulation answers a transfer far faster than the USB library and the
// kernel do, so the ratio of host times here is the most recording can add;
// beside it, the time recording adds to each transfer, and the ratio against
// what the user waits for (host time plus the programmer's modelled time).
#include "capture/capture_writer.h"
#include "capture/recording_usb_device.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_shared_usb_device.h"
#include "sim/sim_ws_programmer.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// CPU time of this thread, which makes the transfers and writes the capture.
double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

struct figures {
    double plain = 1e30;
    double recorded = 1e30;
    std::uint64_t transfers = 0;
    double modelled = 0;
};

// Runs the work on the programmer without and with recording, by turns, and
// keeps the fastest of each. The capture is written to memory-backed files,
// and each one is out of the program (flushed) before its time is taken.
figures compare(const std::shared_ptr<sim_usb_device>& sim,
                const std::function<void(tandro_device&)>& work, int rounds) {
    const std::string path = "/dev/shm/capture_overhead_bench_" + std::to_string(getpid());
    figures f;
    for (int round = 0; round < rounds; ++round) {
        {
            std::unique_ptr<tandro_device> p(
                device_manager::build_tandro_device(new sim_shared_usb_device(sim)));
            p->open();
            const std::uint64_t before = sim->transfer_count();
            const std::uint64_t modelled = sim->now_ns();
            const double start = thread_seconds();
            work(*p);
            f.plain = std::min(f.plain, thread_seconds() - start);
            f.transfers = sim->transfer_count() - before;
            f.modelled = static_cast<double>(sim->now_ns() - modelled) / 1e9;
        }
        {
            auto capture = std::make_shared<usb::capture_writer>(path);
            std::unique_ptr<tandro_device> p(device_manager::build_tandro_device(
                new usb::recording_usb_device(new sim_shared_usb_device(sim), capture, 1, 2)));
            p->open();
            const double start = thread_seconds();
            work(*p);
            capture->flush();
            f.recorded = std::min(f.recorded, thread_seconds() - start);
        }
    }
    std::remove(path.c_str());
    return f;
}

void print(const char* what, const figures& f) {
    const double n = static_cast<double>(f.transfers);
    std::printf("  %-28s %6llu transfers: host time %7.0f ns a transfer without recording, "
                "%7.0f ns with (x%.3f), recording adds %4.0f ns a transfer; with the modelled "
                "time x%.5f\n",
                what, static_cast<unsigned long long>(f.transfers), f.plain / n * 1e9,
                f.recorded / n * 1e9, f.recorded / f.plain, (f.recorded - f.plain) / n * 1e9,
                (f.recorded + f.modelled) / (f.plain + f.modelled));
}

} // namespace

int main() {
    std::printf("Recording a capture (one run; fastest of 7 rounds each)\n");
    constexpr int ROUNDS = 7;
    std::vector<unsigned char> buffer(4 * 1024 * 1024);

    std::shared_ptr<sim_usb_device> ngp(sim_make_ngp_pellix());
    print("NGP byte reads (64 B)", compare(
                                       ngp,
                                       [](tandro_device& p) {
                                           for (unsigned int a = 0; a < 20000; ++a)
                                               p.read_word(0, a);
                                       },
                                       ROUNDS));
    print("NGP bulk read of 2 MiB", compare(
                                        ngp,
                                        [&buffer](tandro_device& p) {
                                            p.read_bytes(0, 0, buffer.data(), 2 * 1024 * 1024,
                                                         nullptr);
                                        },
                                        ROUNDS));
    std::shared_ptr<sim_usb_device> ws(sim_ws_make_multigame_programmer());
    print("WS bulk read of 4 MiB SRAM", compare(
                                            ws,
                                            [&buffer](tandro_device& p) {
                                                p.read_bytes(1, 0, buffer.data(), 4 * 1024 * 1024,
                                                             nullptr);
                                            },
                                            ROUNDS));
    return 0;
}
