/*
 * Checks that program_services builds the registry kind it is asked for, with three emulated
 * programmers for the emulated kind. It opens each catalog lazily on first use and hands every
 * later caller the same object. It passes the emulated_real_time option down to each emulated bus
 * device. After finish() it no longer holds a registry.
 */
#include "catalogs/ngp_game_catalog.h"
#include "devices/device_manager.h"
#include "operations/operations_fixture.h"
#include "services/program_services.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_usb_device.h"
#include "verify/dump_services.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(program_services, make_the_registry_asked_for_and_each_catalog_once) {
    temp_folder dir;
    // An empty file is enough for the NGP catalog to open; no catalog file is written for the
    // other system, so opening that one must fail.
    write_file(dir / "ngpgames.db", ""); // an empty database: opens, knows nothing
    services_options options;
    options.registry = REGISTRY_EMULATED;
    options.program_folder = dir.path;
    options.learned_path = dir / "learned.json";
    program_services services(options);
    services.registry()->refresh_device_list();
    EXPECT_EQ(services.registry()->get_connected_devices().size(), 3u);

    // The catalogs are opened on first use, once; the one that names games is
    // made once and answers every caller.
    EXPECT_EQ(services.ngp_catalog(), nullptr);
    game_catalog* games = services.games(SYSTEM_NEO_GEO_POCKET);
    ASSERT_NE(games, nullptr);
    EXPECT_NE(services.ngp_catalog(), nullptr);
    EXPECT_EQ(services.games(SYSTEM_NEO_GEO_POCKET), games);
    EXPECT_EQ(services.dumps(), services.dumps());
    // An unknown system yields a null catalog rather than an exception, unlike a known system
    // whose database file is absent.
    EXPECT_EQ(services.games(SYSTEM_UNKNOWN), nullptr);
    try {
        services.shipped_catalog(SYSTEM_WONDERSWAN);
        ADD_FAILURE() << "a missing catalog opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unable to open database");
    }
    // catalog_path is derived from the program folder even when opening that path has failed.
    EXPECT_EQ(services.catalog_path(SYSTEM_WONDERSWAN), dir / "wsgames.db");

    services.finish();
    // finish() releases the registry, so registry() is null afterwards.
    EXPECT_EQ(services.registry(), nullptr);
}

// The emulated programmers answer at once unless asked to take the
// hardware's time.
TEST(program_services, make_the_emulated_programmers_keep_the_hardwares_pace_when_asked) {
    for (const bool real_time : {false, true}) {
        SCOPED_TRACE(real_time);
        temp_folder dir;
        services_options options;
        options.registry = REGISTRY_EMULATED;
        options.program_folder = dir.path;
        options.learned_path = dir / "learned.json";
        options.emulated_real_time = real_time;
        program_services services(options);
        // The dynamic_cast proves that the emulated option really produced a sim_device_manager,
        // which is needed to reach its bus devices.
        auto* emulated = dynamic_cast<sim_device_manager*>(services.registry());
        ASSERT_NE(emulated, nullptr);
        ASSERT_EQ(emulated->bus_ids().size(), 3u);
        for (unsigned int bus_id : emulated->bus_ids())
            EXPECT_EQ(emulated->bus_device(bus_id)->real_time(), real_time) << bus_id;
    }
}
