#include "cli/cli_session.h"

#include "cartridges/cartridge.h"
#include "catalogs/ngp_game_catalog.h"
#include "catalogs/ws_game_catalog.h"
#include "cli/cli_options.h"
#include "cli/cli_terminal.h"
#include "devices/device_manager.h"
#include "devices/libusb_device_manager.h"
#include "devices/programmer_names.h"
#include "devices/tandro_device.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_state_store.h"
#include "sim/sim_usb_device.h"
#include "verify/dump_services.h"
#include "verify/learned_catalog.h"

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

cli_session::cli_session(const cli_options& options) : options(options) {
    if (options.simulate) {
        emulated = sim_device_manager::default_devices();
        if (!options.simulate_state.empty()) {
            try {
                state = std::make_unique<sim_state_store>(options.simulate_state);
                for (const auto& device : emulated)
                    state->attach_device(*device);
            } catch (const std::exception& e) {
                throw cli_error(e.what());
            }
        }
        auto registry = std::make_unique<sim_device_manager>();
        for (const auto& device : emulated)
            registry->plug(device);
        devices = std::move(registry);
    } else {
        devices = std::make_unique<libusb_device_manager>();
        usb = true;
    }
}

cli_session::cli_session(const cli_options& options, std::unique_ptr<device_manager> registry)
    : options(options), devices(std::move(registry)) {}

cli_session::~cli_session() {
    devices.reset();
}

void cli_session::finish() {
    // No pass may run while the memories are read.
    devices.reset();
    if (state) {
        try {
            state->save();
        } catch (const std::exception& e) {
            throw cli_error(std::string("cannot keep the emulation's state: ") + e.what());
        }
    }
}

std::string cli_session::registry_problem() {
    if (usb) {
        const std::string init = static_cast<libusb_device_manager&>(*devices).get_init_error();
        if (!init.empty())
            return "the USB library cannot be started: " + init;
    }
    const std::string pass = devices->get_last_refresh_error();
    if (!pass.empty())
        return "the USB bus cannot be listed: " + pass;
    return std::string();
}

std::vector<unsigned int> cli_session::connected_devices() {
    // A pass of our own at once, instead of waiting a second for the
    // registry's first one; then the registry's own passes, while none shows up.
    devices->refresh_device_list();
    const auto deadline = std::chrono::steady_clock::now() + device_wait;
    for (;;) {
        cli_check_stop();
        std::vector<unsigned int> ids = devices->get_connected_devices();
        if (!ids.empty() || std::chrono::steady_clock::now() >= deadline)
            return ids;
        std::this_thread::sleep_for(poll_interval);
    }
}

std::vector<unusable_device> cli_session::unusable_devices() {
    return devices->get_unusable_devices();
}

unsigned int cli_session::choose_device() {
    const std::vector<unsigned int> ids = connected_devices();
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
    std::string why = registry_problem();
    const std::vector<unusable_device> unusable = unusable_devices();
    if (why.empty() && !unusable.empty())
        why = cli_product_name(unusable.front().product_id) +
              " found but not usable: " + unusable.front().reason + " (see 'neotandro-cli list')";
    throw cli_error("no programmer connected" + (why.empty() ? std::string() : "; " + why));
}

game_catalog& cli_session::ngp_catalog() {
    if (!ngp) {
        const std::string path = cli_program_directory() + "/ngpgames.db";
        try {
            ngp = std::make_unique<ngp_game_catalog>(path.c_str());
        } catch (const std::exception& e) {
            throw cli_error(path + ": " + e.what());
        }
    }
    return *ngp;
}

game_catalog& cli_session::ws_catalog() {
    if (!ws) {
        const std::string path = cli_program_directory() + "/wsgames.db";
        try {
            ws = std::make_unique<ws_game_catalog>(path.c_str());
        } catch (const std::exception& e) {
            throw cli_error(path + ": " + e.what());
        }
    }
    return *ws;
}

game_catalog* cli_session::catalog_for(int system) {
    if (system == SYSTEM_NEO_GEO_POCKET) {
        if (!ngp_named)
            ngp_named = std::make_unique<learning_game_catalog>(&ngp_catalog(), &dumps().learned());
        return ngp_named.get();
    }
    if (system == SYSTEM_WONDERSWAN) {
        if (!ws_named)
            ws_named = std::make_unique<learning_game_catalog>(&ws_catalog(), &dumps().learned());
        return ws_named.get();
    }
    return nullptr;
}

dump_services& cli_session::dumps() {
    if (!dump_checks) {
        dump_checks = std::make_unique<dump_services>(cli_program_directory());
        if (!options.quiet)
            for (const std::string& warning : dump_checks->warnings())
                std::cerr << CLI_PROGRAM_NAME << ": warning: " << warning << "\n";
    }
    return *dump_checks;
}

cli_claim::cli_claim(device_manager& registry, unsigned int id)
    : registry(registry), device_id(id) {
    try {
        // The program is the only user of the registry besides its refresh
        // thread, which never claims; a claim held elsewhere ends soon.
        while (!registry.try_claim_device(id)) {
            cli_check_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        programmer = registry.get_tandro_device(id);
    } catch (const std::invalid_argument&) {
        throw cli_error("programmer " + std::to_string(id) + " was unplugged");
    }
    if (!programmer) {
        registry.release_device(id);
        throw cli_error("programmer " + std::to_string(id) + " cannot be used");
    }
}

cli_claim::~cli_claim() {
    try {
        registry.release_device(device_id);
    } catch (const std::exception&) {
    }
}

std::string cli_product_name(unsigned int product_id) {
    const char* name = programmer_product_name(product_id);
    return name ? name : UNKNOWN_PROGRAMMER_NAME;
}

std::string cli_programmer_name(const tandro_device* device) {
    return programmer_name(device->system(), device->is_integrated_with_cartridge());
}

std::unique_ptr<cartridge> cli_load_cartridge(const cli_claim& claim) {
    tandro_device* device = claim.device();
    const std::string who =
        "programmer " + std::to_string(claim.id()) + " (" + cli_programmer_name(device) + ")";
    try {
        if (!device->is_integrated_with_cartridge() && !device->test_for_cartridge())
            throw cli_error("no cartridge in " + who + "; insert one and try again");
        std::unique_ptr<cartridge> loaded(device->build_cartridge());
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
