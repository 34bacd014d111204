/*
 * Holds what one command run needs. A cli_session builds the program services from the options and
 * hands out the device registry, the shipped game catalogs and the dump checks. It turns their
 * exceptions into cli_error with context, and finish reports a failure to keep the emulation's
 * state. Device choice polls the registry for up to three seconds. It then returns the one
 * connected id or the --device id, or throws an error explaining why none can be used. cli_claim
 * then takes hold of the chosen programmer, and cli_load_cartridge builds its cartridge,
 * rewrapping failures with the programmer's id and name.
 */
#include "cli/cli_session.h"

#include "cartridges/cartridge.h"
#include "cli/cli_options.h"
#include "cli/cli_terminal.h"
#include "devices/device_manager.h"
#include "devices/libusb_device_manager.h"
#include "devices/programmer_models.h"
#include "devices/tandro_device.h"
#include "services/program_services.h"
#include "verify/dump_services.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <thread>
#include <unistd.h>
#include <utility>

namespace {

// How long a command keeps looking while no programmer is registered.
const std::chrono::seconds device_wait(3);
const std::chrono::milliseconds poll_interval(100);

// Joins ids with ", ": {2, 5} gives "2, 5"; no ids give an empty string.
std::string id_list(const std::vector<unsigned int>& ids) {
    std::string text;
    for (unsigned int id : ids)
        text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text;
}

} // namespace

std::string cli_program_directory() {
    return running_program_folder();
}

namespace {

services_options services_for(const cli_options& options) {
    services_options o;
    // --replay wins over --simulate when both are given; only with neither is the real USB bus
    // used.
    o.registry = !options.replay.empty() ? REGISTRY_REPLAY
                 : options.simulate      ? REGISTRY_EMULATED
                                         : REGISTRY_USB;
    o.emulated_state = options.simulate_state;
    o.emulated_real_time = options.simulate_real_time;
    o.replay_capture = options.replay;
    o.capture = options.capture;
    o.program_folder = cli_program_directory();
    return o;
}

} // namespace

cli_session::cli_session(const cli_options& options) : options(options) {
    try {
        // An exception from building the services becomes a cli_error carrying its text.
        services = std::make_unique<program_services>(services_for(options));
    } catch (const std::exception& e) {
        throw cli_error(e.what());
    }
}

cli_session::cli_session(const cli_options& options, std::unique_ptr<device_manager> registry)
    : options(options),
      services(std::make_unique<program_services>(services_for(options), std::move(registry))) {}

cli_session::~cli_session() = default;

device_manager& cli_session::registry() {
    return *services->registry();
}

void cli_session::finish() {
    try {
        services->finish();
    } catch (const std::exception& e) {
        throw cli_error(std::string("cannot keep the emulation's state: ") + e.what());
    }
}

std::string cli_session::registry_problem() {
    // Only the libusb registry has a start-up error to check; emulated and replayed registries go
    // straight to the last listing error. An empty result means no known problem.
    if (auto* usb = dynamic_cast<libusb_device_manager*>(&registry())) {
        const std::string init = usb->get_init_error();
        if (!init.empty())
            return "the USB library cannot be started: " + init;
    }
    const std::string pass = registry().get_last_refresh_error();
    if (!pass.empty())
        return "the USB bus cannot be listed: " + pass;
    return std::string();
}

std::vector<unsigned int> cli_session::connected_devices() {
    // A pass of our own at once, instead of waiting a second for the
    // registry's first one; then the registry's own passes, while none shows up.
    registry().refresh_device_list();
    const auto deadline = std::chrono::steady_clock::now() + device_wait;
    // Polls every 100 ms until some programmer is registered or three seconds have passed, so the
    // result may be empty. cli_check_stop runs on each turn so that Ctrl-C can end the wait.
    for (;;) {
        cli_check_stop();
        std::vector<unsigned int> ids = registry().get_connected_devices();
        if (!ids.empty() || std::chrono::steady_clock::now() >= deadline)
            return ids;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::vector<unusable_device> cli_session::unusable_devices() {
    return registry().get_unusable_devices();
}

unsigned int cli_session::choose_device() {
    const std::vector<unsigned int> ids = connected_devices();
    // An explicit --device must be among the connected ids. Example: connected {2, 5} with
    // --device 3 gives "no programmer with device id 3 (connected: 2, 5)".
    if (options.has_device) {
        if (std::find(ids.begin(), ids.end(), options.device) != ids.end())
            return options.device;
        if (ids.empty())
            throw cli_error("no programmer with device id " + std::to_string(options.device) +
                            ": no programmer is connected");
        throw cli_error("no programmer with device id " + std::to_string(options.device) +
                        " (connected: " + id_list(ids) + ")");
    }
    if (ids.size() == 1)
        return ids[0];
    if (ids.size() > 1)
        throw cli_error("several programmers are connected (device ids " + id_list(ids) +
                        "); choose one with --device ID");
    // With none connected, a registry problem is named first; failing that, the first unusable
    // programmer and its reason.
    std::string why = registry_problem();
    const std::vector<unusable_device> unusable = unusable_devices();
    if (why.empty() && !unusable.empty())
        why = cli_product_name(unusable.front().product_id) +
              " found but not usable: " + unusable.front().reason + " (see 'neotandro-cli list')";
    throw cli_error("no programmer connected" + (why.empty() ? std::string() : "; " + why));
}

game_catalog& cli_session::shipped_catalog(system_type system) {
    try {
        return services->shipped_catalog(system);
    } catch (const std::exception& e) {
        // Catalog load failures are prefixed with the catalog's path.
        throw cli_error(services->catalog_path(system) + ": " + e.what());
    }
}

game_catalog& cli_session::ngp_catalog() {
    return shipped_catalog(SYSTEM_NEO_GEO_POCKET);
}

game_catalog& cli_session::ws_catalog() {
    return shipped_catalog(SYSTEM_WONDERSWAN);
}

game_catalog* cli_session::catalog_for(int system) {
    // Other systems have no catalog and get null.
    if (system != SYSTEM_NEO_GEO_POCKET && system != SYSTEM_WONDERSWAN)
        return nullptr;
    // The shipped catalog first, so that a missing one is named.
    shipped_catalog(static_cast<system_type>(system));
    // Called for its one-time warnings before the games are fetched.
    dumps();
    return services->games(static_cast<system_type>(system));
}

dump_services* cli_session::dumps() {
    dump_services* checks = services->dumps();
    // warned is set even under --quiet, so the warnings are printed at most once and never on a
    // later call.
    if (!warned) {
        warned = true;
        if (!options.quiet)
            for (const std::string& warning : checks->warnings())
                std::cerr << CLI_PROGRAM_NAME << ": warning: " << warning << "\n";
    }
    return checks;
}

cli_claim::cli_claim(device_manager& registry, unsigned int id)
    // The program is the only user of the registry besides its refresh
    // thread, which never claims; a claim held elsewhere ends soon.
    : claim(&registry, id, [] { return cli_stop_signal() != 0; }) {
    // The stop predicate lets Ctrl-C end the wait for the claim. A programmer gone meanwhile is
    // reported as unplugged; a claim given up otherwise is handed to cli_check_stop.
    if (claim.vanished())
        throw cli_error("programmer " + std::to_string(id) + " was unplugged");
    if (!claim.held())
        cli_check_stop();
}

std::string cli_product_name(unsigned int product_id) {
    const programmer_model* model = find_programmer_model(PROGRAMMER_VENDOR_ID, product_id);
    // Unknown product ids get UNKNOWN_PROGRAMMER_NAME.
    return model ? model->name : UNKNOWN_PROGRAMMER_NAME;
}

std::string cli_programmer_name(const tandro_device* device) {
    return programmer_name(device->system(), device->is_integrated_with_cartridge());
}

std::unique_ptr<cartridge> cli_load_cartridge(const cli_claim& claim) {
    tandro_device* device = claim.device();
    const std::string who =
        "programmer " + std::to_string(claim.id()) + " (" + cli_programmer_name(device) + ")";
    try {
        // A programmer built into its cartridge skips the cartridge test.
        if (!device->is_integrated_with_cartridge() && !device->test_for_cartridge())
            throw cli_error("no cartridge in " + who + "; insert one and try again");
        std::unique_ptr<cartridge> loaded = claim.load();
        if (!loaded)
            throw cli_error("no cartridge could be made for " + who);
        return loaded;
    } catch (const cli_error&) {
        throw;
    } catch (const std::exception& e) {
        try {
            device->close();
        } catch (const std::exception&) {
        }
        throw cli_error("cannot read the cartridge in " + who + ": " + e.what());
    }
}
