// Records the regression captures: each session of capture_sessions() on a
// fresh emulated programmer, recorded as device 2 on bus 1 with the
// programmer's modelled clock for timestamps (so that the files come out the
// same on every run), with what the operation gave beside each capture, and
// a umockdev description of each programmer.
//
// Usage: record_captures FOLDER (scripts/record-captures runs it).
#include "capture/capture_writer.h"
#include "capture/recording_usb_device.h"
#include "devices/tandro_device.h"
#include "sim/sim_shared_usb_device.h"
#include "sim/sim_usb_device.h"
#include "support/capture_sessions.h"
#include "support/usb_transfer_log.h"

#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <set>
#include <string>

namespace {

// 2024-01-01 00:00:00 UTC, the modelled clock's zero.
constexpr std::int64_t EPOCH_NS = 1704067200LL * 1000000000LL;

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    std::set<std::string> described;
    try {
        for (const capture_session& session : capture_sessions()) {
            const std::string path = folder + "/" + session.name + ".pcapng";
            std::shared_ptr<sim_usb_device> emulated = session.make_programmer();
            std::string result;
            {
                auto capture = std::make_shared<usb::capture_writer>(path, [emulated] {
                    return EPOCH_NS + static_cast<std::int64_t>(emulated->now_ns());
                });
                std::unique_ptr<tandro_device> programmer =
                    set_up_programmer(new usb::recording_usb_device(
                        new sim_shared_usb_device(emulated), capture, CAPTURE_BUS, CAPTURE_DEVICE));
                result = run_capture_session(session, *programmer);
                programmer.reset();
                capture->flush();
                if (!capture->error().empty())
                    throw std::runtime_error(capture->error());
            }
            write_file(folder + "/" + session.name + ".expected", result + "\n");
            std::printf("%-26s %s\n", session.name.c_str(), result.c_str());
            if (described.insert(session.programmer).second)
                write_file(folder + "/" + session.programmer + ".umockdev",
                           umockdev_description(*session.make_programmer()));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "record_captures: %s\n", e.what());
        return 1;
    }
    return 0;
}
