/*
 * Builds the program's shared services on demand and owns them: a device registry chosen at
 * construction, the two shipped game catalogs, a learning catalog over each, and the dump checks,
 * each made on first request and kept. With the emulated registry, the default simulated devices
 * are plugged into a simulator registry; when a state path is given, they are also attached to a
 * state store that finish() saves. games() layers a learning catalog over the shipped one and the
 * learned records of dumps(), so asking for games also creates the dump services.
 */
#include "operations/program_services.h"

#include "catalogs/ngp_game_catalog.h"
#include "catalogs/ws_game_catalog.h"
#include "devices/libusb_device_manager.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_state_store.h"
#include "sim/sim_usb_device.h"
#include "verify/dump_services.h"
#include "verify/learned_catalog.h"

#include <stdexcept>
#include <utility>

program_services::program_services(const services_options& options) : options(options) {
    // An empty folder falls back to the running program's folder, and every catalog and dump path
    // below is built from it.
    if (this->options.program_folder.empty())
        this->options.program_folder = running_program_folder();
    if (options.registry == REGISTRY_EMULATED) {
        emulated = sim_device_manager::default_devices();
        if (!options.emulated_state.empty()) {
            // The store exists only when a state path was given; without it, the emulated memories
            // are not saved by finish().
            state = std::make_unique<sim_state_store>(options.emulated_state);
            for (const auto& device : emulated)
                state->attach_device(*device);
        }
        auto registry = std::make_unique<sim_device_manager>();
        for (const auto& device : emulated)
            registry->plug(device);
        devices = std::move(registry);
    } else {
        devices = std::make_unique<libusb_device_manager>();
    }
}

// Takes a ready registry from the caller instead of building one: no emulated devices or state
// store are made, so finish() only drops the registry.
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
    // The learning catalogs go before the shipped catalogs, because they hold pointers to them.
    ws_named.reset();
    ngp_named.reset();
    ws.reset();
    ngp.reset();
}

std::string program_services::catalog_path(system_type system) const {
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
        return options.program_folder + "/ngpgames.db";
    case SYSTEM_WONDERSWAN:
        return options.program_folder + "/wsgames.db";
    default:
        // Other systems have no catalog file; shipped_catalog() throws for them rather than
        // opening an empty path.
        return std::string();
    }
}

game_catalog& program_services::shipped_catalog(system_type system) {
    const std::string path = catalog_path(system);
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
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
    // Built once per system and reused; it keeps raw pointers to the shipped catalog and to the
    // learned records, both owned by this object.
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
    // The state is saved only after the registry is gone, so no device work changes the memories
    // while they are written.
    if (state)
        state->save();
}
