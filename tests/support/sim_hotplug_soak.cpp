/*
 * Runs a hot-plug soak: the calling thread plugs and unplugs emulated programmers of three kinds
 * while user threads claim, use and release devices, a window thread polls the list without
 * waiting, and a refresher thread runs passes back to back. All of them share one soak_state,
 * which holds the registry, the stop flag, atomic counters, a mutex-guarded violation list and the
 * map from each id to the bus device it was first seen on. Each thread bumps its own heartbeat,
 * and a watchdog samples the heartbeats every 50 ms. The ending has a fixed order: stop and join
 * the workers, unplug the rest, run two passes, stop the watchdog, then check that the registry is
 * empty and that no programmer is still held.
 */
#include "support/sim_hotplug_soak.h"

#include "cartridges/cartridge.h"
#include "devices/device_claim.h"
#include "devices/tandro_device.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

// What the threads of a soak share.
struct soak_state {
    // The config is kept by reference; the caller's argument outlives this state, which lives only
    // inside sim_run_hotplug_soak.
    explicit soak_state(const sim_soak_config& c) : config(c) {}

    const sim_soak_config& config;
    sim_device_manager registry;
    // Set only by the plugging loop once its cycles are done; each worker loop checks it at the
    // top of every round.
    std::atomic<bool> stop{false};

    std::atomic<std::uint64_t> passes{0};
    std::atomic<std::uint64_t> claims{0};
    std::atomic<std::uint64_t> claims_refused{0};
    std::atomic<std::uint64_t> claims_vanished{0};
    std::atomic<std::uint64_t> uses{0};
    std::atomic<std::uint64_t> uses_failed{0};
    std::atomic<std::uint64_t> polls{0};
    std::atomic<std::uint64_t> polls_busy{0};

    // The bus device each id was first seen on.
    std::mutex ids_mutex;
    std::map<unsigned int, unsigned int> bus_of_id;

    std::mutex violations_mutex;
    std::vector<std::string> violations;

    void violation(const std::string& what) {
        std::lock_guard<std::mutex> lock(violations_mutex);
        // At most 50 violations are kept, so a fault that repeats on every round cannot flood the
        // result; later ones are dropped.
        if (violations.size() < 50)
            violations.push_back(what);
    }

    // An id must name the same bus device whenever it is looked at.
    void check_bus(unsigned int id, unsigned int bus) {
        std::lock_guard<std::mutex> lock(ids_mutex);
        // emplace leaves an existing entry alone, so found.first->second is the bus recorded
        // first; for an id seen for the first time it equals bus and nothing is reported.
        auto found = bus_of_id.emplace(id, bus);
        if (found.first->second != bus)
            violation("id " + std::to_string(id) + " names bus device " + std::to_string(bus) +
                      " after naming " + std::to_string(found.first->second));
    }
};

// Progress marks for the watchdog, one per thread.
struct heartbeat {
    std::string name;
    std::atomic<std::uint64_t> beats{0};
};

// kind comes from the plugging loop's rng, so the mix of the three kinds follows the seed; the
// serial goes into each device's serial string, so no two devices plugged in one soak share it.
std::shared_ptr<sim_usb_device> make_programmer(unsigned int kind, unsigned int serial) {
    const std::string number = std::to_string(serial);
    switch (kind % 3) {
    case 0:
        return std::shared_ptr<sim_usb_device>(
            sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0xAB, 1), "SOAK-PX-" + number));
    case 1: {
        sim_ngp_game_header header;
        header.game_name = "SOAK " + number;
        return std::shared_ptr<sim_usb_device>(sim_make_ngp_tandro(
            sim_make_ngp_retail_cartridge(header, 0xAB, 1), "SOAK-TD-" + number));
    }
    default: {
        sim_ws_slot_layout layout;
        layout.num_slots = 4;
        layout.slot_size_exponent = 20;
        return std::shared_ptr<sim_usb_device>(
            sim_ws_make_blank_programmer(layout, "SOAK-WS-" + number));
    }
    }
}

// One unit of work on a claimed device: the firmware version, or now and then
// the cartridge with the name of its first game.
void use_programmer(tandro_device* programmer, bool with_cartridge) {
    // Closes the programmer on every way out, including when build_cartridge or fetch_game_name
    // throws; errors from close are swallowed so that a close on an unplugged device neither
    // throws from a destructor nor hides the first exception.
    struct closer {
        tandro_device* p;
        ~closer() {
            try {
                p->close();
            } catch (const std::exception&) {
            }
        }
    } close_after{programmer};
    if (with_cartridge) {
        std::unique_ptr<cartridge> cart(programmer->build_cartridge());
        cart->fetch_game_name(0);
    } else {
        programmer->open();
        programmer->firmware_version();
    }
}

void user_thread(soak_state& s, heartbeat& beat, unsigned int seed) {
    std::mt19937 rng(seed);
    std::uint64_t n = 0;
    while (!s.stop) {
        beat.beats.fetch_add(1);
        const std::vector<unsigned int> ids = s.registry.get_connected_devices();
        if (ids.empty()) {
            std::this_thread::yield();
            continue;
        }
        // ids is not empty here, so the modulo picks an index inside it.
        const unsigned int id = ids[rng() % ids.size()];
        device_claim claim(&s.registry, id);
        if (claim.vanished()) {
            s.claims_vanished.fetch_add(1);
            continue;
        }
        if (!claim.held()) {
            s.claims_refused.fetch_add(1);
            std::this_thread::sleep_for(s.config.user_pause);
            continue;
        }
        s.claims.fetch_add(1);
        const std::string name = "claimed id " + std::to_string(id);
        try {
            tandro_device* programmer = claim.device();
            // The bus id is read once, before the use, so that the catch below can still ask
            // whether that bus device exists after the use has failed.
            const unsigned int bus = s.registry.get_bus_id(id);
            s.check_bus(id, bus);
            if (!programmer) {
                s.violation(name + " has no programmer");
            } else {
                try {
                    // With cartridge_every 8, the 8th, 16th, 24th and so on use of this thread
                    // builds a cartridge; the others read the firmware version.
                    use_programmer(programmer, ++n % s.config.cartridge_every == 0);
                    s.uses.fetch_add(1);
                } catch (const std::exception& e) {
                    // Only a programmer that has been pulled out may fail. The
                    // bus forgets a device before it disconnects it, so one that
                    // failed for being unplugged is already off the bus here.
                    if (s.registry.bus_device(bus))
                        s.violation(name + " failed while plugged in: " + e.what());
                    else
                        s.uses_failed.fetch_add(1);
                }
            }
            // These checks run whether or not the use failed: a held claim must keep its id
            // registered with the same programmer pointer even after the bus device has been
            // pulled.
            if (!s.registry.is_connected(id))
                s.violation(name + " left the registry while claimed");
            else if (s.registry.get_tandro_device(id) != programmer)
                s.violation(name + " changed its programmer while claimed");
            if (!s.registry.is_device_claimed(id))
                s.violation(name + " lost its claim");
        } catch (const std::exception& e) {
            s.violation(name + ": " + e.what());
        }
        // The pause after a release leaves other users a chance to claim the same id.
        if (!claim.release())
            s.violation(name + " could not be released");
        std::this_thread::sleep_for(s.config.user_pause);
    }
}

// The main window's poll: reads the list without waiting and notes new ids.
void window_thread(soak_state& s, heartbeat& beat) {
    // listed is the previous poll's set and gone every id that was listed once and later missing;
    // highest is a signed long long starting at -1 so that the first id, even 0, counts as above
    // it.
    std::set<unsigned int> listed;
    std::set<unsigned int> gone;
    long long highest = -1;
    while (!s.stop) {
        beat.beats.fetch_add(1);
        std::vector<unsigned int> ids;
        // A poll that finds a pass running is counted as busy and does not wait for it.
        if (!s.registry.try_get_connected_devices(ids)) {
            s.polls_busy.fetch_add(1);
        } else {
            s.polls.fetch_add(1);
            if (!std::is_sorted(ids.begin(), ids.end()))
                s.violation("the registry listed its ids out of order");
            std::set<unsigned int> now(ids.begin(), ids.end());
            // For example, polls of {3,5} and then {5,7}: 3 goes into gone, 7 is new and must
            // exceed the highest id 5, and a later listing of 3 is reported.
            for (unsigned int id : now) {
                if (listed.count(id))
                    continue;
                if (gone.count(id))
                    s.violation("id " + std::to_string(id) + " was listed again after it left");
                else if (static_cast<long long>(id) <= highest)
                    s.violation("new id " + std::to_string(id) + " is not above every earlier id");
                highest = std::max(highest, static_cast<long long>(id));
                // get_product_string or get_bus_id throwing invalid_argument means the id left
                // between the listing and this read.
                try {
                    // As the window reads a new device's row.
                    s.registry.get_product_string(id);
                    s.check_bus(id, s.registry.get_bus_id(id));
                } catch (const std::invalid_argument&) {
                    // Gone again already: allowed.
                }
            }
            for (unsigned int id : listed)
                if (!now.count(id))
                    gone.insert(id);
            listed = std::move(now);
        }
        std::this_thread::sleep_for(s.config.poll_interval);
    }
}

void refresher_thread(soak_state& s, heartbeat& beat) {
    while (!s.stop) {
        beat.beats.fetch_add(1);
        s.registry.refresh_device_list();
        s.passes.fetch_add(1);
        std::this_thread::sleep_for(s.config.refresh_pause);
    }
}

// Aborts the process when a thread has made no progress for the hang limit:
// a hung soak must not look like a slow one.
void watchdog_thread(soak_state& s, std::vector<std::unique_ptr<heartbeat>>& beats,
                     std::atomic<bool>& done) {
    // A thread counts as hung only when its count stays the same for longer than hang_limit after
    // its last change; with the 50 ms sampling, a hang is caught at most about 50 ms after the
    // limit.
    std::vector<std::uint64_t> last(beats.size(), 0);
    std::vector<steady::time_point> since(beats.size(), steady::now());
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (std::size_t i = 0; i < beats.size(); ++i) {
            const std::uint64_t now_beats = beats[i]->beats.load();
            if (now_beats != last[i]) {
                last[i] = now_beats;
                since[i] = steady::now();
            } else if (steady::now() - since[i] > s.config.hang_limit) {
                std::fprintf(stderr, "hot-plug soak: %s made no progress for %lld s: hung\n",
                             beats[i]->name.c_str(),
                             static_cast<long long>(s.config.hang_limit.count()));
                std::abort();
            }
        }
    }
}

} // namespace

sim_soak_result sim_run_hotplug_soak(const sim_soak_config& config) {
    sim_soak_result result;
    const steady::time_point start = steady::now();
    // Weak pointers, so these entries do not keep any programmer alive; each expires once the
    // registry and any claim have dropped theirs.
    std::vector<std::weak_ptr<sim_usb_device>> every_device;
    {
        soak_state s(config);
        std::vector<std::unique_ptr<heartbeat>> beats;
        // Each heartbeat is heap-allocated, so the references handed out stay valid while the
        // vector grows.
        auto beat_for = [&beats](const std::string& name) -> heartbeat& {
            beats.push_back(std::make_unique<heartbeat>());
            beats.back()->name = name;
            return *beats.back();
        };
        // The plugger's heartbeat is first in beats; in thread_beats the users take indexes 0 to
        // users-1, the window users and the refresher users+1.
        heartbeat& plugger = beat_for("the plugging thread");
        std::vector<std::thread> threads;
        std::vector<heartbeat*> thread_beats;
        for (unsigned int u = 0; u < config.users; ++u)
            thread_beats.push_back(&beat_for("user thread " + std::to_string(u)));
        thread_beats.push_back(&beat_for("the window poll"));
        thread_beats.push_back(&beat_for("the refresher"));
        std::atomic<bool> done{false};
        // The watchdog starts before the workers, so a thread that hangs in its first round is
        // caught too.
        std::thread watchdog(watchdog_thread, std::ref(s), std::ref(beats), std::ref(done));

        for (unsigned int u = 0; u < config.users; ++u)
            threads.emplace_back(user_thread, std::ref(s), std::ref(*thread_beats[u]),
                                 config.seed * 7919 + u);
        threads.emplace_back(window_thread, std::ref(s), std::ref(*thread_beats[config.users]));
        threads.emplace_back(refresher_thread, std::ref(s),
                             std::ref(*thread_beats[config.users + 1]));

        std::mt19937 rng(config.seed);
        std::vector<unsigned int> plugged;
        auto plug_one = [&](unsigned int serial) {
            std::shared_ptr<sim_usb_device> device = make_programmer(rng(), serial);
            every_device.push_back(device);
            plugged.push_back(s.registry.plug(std::move(device)));
        };
        unsigned int serial = 0;
        // Fills the bus to one below max_plugged; with max_plugged 4, three are in before the
        // first cycle, each cycle's plug reaches 4, and so the full-bus test pulls one out every
        // cycle.
        for (unsigned int i = 0; i + 1 < config.max_plugged; ++i)
            plug_one(serial++);
        for (unsigned int cycle = 0; cycle < config.cycles; ++cycle) {
            plugger.beats.fetch_add(1);
            plug_one(serial++);
            // Half of the time a pass sees the new device before anything is
            // pulled out; otherwise the next cycle may pull it out unseen.
            if (rng() % 2 == 0) {
                s.registry.refresh_device_list();
                s.passes.fetch_add(1);
            }
            // Pull one out, at random, when the bus is full or one time in three.
            if (plugged.size() >= config.max_plugged || rng() % 3 == 0) {
                // plugged cannot be empty here, since plug_one has just added one.
                const std::size_t pick = rng() % plugged.size();
                s.registry.unplug(plugged[pick]);
                plugged.erase(plugged.begin() + static_cast<std::ptrdiff_t>(pick));
            }
            ++result.cycles;
        }

        // The workers stop before the final unplugging, so no claim is held during the last two
        // passes.
        s.stop = true;
        for (std::thread& t : threads)
            t.join();
        // Everything out; two passes: one drops what the users left released,
        // the second must find nothing left to do.
        for (unsigned int bus : plugged)
            s.registry.unplug(bus);
        plugged.clear();
        s.registry.refresh_device_list();
        s.registry.refresh_device_list();
        s.passes.fetch_add(2);
        // The watchdog stops only after the final passes, so a hang in them is caught as well.
        done = true;
        watchdog.join();

        if (!s.registry.get_connected_devices().empty())
            s.violation("devices still registered after everything was unplugged");
        if (!s.registry.get_unusable_devices().empty())
            s.violation("unusable devices still noted after everything was unplugged");
        {
            std::lock_guard<std::mutex> lock(s.ids_mutex);
            // The map is ordered, so its last key is the highest id seen; ids 0 to 12 give 13.
            // Only ids that went through check_bus count.
            if (!s.bus_of_id.empty())
                result.ids_handed_out = s.bus_of_id.rbegin()->first + 1;
        }
        result.passes = s.passes;
        result.claims = s.claims;
        result.claims_refused = s.claims_refused;
        result.claims_vanished = s.claims_vanished;
        result.uses = s.uses;
        result.uses_failed = s.uses_failed;
        result.polls = s.polls;
        result.polls_busy = s.polls_busy;
        // The registry still lives here: what it holds must already be gone.
        std::size_t held = 0;
        // Counted while the registry still exists: any programmer not yet expired is still held by
        // it or by something it left behind.
        for (const auto& device : every_device)
            if (!device.expired())
                ++held;
        if (held)
            s.violation(std::to_string(held) + " unplugged programmers are still held");
        result.violations = s.violations;
    }
    // The time includes the teardown of the state at the end of the block above.
    result.seconds = std::chrono::duration<double>(steady::now() - start).count();
    return result;
}
