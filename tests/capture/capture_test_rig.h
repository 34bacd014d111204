#pragma once

#include "capture/capture_reader.h"
#include "capture/capture_writer.h"
#include "capture/recording_usb_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_shared_usb_device.h"
#include "support/random_bytes.h"
#include "support/usb_transfer_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

inline std::string capture_temp_path(const std::string& name) {
    return ::testing::TempDir() + "capture_test_" + std::to_string(getpid()) + "_" + name;
}

inline std::vector<usb::captured_event> events_of(const std::string& path) {
    usb::capture_reader reader(path);
    std::vector<usb::captured_event> events;
    usb::captured_event e;
    while (reader.next(e))
        events.push_back(e);
    return events;
}

// A "Neo Geo USB Pellix" with one 512 KiB chip whose erases take 5 ms.
inline std::shared_ptr<sim_ngp_programmer> small_pellix(const std::string& serial = "REC-0001") {
    sim_ngp_chip_spec chip;
    chip.device_id = 0xAB;
    sim_timing quick;
    quick.ngp_block_erase_ns = 5000000;
    return std::shared_ptr<sim_ngp_programmer>(
        sim_make_ngp_pellix(sim_make_ngp_cartridge({chip}, quick), serial));
}

// An emulated programmer whose transfers are recorded into a capture of its
// own as device 5 on bus 1, and listed as the host made them. The file goes
// with the rig.
struct recorded_programmer {
    std::string path;
    std::shared_ptr<usb::capture_writer> capture;
    std::shared_ptr<sim_ngp_programmer> sim = small_pellix();
    std::shared_ptr<std::vector<logged_transfer>> log =
        std::make_shared<std::vector<logged_transfer>>();
    // Owned by whoever sets it up.
    usb::recording_usb_device* usb;

    explicit recorded_programmer(const std::string& name,
                                 usb::capture_writer::clock_function clock = {})
        : path(capture_temp_path(name)),
          capture(std::make_shared<usb::capture_writer>(path, std::move(clock))),
          usb(new usb::recording_usb_device(
              new usb_transfer_log(new sim_shared_usb_device(sim), log), capture, 1, 5)) {}
    recorded_programmer(const recorded_programmer&) = delete;
    recorded_programmer& operator=(const recorded_programmer&) = delete;
    ~recorded_programmer() { std::remove(path.c_str()); }
};

inline std::vector<unsigned char> packet_with_code(unsigned char code) {
    std::vector<unsigned char> p(64, 0);
    p[0] = code;
    return p;
}

// An event of a bulk transfer of device 5 on bus 1 (the rig's).
inline usb::usbmon_event bulk_event(std::uint64_t urb_id, char type, std::uint8_t endpoint,
                                    std::int32_t status, std::uint32_t length,
                                    std::uint32_t captured) {
    usb::usbmon_event e;
    e.urb_id = urb_id;
    e.type = type;
    e.endpoint = endpoint;
    e.bus = 1;
    e.device = 5;
    e.status = status;
    e.length = length;
    e.captured_length = captured;
    return e;
}
