#pragma once

#include "cartridges/cartridge_loader.h"
#include "operations/run_operation.h"

#include <memory>
#include <string>
#include <vector>

class cartridge;
class device_manager;
class dump_services;
class game_catalog;
class program_services;
class tandro_device;
struct cli_options;
struct unusable_device;

// What one run of the program works with: the program's services (the
// registry of programmers, the USB one or the emulated one with its state
// directory; the game catalogs beside the program; the dump checks), told in
// the command line's words.
class cli_session : public operation_resources {
public:
    // Starts the registry; with --simulate-state, puts back the emulated
    // cartridges' memories first. Throws cli_error.
    explicit cli_session(const cli_options& options);
    // A session over a registry made by the caller (for tests).
    cli_session(const cli_options& options, std::unique_ptr<device_manager> registry);
    cli_session(const cli_session&) = delete;
    cli_session& operator=(const cli_session&) = delete;
    // Stops the registry. The emulation's state is written by finish() only.
    ~cli_session() override;

    device_manager& registry();
    program_services& program() { return *services; }

    // The registered programmers after a complete refresh pass. While none is
    // registered it keeps looking for a few seconds, as the registry retries
    // (a programmer just plugged in may not be accessible at once). Throws
    // cli_interrupted on Ctrl-C.
    std::vector<unsigned int> connected_devices();
    // Supported programmers that are plugged in but could not be set up.
    std::vector<unusable_device> unusable_devices();
    // Why the registry cannot see the bus at all, or empty.
    std::string registry_problem();

    // The programmer the command works on: the one named with --device, or
    // the only one connected. Throws cli_error naming the problem.
    unsigned int choose_device();

    // Catalogs from the program's directory, opened on first use. Throws
    // cli_error naming the file when it cannot be opened.
    game_catalog& ngp_catalog();
    game_catalog& ws_catalog();
    // The catalog that names a system's games: the shipped one, then the
    // games learned from verified backups. Null for an unknown system.
    game_catalog* catalog_for(int system);
    game_catalog* games(system_type system) override { return catalog_for(system); }

    // The list of known good dumps and the learned catalog, opened on first
    // use; what went wrong opening them (a missing list, a damaged catalog
    // set aside) is told on standard error once, unless --quiet.
    dump_services* dumps() override;

    // Stops the registry and writes the emulation's state. Throws cli_error.
    void finish();

private:
    game_catalog& shipped_catalog(system_type system);

    const cli_options& options;
    std::unique_ptr<program_services> services;
    bool warned = false;
};

// The registry's claim on a programmer for the time of a command.
class cli_claim {
public:
    // Waits for the claim; throws cli_error when the programmer is gone and
    // cli_interrupted on Ctrl-C.
    cli_claim(device_manager& registry, unsigned int id);
    cli_claim(const cli_claim&) = delete;
    cli_claim& operator=(const cli_claim&) = delete;

    tandro_device* device() const { return claim.device(); }
    unsigned int id() const { return claim.id(); }
    // The programmer's cartridge, initialised (cartridge_loader::load()).
    std::unique_ptr<cartridge> load() const { return claim.load(); }

private:
    cartridge_loader claim;
};

// The name the window gives a programmer: "Neo Geo USB Pellix", "Neo Geo
// Tandro", "Wonderswan Pellix" or "Unknown Device".
std::string cli_programmer_name(const tandro_device* device);
// The same for a product id of vendor 0x20A0 (for programmers not set up).
std::string cli_product_name(unsigned int product_id);

// Builds and initialises the cartridge in a claimed programmer. Throws
// cli_error when a link programmer holds no cartridge, or when the cartridge
// does not answer; the programmer is closed again on every path.
std::unique_ptr<cartridge> cli_load_cartridge(const cli_claim& claim);

// The directory of the running program.
std::string cli_program_directory();
