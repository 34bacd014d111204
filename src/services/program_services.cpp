/*
 * Holds one program run's long-lived services. make_registry builds the USB, emulated or replayed
 * registry; the first two share a capture_switch with their recording devices, so a capture can be
 * started or stopped at any time by swapping the switch's writer. The shipped catalogs, the dump
 * services and the learning catalogs built over both are opened on first use. The constructor
 * opens any capture before the registry exists, and finish() and the destructor drop the registry
 * before the capture is stopped.
 */
#include "services/program_services.h"

#include "capture/capture_switch.h"
#include "capture/capture_writer.h"
#include "capture/pcapng_format.h"
#include "capture/recording_libusb_device_manager.h"
#include "capture/recording_usb_device.h"
#include "capture/replay_device_manager.h"
#include "catalogs/ngp_game_catalog.h"
#include "catalogs/ws_game_catalog.h"
#include "devices/libusb_device_manager.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_state_store.h"
#include "sim/sim_usb_device.h"
#include "verify/dump_services.h"
#include "verify/learned_catalog.h"

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace {

// The emulated programmers sit on bus 1 behind its root hub (device 1).
constexpr unsigned int EMULATED_BUS = 1;

// A file that exists and is not a capture (pcapng or pcap, plain or gzip):
// a mistyped --capture must not overwrite the user's ROM.
bool holds_something_else(const std::string& path) {
    // A file that cannot be opened, or an empty one, is treated as free to overwrite; a file of
    // one to three bytes is not a capture.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    unsigned char head[4] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    if (in.gcount() == 0)
        return false; // empty
    if (in.gcount() < 4)
        return true;
    // head[3] is widened before its 24-bit shift, so a top byte of 0x80 or more does not overflow
    // a signed int.
    const std::uint32_t little =
        head[0] | head[1] << 8 | head[2] << 16 | static_cast<std::uint32_t>(head[3]) << 24;
    const std::uint32_t big =
        head[3] | head[2] << 8 | head[1] << 16 | static_cast<std::uint32_t>(head[0]) << 24;
    // Both byte orders are tried because a capture may be written in either.
    for (std::uint32_t magic :
         {usb::PCAPNG_SECTION_HEADER_BLOCK, usb::PCAP_MICROSECONDS, usb::PCAP_NANOSECONDS})
        if (little == magic || big == magic)
            return false;
    // Gzip's two-byte signature is accepted without looking inside the compressed data.
    return !(head[0] == 0x1F && head[1] == 0x8B);
}

} // namespace

program_services::program_services(const services_options& options) : options(options) {
    if (this->options.program_folder.empty())
        this->options.program_folder = running_program_folder();
    // A replayed registry gets no switch, so can_record() is false and start_recording() throws.
    if (options.registry != REGISTRY_REPLAY)
        recorder = std::make_shared<usb::capture_switch>();
    // Recording from the start: the capture opens before the first device.
    if (!options.capture.empty())
        start_recording(options.capture);
    make_registry();
}

void program_services::make_registry() {
    switch (options.registry) {
    case REGISTRY_EMULATED: {
        // With a state directory, every emulated device is attached to the store, which finish()
        // later saves.
        emulated = sim_device_manager::default_devices();
        for (const auto& device : emulated)
            device->set_real_time(options.emulated_real_time);
        if (!options.emulated_state.empty()) {
            state = std::make_unique<sim_state_store>(options.emulated_state);
            for (const auto& device : emulated)
                state->attach_device(*device);
        }
        // The factory lambda holds its own reference to the switch, so each recording device
        // reaches it for as long as the lambda lives.
        std::shared_ptr<usb::capture_switch> source = recorder;
        auto registry = std::make_unique<sim_device_manager>(
            [source](usb::usb_device* device, unsigned int bus_id) -> usb::usb_device* {
                // The capture gives each device an address one past its registry id, on the
                // emulated bus.
                return new usb::recording_usb_device(device, source, EMULATED_BUS, bus_id + 1);
            });
        for (const auto& device : emulated)
            registry->plug(device);
        devices = std::move(registry);
        break;
    }
    case REGISTRY_REPLAY:
        devices = std::make_unique<replay_device_manager>(options.replay_capture);
        break;
    case REGISTRY_USB:
        devices = std::make_unique<recording_libusb_device_manager>(recorder);
        break;
    }
}

bool program_services::recording() const {
    return recorder && recorder->current() != nullptr;
}

void program_services::start_recording(const std::string& path) {
    if (!recorder)
        throw std::runtime_error("A replayed capture cannot be recorded");
    if (path.empty())
        throw std::runtime_error("No file to record the USB traffic into");
    // Checked before the current capture is stopped, so a refused path leaves any recording
    // running.
    if (holds_something_else(path))
        throw std::runtime_error(path + ": the file exists and is not a USB capture; it is left "
                                        "as it is");
    // The current capture is written out first: it may be the same file.
    stop_recording();
    auto capture = std::make_shared<usb::capture_writer>(path);
    // The switch takes the new writer; last_capture keeps it after a stop so a report can still
    // read it.
    recorder->exchange(capture);
    last_capture = std::move(capture);
}

void program_services::stop_recording() {
    if (!recorder)
        return;
    // exchange() hands back the writer it replaced; null when nothing was recording.
    if (std::shared_ptr<usb::capture_writer> ended = recorder->exchange(nullptr))
        ended->flush();
}

std::string program_services::capture_path() const {
    return last_capture ? last_capture->path() : std::string();
}

std::string program_services::flush_capture() {
    if (!last_capture)
        return std::string();
    // Works on the last capture even after stop_recording(), which is how the report reads a
    // finished one.
    last_capture->flush();
    return last_capture->error();
}

program_services::program_services(const services_options& options,
                                   std::unique_ptr<device_manager> registry)
    : options(options), devices(std::move(registry)) {
    if (this->options.program_folder.empty())
        this->options.program_folder = running_program_folder();
}

program_services::~program_services() {
    // As at start-up in reverse: the registry first (its thread stops before
    // anything it might reach goes), then the catalogs.
    devices.reset();
    stop_recording();
    // The learning catalogs hold pointers to the shipped catalogs, so they go first while those
    // pointers are still valid.
    ws_named.reset();
    ngp_named.reset();
    ws.reset();
    ngp.reset();
}

std::string program_services::catalog_path(system_type system) const {
    // Systems without a catalog get an empty path; shipped_catalog throws for them.
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
        return options.program_folder + "/ngpgames.db";
    case SYSTEM_WONDERSWAN:
        return options.program_folder + "/wsgames.db";
    default:
        return std::string();
    }
}

game_catalog& program_services::shipped_catalog(system_type system) {
    const std::string path = catalog_path(system);
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
        // Opened once and cached; a throwing constructor leaves the pointer null, so the next call
        // tries again.
        if (!ngp)
            ngp = std::make_unique<ngp_game_catalog>(path.c_str());
        return *ngp;
    case SYSTEM_WONDERSWAN:
        if (!ws)
            ws = std::make_unique<ws_game_catalog>(path.c_str());
        return *ws;
    default:
        throw std::invalid_argument("No game catalog for this system");
    }
}

game_catalog* program_services::games(system_type system) {
    std::unique_ptr<learning_game_catalog>* named = nullptr;
    if (system == SYSTEM_NEO_GEO_POCKET)
        named = &ngp_named;
    else if (system == SYSTEM_WONDERSWAN)
        named = &ws_named;
    else
        return nullptr;
    // shipped_catalog() runs before the assignment, so if it throws the slot stays null and a
    // later call retries.
    if (!*named)
        *named =
            std::make_unique<learning_game_catalog>(&shipped_catalog(system), &dumps()->learned());
    return named->get();
}

dump_services* program_services::dumps() {
    if (!checks)
        checks = std::make_unique<dump_services>(options.program_folder, options.learned_path);
    return checks.get();
}

void program_services::finish() {
    // No refresh pass may run while the memories are read.
    devices.reset();
    stop_recording();
    if (state)
        state->save();
}
