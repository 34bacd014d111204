#pragma once

// What the view tests share: the application object with the emulated
// programmers (and no main window, so that nothing but the test uses them),
// catalogs that know a few of the emulated games, and an emulated programmer
// that can be held at a chosen packet.

// The emulation names a member "slots", which Qt's keyword macro would eat.
#pragma push_macro("slots")
#undef slots
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"
#pragma pop_macro("slots")

#include "app/pellix_app.h"
#include "cartridges/ws_cartridge.h"
#include "catalogs/catalog_test_support.h"
#include "support/program_arguments.h"
#include "ui/window/main_window.h"

#include <QtTest>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace views_test {

// Ids of the emulated programmers that the registry starts with.
const unsigned int NGP_PELLIX = 0;
const unsigned int NGP_TANDRO_RETAIL = 1;
const unsigned int WS_PELLIX = 2;

// A retail game that the test catalog names.
const char* const NAMED_NGP_GAME = "Pocket Test Adventure";
const std::uint16_t NAMED_NGP_GAME_ID = 0x0042;
const char* const NAMED_NGP_TITLE = "TEST GAME";
// The WonderSwan catalog knows the games of slots 0 and 1 of the multigame cartridge.
const char* const NAMED_WS_GAMES[2] = {"Swan Test One", "Swan Test Two"};
const char* const NAMED_WS_DEVELOPER = "Test Developer";

inline sim_ngp_game_header namedNgpHeader() {
    sim_ngp_game_header header;
    header.game_id = NAMED_NGP_GAME_ID;
    header.game_name = NAMED_NGP_TITLE;
    return header;
}

inline std::int64_t ngpKey(const sim_ngp_game_header& h) {
    return static_cast<std::int64_t>((std::uint64_t(h.startup_address) << 32) |
                                     (std::uint64_t(h.game_id) << 16) |
                                     (std::uint64_t(h.game_version) << 8) | h.compatible_system);
}

inline std::int64_t wsKey(unsigned int slot) {
    std::vector<unsigned char> image = sim_ws_multigame_image(slot, sim_ws_slot_layout());
    ws_cartridge::game_metadata footer;
    footer.read_from_data_array(image.data() + image.size() - 10);
    return static_cast<std::int64_t>(
        (std::uint64_t(footer.developer_id) << 56) | (std::uint64_t(footer.minimum_system) << 48) |
        (std::uint64_t(footer.game_id) << 40) | (std::uint64_t(footer.rom_size) << 32) |
        (std::uint64_t(footer.save_type) << 24) | (std::uint64_t(footer.flags) << 16) |
        footer.checksum);
}

inline void writeCatalog(const std::string& path, const std::string& sql) {
    const std::string temporary = path + ".tmp" + std::to_string(getpid());
    std::remove(temporary.c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open(temporary.c_str(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot write " + temporary);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    sqlite3_close(db);
    if (rc != SQLITE_OK || std::rename(temporary.c_str(), path.c_str()) != 0)
        throw std::runtime_error("cannot write " + path);
}

// The catalogs beside the test program, where the application object looks.
inline void writeTestCatalogs() {
    const std::string folder = test_program_folder();
    writeCatalog(folder + "/ngpgames.db",
                 "CREATE TABLE Games (GameName TEXT, Hash INTEGER, CartSize INTEGER);"
                 "INSERT INTO Games VALUES ('" +
                     std::string(NAMED_NGP_GAME) + "', " +
                     std::to_string(ngpKey(namedNgpHeader())) + ", 8);");
    std::string ws = "CREATE TABLE Games (GameName TEXT, Developer TEXT, Hash INTEGER);";
    for (unsigned int slot = 0; slot < 2; ++slot)
        ws += "INSERT INTO Games VALUES ('" + std::string(NAMED_WS_GAMES[slot]) + "', '" +
              NAMED_WS_DEVELOPER + "', " + std::to_string(wsKey(slot)) + ");";
    writeCatalog(folder + "/wsgames.db", ws);
}

// The class's own meta-object table in order, one "kind signature" per entry:
// "signal", "slot" or "private slot".
inline QStringList metaTable(const QMetaObject& meta) {
    QStringList out;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        QString kind = m.methodType() == QMetaMethod::Signal ? "signal" : "slot";
        if (m.methodType() == QMetaMethod::Slot && m.access() == QMetaMethod::Private)
            kind = "private slot";
        if (m.methodType() != QMetaMethod::Signal && m.methodType() != QMetaMethod::Slot)
            kind = "method";
        QString entry = kind + " " + QString::fromLatin1(m.methodSignature());
        if (m.returnType() != QMetaType::Void)
            entry += QString(" -> ") + m.typeName();
        out << entry;
    }
    return out;
}

inline PellixApp* app() {
    return PellixApp::getInstance();
}

inline sim_device_manager* registry() {
    return static_cast<sim_device_manager*>(app()->getDeviceManager());
}

// Plugs an emulated programmer in and registers it at once; returns its device id.
inline unsigned int plugIn(std::shared_ptr<sim_usb_device> device, unsigned int* bus_id = nullptr) {
    const unsigned int bus = registry()->plug(std::move(device));
    if (bus_id)
        *bus_id = bus;
    registry()->refresh_device_list();
    for (unsigned int id : registry()->get_connected_devices())
        if (registry()->get_bus_id(id) == bus)
            return id;
    throw std::runtime_error("emulated programmer not registered");
}

// The emulated programmer behind a device id.
template <class Programmer> Programmer* simOf(unsigned int id) {
    return dynamic_cast<Programmer*>(registry()->bus_device(registry()->get_bus_id(id)).get());
}

inline bool claimable(unsigned int id) {
    if (!registry()->try_claim_device(id))
        return false;
    registry()->release_device(id);
    return true;
}

// The cartridge in a registered programmer, built under a claim of it.
inline std::unique_ptr<cartridge> buildCartridge(unsigned int id) {
    if (!registry()->try_claim_device(id))
        throw std::runtime_error("programmer busy");
    std::unique_ptr<cartridge> built;
    try {
        built.reset(registry()->get_tandro_device(id)->build_cartridge());
    } catch (...) {
        registry()->release_device(id);
        throw;
    }
    registry()->release_device(id);
    return built;
}

// An emulated Neo Geo Pocket programmer that can hold the n-th packet it
// receives (counted from arming) until it is opened or a time has passed.
class GatedNgpProgrammer : public sim_ngp_programmer {
public:
    using sim_ngp_programmer::sim_ngp_programmer;

    void arm(std::uint64_t nth_packet, std::chrono::milliseconds hold) {
        std::lock_guard<std::mutex> guard(gate);
        armed = true;
        opened = false;
        reached = false;
        target = nth_packet;
        count = 0;
        holdFor = hold;
    }
    // Waits until the armed packet has arrived.
    bool waitUntilReached(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> guard(gate);
        return changed.wait_for(guard, timeout, [this] { return reached; });
    }
    void openGate() {
        std::lock_guard<std::mutex> guard(gate);
        opened = true;
        changed.notify_all();
    }
    std::uint64_t packets() {
        std::lock_guard<std::mutex> guard(gate);
        return total;
    }

protected:
    void handle_packet(const unsigned char* packet, unsigned int size) override {
        {
            std::unique_lock<std::mutex> guard(gate);
            ++total;
            if (armed && ++count == target) {
                armed = false;
                reached = true;
                changed.notify_all();
                changed.wait_for(guard, holdFor, [this] { return opened; });
            }
        }
        sim_ngp_programmer::handle_packet(packet, size);
    }

private:
    std::mutex gate;
    std::condition_variable changed;
    bool armed = false;
    bool opened = false;
    bool reached = false;
    std::uint64_t target = 0;
    std::uint64_t count = 0;
    std::uint64_t total = 0;
    std::chrono::milliseconds holdFor{0};
};

inline std::shared_ptr<GatedNgpProgrammer> makeGatedPellix() {
    return std::make_shared<GatedNgpProgrammer>(
        sim_ngp_programmer::PRODUCT_PELLIX, sim_make_ngp_flash_cartridge(0x2F, 2), "SIM-NGP-GATE");
}

// Starts the application object with the emulated programmers, removes its
// main window unless keep_window, registers the programmers and runs the tests.
inline int runWithEmulatedProgrammers(QObject& test, int argc, char** argv,
                                      bool keep_window = false) {
    writeTestCatalogs();
    PellixApp::setSimulatedDevices(true);
    ProgramArguments args("views_qtest");
    auto* application = new PellixApp(args.argc, args.argv(), QT_VERSION);
    PellixApp::setSimulatedDevices(false);
    if (application->startupFailed()) {
        std::fprintf(stderr, "start-up failed: %s\n", qPrintable(application->startupError()));
        delete application;
        return 1;
    }
    if (!keep_window)
        delete application->getMainWindow();
    registry()->refresh_device_list();
    const int result = QTest::qExec(&test, argc, argv);
    delete application;
    return result;
}

} // namespace views_test

#define VIEWS_TEST_MAIN(TestClass)                                                                 \
    int main(int argc, char** argv) {                                                              \
        TestClass test;                                                                            \
        return views_test::runWithEmulatedProgrammers(test, argc, argv);                           \
    }
