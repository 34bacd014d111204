#pragma once

#include "base/system_type.h"
#include "operations/run_operation.h"

#include <memory>
#include <string>
#include <vector>

class device_manager;
class dump_services;
class learning_game_catalog;
class ngp_game_catalog;
class sim_state_store;
class sim_usb_device;
class ws_game_catalog;
namespace usb {
class capture_switch;
class capture_writer;
} // namespace usb

// Which registry of programmers a program works with.
enum registry_choice {
    // The programmers on the USB bus.
    REGISTRY_USB,
    // The emulated programmers (--simulate).
    REGISTRY_EMULATED,
    // The programmers of a USB capture, played back (--replay).
    REGISTRY_REPLAY,
};

// How a program's services are made.
struct services_options {
    registry_choice registry = REGISTRY_USB;
    // The emulated programmers keep their memories in this directory between
    // runs (saved by finish()); empty: they start afresh.
    std::string emulated_state;
    // The emulated programmers take the time the hardware would (their
    // modelled time, in wall time); false: they answer at once.
    bool emulated_real_time = false;
    // Where the game catalogs and the list of known dumps are read: the
    // program's own folder; empty: the folder of the running program.
    std::string program_folder;
    // The learned catalog's file; empty: its place in the user's data folder.
    std::string learned_path;
    // REGISTRY_REPLAY: the capture played back.
    std::string replay_capture;
    // Records every USB transfer of the run into this capture from the
    // start (--capture); empty: no recording until start_recording().
    std::string capture;
};

// The long-lived services of one program run, made once by whichever front
// end runs: the registry of programmers, the two game catalogs shipped beside
// the program, the list of known good dumps and the learned catalog, and the
// catalogs that name games from both. The registry is made (and its refresh
// thread started) by the constructor; the rest on first use.
class program_services : public operation_resources {
public:
    // Throws std::runtime_error when the emulated programmers' state
    // directory cannot be used.
    explicit program_services(const services_options& options);
    // Over a registry made by the caller (for tests), which may be null.
    program_services(const services_options& options, std::unique_ptr<device_manager> registry);
    program_services(const program_services&) = delete;
    program_services& operator=(const program_services&) = delete;
    // Deletes the registry (its thread is joined), then the WonderSwan and the
    // Neo Geo Pocket catalog, then the rest.
    ~program_services() override;

    // The folder the program's own files are read from.
    const std::string& program_folder() const { return options.program_folder; }

    // Null once finish() has run, or when made without one.
    device_manager* registry() const { return devices.get(); }

    // The shipped catalog of a system ("wsgames.db", "ngpgames.db" in the
    // program's folder), opened on the first call. Throws the catalog's
    // std::runtime_error ("Unable to open database"), or std::invalid_argument
    // for a system without one.
    game_catalog& shipped_catalog(system_type system);
    std::string catalog_path(system_type system) const;
    // The catalogs once opened; null before.
    ws_game_catalog* ws_catalog() const { return ws.get(); }
    ngp_game_catalog* ngp_catalog() const { return ngp.get(); }

    // The catalog that names a system's games: the shipped one, then the games
    // learned from verified backups. Null for a system without a catalog.
    // Throws as shipped_catalog().
    game_catalog* games(system_type system) override;
    // The list of known dumps and the learned catalog, opened on the first
    // call; what went wrong opening them is in their warnings().
    dump_services* dumps() override;

    // Recording the USB traffic: the USB and the emulated registry can record
    // every transfer of their programmers into a capture at any time; a
    // replayed one cannot.
    bool can_record() const { return recorder != nullptr; }
    bool recording() const;
    // Starts a new capture, in place of any current one. Throws
    // std::runtime_error naming the file when it cannot be written, or when
    // it already holds something other than a capture (nothing else of the
    // user's is replaced), or when this registry cannot record.
    void start_recording(const std::string& path);
    // Ends the current capture (its file is written out).
    void stop_recording();
    // The current capture's file, or the last one of the run; empty when
    // there was none.
    std::string capture_path() const;
    // Writes out what the current or last capture holds, and returns why the
    // recording stopped early, or empty when it did not.
    std::string flush_capture();

    // Ends the registry and keeps the emulated programmers' memories when
    // asked to. Throws std::runtime_error when they cannot be kept.
    void finish();

private:
    services_options options;
    void make_registry();

    std::vector<std::shared_ptr<sim_usb_device>> emulated;
    std::shared_ptr<usb::capture_switch> recorder;
    // The current capture or the last one; kept so that a report can read it.
    std::shared_ptr<usb::capture_writer> last_capture;
    std::unique_ptr<sim_state_store> state;
    std::unique_ptr<device_manager> devices;
    std::unique_ptr<ws_game_catalog> ws;
    std::unique_ptr<ngp_game_catalog> ngp;
    std::unique_ptr<dump_services> checks;
    std::unique_ptr<learning_game_catalog> ws_named;
    std::unique_ptr<learning_game_catalog> ngp_named;
};
