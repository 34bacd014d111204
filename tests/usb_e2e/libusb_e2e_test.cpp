// The USB layer and the registry on the real libusb, end to end: the emulated
// programmers appear as USB devices through umockdev, and libusb talks to them
// through the usbfs requests of their device nodes.
#include "capture/capture_writer.h"
#include "capture/recording_libusb_device_manager.h"
#include "capture/replay_device_manager.h"
#include "capture/usb_capture.h"
#include "cartridges/ngp_cartridge.h"
#include "cartridges/ws_cartridge.h"
#include "devices/libusb_device_manager.h"
#include "devices/tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"
#include "support/change_watch.h"
#include "support/error_of.h"
#include "support/random_bytes.h"
#include "tasks/task_controller.h"
#include "usb_e2e/umockdev_usb_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

constexpr unsigned int KiB = 1024;

// Erases of 5 ms instead of 0.7 s: a few polls each, same behaviour.
sim_timing quick_erase() {
    sim_timing t;
    // The values are in nanoseconds: 5000000 ns is 5 ms, for both kinds of cartridge the fixture
    // builds.
    t.ngp_block_erase_ns = 5000000;
    t.ws_block_erase_ns = 5000000;
    return t;
}

// The three programmers on one bus.
struct three_programmers {
    // Shared pointers, so the tests can inspect the emulated chips and arm faults while the bus
    // also holds each programmer.
    std::shared_ptr<sim_ngp_programmer> pellix;
    std::shared_ptr<sim_ngp_programmer> tandro;
    std::shared_ptr<sim_ws_programmer> wonderswan;
    // Declared after the programmers, so it is destroyed before them: members are destroyed in
    // reverse order of declaration.
    umockdev_usb_bus bus;
    // The places that bus.plug returned. They identify a programmer in the bus's per-device
    // counters (requests, bulk_transfers), not in the registry, whose ids follow the USB library's
    // listing order.
    unsigned int pellix_place = 0, tandro_place = 0, wonderswan_place = 0;

    three_programmers() {
        sim_ngp_chip_spec small;
        small.device_id = 0xAB; // 512 KiB
        // A flash cartridge with one small chip. Firmware 2.5 is what the version test expects
        // back from product 0x4256.
        pellix =
            sim_make_ngp_pellix(sim_make_ngp_cartridge({small}, quick_erase()), "E2E-NGP-PX-01");
        pellix->set_firmware_version(2, 5);
        // A retail cartridge; the version test expects "1.12" from product 0x4178.
        tandro = sim_make_ngp_tandro(sim_make_ngp_retail_cartridge(sim_ngp_game_header(), 0xAB, 1),
                                     "E2E-NGP-TD-02");
        tandro->set_firmware_version(1, 12);
        sim_ws_slot_layout layout;
        // Four slots. The flash test writes slot 1 and reads back from slot_base(1).
        layout.num_slots = 4;
        auto chips = std::make_shared<sim_ws_cartridge>(layout, nullptr, quick_erase());
        wonderswan = std::make_shared<sim_ws_programmer>(
            chips, sim_ws_programmer::default_identity("E2E-WS-03"));
        // The plug order sets the three places.
        pellix_place = bus.plug(pellix);
        tandro_place = bus.plug(tandro);
        wonderswan_place = bus.plug(wonderswan);
    }

    sim_usb_device& emulated(unsigned int product_id) {
        // 0x4252 picks wonderswan and 0x4178 picks tandro. Any other id, not only 0x4256, falls
        // through to pellix.
        if (product_id == 0x4252)
            return *wonderswan;
        return product_id == 0x4178 ? *tandro : *pellix;
    }
    unsigned int place_of(unsigned int product_id) const {
        // The same mapping as emulated(), so a row's product id reaches both the device and its
        // place.
        if (product_id == 0x4252)
            return wonderswan_place;
        return product_id == 0x4178 ? tandro_place : pellix_place;
    }
};

// Runs refresh passes until the registry lists n devices, for at most a few seconds.
std::vector<unsigned int> wait_for_devices(device_manager& manager, std::size_t n) {
    // This never runs a pass itself. It only rereads the list, so it waits on the registry's own
    // refresh thread. It polls every 20 ms for 5 s, then returns whatever it last saw, so callers
    // must check the size.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::vector<unsigned int> ids = manager.get_connected_devices();
    while (ids.size() != n && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ids = manager.get_connected_devices();
    }
    return ids;
}

// Runs refresh passes until done() holds, for at most a few seconds: the USB
// library learns of a plug or an unplug on its hot-plug thread, a moment later.
template <class Condition> bool passes_until(device_manager& manager, Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // One pass runs before the first check, so a condition that already holds costs no sleep.
    manager.refresh_device_list();
    while (!done()) {
        // Returns false once 5 s have gone by without done() holding. Callers wrap the call in
        // EXPECT_TRUE or ASSERT_TRUE.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        manager.refresh_device_list();
    }
    return true;
}

// A registry whose passes the test runs itself, one at a time.
struct manual_registry : libusb_device_manager {
    // Stops the automatic refresh thread from the constructor. From then on, only the test's
    // refresh_device_list calls change the list, so one pass after the bus is set up lists every
    // programmer.
    manual_registry() { stop_auto_refresh_and_wait(); }
};

// The registered id of the programmer with that product id.
unsigned int id_of(device_manager& manager, unsigned int product_id) {
    // The first match in the registry's listing order. When nothing matches it throws, which one
    // test relies on to show a device is not registered.
    for (unsigned int id : manager.get_connected_devices())
        if (manager.get_product_id(id) == product_id)
            return id;
    throw std::runtime_error("no programmer " + std::to_string(product_id) + " registered");
}

std::string text_of(const std::vector<unsigned char>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Holds a claim on a registered programmer for a unit of work.
struct claim {
    device_manager& manager;
    unsigned int id;
    tandro_device* device;
    // When the claim is refused the constructor throws, so no claim object exists and no release
    // runs for an id this holder never claimed.
    claim(device_manager& m, unsigned int id) : manager(m), id(id), device(nullptr) {
        if (!manager.try_claim_device(id))
            throw std::runtime_error("programmer already claimed");
        device = manager.get_tandro_device(id);
    }
    // The release comes at scope end. Tests close a block to show the id can be claimed again.
    ~claim() { manager.release_device(id); }
    std::unique_ptr<cartridge> fresh_cartridge() {
        // Takes ownership of what build_cartridge returns. Each call builds a new cartridge, and
        // the tests use a fresh one for each operation.
        return std::unique_ptr<cartridge>(device->build_cartridge());
    }
};

TEST(libusb_e2e, the_registry_lists_the_three_programmers_with_their_strings) {
    three_programmers bus;
    libusb_device_manager manager;
    // An empty string means the registry started with no error.
    ASSERT_EQ(manager.get_init_error(), "");
    // The refresh thread's first pass, a second after the start.
    const std::vector<unsigned int> ids = wait_for_devices(manager, 3);
    // The first pass gives ids from 0 upward: three devices, ids 0, 1 and 2.
    ASSERT_EQ(ids, (std::vector<unsigned int>{0, 1, 2}));

    struct expected {
        unsigned int product_id;
        std::string manufacturer, product, serial;
        system_type system;
        bool integrated;
    };
    // Rows are looked up by product id, not by position, because the listing order need not match
    // the plug order.
    const std::vector<expected> table = {
        {0x4256, "Pellix (emulated)", "Neo Geo USB Pellix", "E2E-NGP-PX-01", SYSTEM_NEO_GEO_POCKET,
         true},
        {0x4178, "Pellix (emulated)", "Neo Geo Tandro", "E2E-NGP-TD-02", SYSTEM_NEO_GEO_POCKET,
         false},
        {0x4252, "Tandro", "Wonderswan Pellix", "E2E-WS-03", SYSTEM_WONDERSWAN, true},
    };
    // Ids go in the order in which the USB library lists the devices.
    std::vector<unsigned int> seen_products;
    for (unsigned int id : ids) {
        SCOPED_TRACE(id);
        seen_products.push_back(manager.get_product_id(id));
        auto match = std::find_if(table.begin(), table.end(), [&](const expected& e) {
            return e.product_id == manager.get_product_id(id);
        });
        ASSERT_NE(match, table.end());
        const expected& e = *match;
        EXPECT_EQ(manager.get_vendor_id(id), 0x20A0u);
        EXPECT_EQ(manager.get_product_id(id), e.product_id);
        EXPECT_EQ(manager.get_manufacturer_string(id), e.manufacturer);
        EXPECT_EQ(manager.get_product_string(id), e.product);
        EXPECT_EQ(manager.get_serial_number(id), e.serial);
        tandro_device* programmer = manager.get_tandro_device(id);
        ASSERT_NE(programmer, nullptr);
        EXPECT_EQ(programmer->system(), e.system);
        EXPECT_EQ(programmer->is_integrated_with_cartridge(), e.integrated);
        EXPECT_FALSE(programmer->is_open());
    }
    std::sort(seen_products.begin(), seen_products.end());
    // Sorted, this checks that the three product ids were seen exactly once each.
    EXPECT_EQ(seen_products, (std::vector<unsigned int>{0x4178, 0x4252, 0x4256}));
    // The set-up read the strings with no interface chosen yet: nothing claimed.
    for (unsigned int place = 0; place < 3; ++place)
        EXPECT_EQ(bus.bus.requests(place, "CLAIMINTERFACE"), 0u);
    // All three devices opened, so none is reported as unusable.
    EXPECT_TRUE(manager.get_unusable_devices().empty());
}

TEST(libusb_e2e, each_programmer_is_claimed_opened_and_tells_its_firmware_version) {
    three_programmers bus;
    manual_registry manager;
    manager.refresh_device_list();
    ASSERT_EQ(manager.get_connected_devices().size(), 3u);

    const struct {
        unsigned int product_id;
        unsigned int place;
        std::string version;
    } table[] = {
        {0x4256, bus.pellix_place, "2.5"},
        {0x4178, bus.tandro_place, "1.12"},
        {0x4252, bus.wonderswan_place, "1.3"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.product_id);
        const unsigned int id = id_of(manager, row.product_id);
        {
            claim held(manager, id);
            // A second claim on an id that is already held must fail.
            EXPECT_FALSE(manager.try_claim_device(id));
            const std::uint64_t before = bus.bus.bulk_transfers(row.place);
            held.device->open();
            EXPECT_TRUE(held.device->is_open());
            EXPECT_EQ(held.device->firmware_version(), row.version);
            EXPECT_TRUE(held.device->test_for_cartridge());
            held.device->close();
            EXPECT_FALSE(held.device->is_open());
            // Opening, reading the version and testing for a cartridge must have gone over bulk
            // transfers on this programmer's place.
            EXPECT_GT(bus.bus.bulk_transfers(row.place), before);
        }
        EXPECT_TRUE(manager.try_claim_device(id));
        manager.release_device(id);
        // Interface 0 claimed by the open and given back by the close.
        EXPECT_EQ(bus.bus.requests(row.place, "CLAIMINTERFACE"), 1u);
        EXPECT_EQ(bus.bus.requests(row.place, "RELEASEINTERFACE"), 1u);
    }
}

TEST(libusb_e2e, neo_geo_pocket_flash_verify_and_backup) {
    three_programmers bus;
    manual_registry manager;
    manager.refresh_device_list();

    // The flash cartridge: a 24 KiB game flashed to slot 0, verified, backed up.
    {
        claim held(manager, id_of(manager, 0x4256));
        const std::string image = random_bytes(24 * KiB, 1);
        std::stringstream file(image);
        task_controller flashing;
        held.fresh_cartridge()->restore_cartridge_game_data(file, 0, &flashing);
        EXPECT_EQ(flashing.get_task_status(), TASK_COMPLETED);
        // Progress counts bytes: 24 KiB is 24576, the whole image.
        EXPECT_EQ(flashing.get_task_work_progress(), int(image.size()));
        std::string on_chip(image.size(), '\0');
        // peek_run reads the emulated chip directly, not over USB, so this checks what the flash
        // actually wrote.
        bus.pellix->chip(0)->peek_run(0, reinterpret_cast<unsigned char*>(&on_chip[0]),
                                      static_cast<std::uint32_t>(on_chip.size()));
        EXPECT_TRUE(on_chip == image);

        std::stringstream same(image);
        EXPECT_TRUE(held.fresh_cartridge()->compare_cartridge_game_data(same, 0, nullptr));
        std::string changed = image;
        // Flips one bit at offset 20000, which lies inside the 24576-byte image, so the compare
        // must report a difference.
        changed[20000] ^= 0x40;
        std::stringstream differs(changed);
        EXPECT_FALSE(held.fresh_cartridge()->compare_cartridge_game_data(differs, 0, nullptr));

        // The whole 512 KiB chip: the game, then erased flash.
        std::ostringstream backup;
        task_controller reading;
        held.fresh_cartridge()->backup_cartridge_game_data(backup, 0, &reading);
        EXPECT_EQ(reading.get_task_status(), TASK_COMPLETED);
        // 512 KiB is 524288 bytes. After the 24576 bytes of game come 499712 bytes of 0xFF.
        EXPECT_TRUE(backup.str() == image + std::string(512 * KiB - image.size(), '\xFF'));
        // The operations close the device themselves once they finish.
        EXPECT_FALSE(held.device->is_open());
    }

    // The link programmer with a retail cartridge: its game backed up.
    {
        claim held(manager, id_of(manager, 0x4178));
        std::string game(512 * KiB, '\0');
        bus.tandro->chip(0)->peek_run(0, reinterpret_cast<unsigned char*>(&game[0]),
                                      static_cast<std::uint32_t>(game.size()));
        std::ostringstream backup;
        // Slot -1 is what the tests pass for this retail cartridge and for the save backup.
        held.fresh_cartridge()->backup_cartridge_game_data(backup, -1, nullptr);
        EXPECT_TRUE(backup.str() == game);
        // Only the first 16 KiB is compared. A stream shorter than the chip is still expected to
        // match.
        std::stringstream start(game.substr(0, 16 * KiB));
        EXPECT_TRUE(held.fresh_cartridge()->compare_cartridge_game_data(start, -1, nullptr));
        EXPECT_FALSE(held.device->is_open());
    }
}

TEST(libusb_e2e, wonderswan_flash_verify_and_backup) {
    three_programmers bus;
    manual_registry manager;
    manager.refresh_device_list();
    claim held(manager, id_of(manager, 0x4252));

    // A 48 KiB game flashed to slot 1 goes to the top of the slot.
    const std::string game = text_of(sim_ws_game_image(48 * KiB, sim_ws_footer(), 3));
    std::stringstream file(game);
    task_controller flashing;
    held.fresh_cartridge()->restore_cartridge_game_data(file, 1, &flashing);
    EXPECT_EQ(flashing.get_task_status(), TASK_COMPLETED);
    EXPECT_EQ(flashing.get_task_work_progress(), int(game.size()));
    const sim_ws_cartridge& chips = *bus.wonderswan->cartridge();
    // slot_top is the first address past slot 1.
    const std::uint32_t slot_top = chips.slot_base(1) + chips.layout().slot_size();
    // The 49152 bytes just below slot_top must be the game.
    EXPECT_TRUE(text_of(chips.flash_contents(slot_top - 48 * KiB, 48 * KiB)) == game);

    std::stringstream same(game);
    EXPECT_TRUE(held.fresh_cartridge()->compare_cartridge_game_data(same, 1, nullptr));
    std::string changed = game;
    // Flips the lowest bit at offset 1000, inside the 49152-byte game.
    changed[1000] ^= 0x01;
    std::stringstream differs(changed);
    EXPECT_FALSE(held.fresh_cartridge()->compare_cartridge_game_data(differs, 1, nullptr));

    // The backup takes the size its footer gives (512 KiB): erased flash, then the game.
    std::ostringstream backup;
    task_controller reading;
    held.fresh_cartridge()->backup_cartridge_game_data(backup, 1, &reading);
    EXPECT_EQ(reading.get_task_status(), TASK_COMPLETED);
    // 524288 - 49152 leaves 475136 bytes of 0xFF before the game.
    EXPECT_TRUE(backup.str() == std::string(512 * KiB - game.size(), '\xFF') + game);
    EXPECT_FALSE(held.device->is_open());
}

TEST(libusb_e2e, an_unplug_during_a_transfer_fails_closes_and_drops_the_device) {
    three_programmers bus;
    manual_registry manager;
    manager.refresh_device_list();
    const unsigned int id = id_of(manager, 0x4256);
    const unsigned int wonderswan = id_of(manager, 0x4252);
    {
        claim held(manager, id);
        std::unique_ptr<cartridge> cart = held.fresh_cartridge();
        // The cable comes out in the middle of the backup's bulk reads, in
        // its third 64 KiB block.
        bus.pellix->arm_fault(SIM_FAULT_DISCONNECT, 25);
        std::ostringstream backup;
        task_controller reading;
        // error_of gives the message of what the lambda throws.
        EXPECT_EQ(error_of([&] { cart->backup_cartridge_game_data(backup, 0, &reading); }),
                  "a USB error occured: device disconneced mid-operation");
        EXPECT_EQ(reading.get_task_status(), TASK_FAILED);
        EXPECT_FALSE(held.device->is_open());
        EXPECT_EQ(backup.str().size(), 128u * KiB);
        // The bus announced exactly one removal: this programmer's.
        EXPECT_EQ(bus.bus.announce_removals(), 1u);

        // Still claimed: it stays registered, and every use fails clearly.
        manager.refresh_device_list();
        // A pass does not drop a claimed device, even one that is gone.
        EXPECT_TRUE(manager.is_connected(id));
        EXPECT_EQ(error_of([&] { held.device->open(); }),
                  "a USB error occured: device disconneced mid-operation");
        EXPECT_FALSE(held.device->is_open());
    }

    // Released: a pass drops it once the USB library has taken the removal in.
    EXPECT_TRUE(passes_until(manager, [&] { return !manager.is_connected(id); }));
    EXPECT_EQ(manager.get_connected_devices().size(), 2u);
    EXPECT_TRUE(manager.get_unusable_devices().empty());

    // The others carry on.
    {
        claim other(manager, wonderswan);
        other.device->open();
        EXPECT_EQ(other.device->firmware_version(), "1.3");
        other.device->close();
    }

    // Plugged in again, it comes back under a new id.
    bus.bus.plug(sim_make_ngp_pellix(nullptr, "E2E-NGP-PX-01"));
    EXPECT_TRUE(passes_until(manager, [&] { return manager.get_connected_devices().size() == 3; }));
    // Ids are not reused. The new device takes 3, and the list keeps the other two old ids without
    // the dropped one.
    std::vector<unsigned int> expected_ids = {0, 1, 2, 3};
    expected_ids.erase(std::find(expected_ids.begin(), expected_ids.end(), id));
    EXPECT_EQ(manager.get_connected_devices(), expected_ids);
    EXPECT_EQ(id_of(manager, 0x4256), 3u);
    EXPECT_EQ(manager.get_serial_number(3), "E2E-NGP-PX-01");

    // An idle programmer unplugged goes with the next passes.
    bus.bus.unplug(bus.wonderswan_place);
    EXPECT_TRUE(passes_until(manager, [&] { return !manager.is_connected(wonderswan); }));
    EXPECT_EQ(manager.get_connected_devices().size(), 2u);
}

TEST(libusb_e2e, an_unplug_near_the_end_of_each_kind_of_transfer_is_a_clear_usb_error) {
    const std::string ngp_game = random_bytes(24 * KiB, 5);
    const std::string ws_game = text_of(sim_ws_game_image(48 * KiB, sim_ws_footer(), 6));
    const struct {
        const char* name;
        unsigned int product_id;
        std::function<void(cartridge&, task_controller*)> operation;
    } table[] = {
        {"Neo Geo Pocket backup (bulk reads)", 0x4256,
         [](cartridge& cart, task_controller* progress) {
             std::ostringstream out;
             cart.backup_cartridge_game_data(out, 0, progress);
         }},
        {"Neo Geo Pocket flash (bulk program)", 0x4256,
         [&](cartridge& cart, task_controller* progress) {
             std::stringstream in(ngp_game);
             cart.restore_cartridge_game_data(in, 0, progress);
         }},
        {"WonderSwan flash (bulk program)", 0x4252,
         [&](cartridge& cart, task_controller* progress) {
             std::stringstream in(ws_game);
             cart.restore_cartridge_game_data(in, 1, progress);
         }},
        {"WonderSwan verify (bulk reads)", 0x4252,
         [&](cartridge& cart, task_controller* progress) {
             std::stringstream in(ws_game);
             cart.compare_cartridge_game_data(in, 1, progress);
         }},
    };
    // Each row runs twice on fresh fixtures. A clean run counts the transfers, and an identical
    // run is then faulted at the last but one.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // How many transfers the operation makes when nothing goes wrong...
        std::uint64_t transfers = 0;
        {
            three_programmers bus;
            manual_registry manager;
            manager.refresh_device_list();
            claim held(manager, id_of(manager, row.product_id));
            std::unique_ptr<cartridge> cart = held.fresh_cartridge();
            const std::uint64_t before = bus.emulated(row.product_id).transfer_count();
            row.operation(*cart, nullptr);
            // Only the transfers of the operation itself, since the opening traffic is subtracted
            // through before.
            transfers = bus.emulated(row.product_id).transfer_count() - before;
        }
        // More than two, so transfers - 1 is a transfer late in the operation and not its first.
        ASSERT_GT(transfers, 2u);
        // ...and the cable pulled at its last but one.
        three_programmers bus;
        manual_registry manager;
        manager.refresh_device_list();
        claim held(manager, id_of(manager, row.product_id));
        std::unique_ptr<cartridge> cart = held.fresh_cartridge();
        // With the clean run's count of 40, for example, the fault is armed at 39.
        bus.emulated(row.product_id).arm_fault(SIM_FAULT_DISCONNECT, transfers - 1);
        task_controller progress;
        EXPECT_EQ(error_of([&] { row.operation(*cart, &progress); }),
                  "a USB error occured: device disconneced mid-operation");
        EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
        EXPECT_FALSE(held.device->is_open());
        // The emulated programmer itself is now disconnected, not just closed.
        EXPECT_FALSE(bus.emulated(row.product_id).is_connected());
        EXPECT_EQ(bus.bus.announce_removals(), 1u);
    }
}

TEST(libusb_e2e, a_transfer_that_times_out_is_given_up_and_the_programmer_stays_usable) {
    three_programmers bus;
    manual_registry manager;
    manager.refresh_device_list();
    claim held(manager, id_of(manager, 0x4178));
    held.device->open();
    // The version request never gets through: the client's 2 s time-out ends
    // the write, and libusb discards its transfer.
    bus.tandro->arm_fault(SIM_FAULT_TIMEOUT, 1);
    EXPECT_EQ(error_of([&] { held.device->firmware_version(); }),
              "a USB error occured: operation exceeded timeout: 2000 milliseconds");
    // libusb discarded the stuck transfer exactly once.
    EXPECT_EQ(bus.bus.requests(bus.tandro_place, "DISCARDURB"), 1u);
    held.device->close();

    // Reopening after the time-out must work and reach the cartridge again.
    held.device->open();
    EXPECT_TRUE(held.device->test_for_cartridge());
    held.device->close();
}

// The USB library's hot-plug news alone (the periodic pass made an hour long)
// brings a programmer plugged in into the registry and takes one unplugged
// out, each change told to the listener; plugged in again, it comes back
// under a new id. The registry's event thread is joined when it goes.
TEST(libusb_e2e, hotplug_news_brings_programmers_in_and_takes_them_out) {
    // A bus with no programmers yet, so every device the registry later lists came in by hot-plug.
    umockdev_usb_bus bus;
    libusb_device_manager manager;
    if (!manager.has_hotplug())
        GTEST_SKIP() << "this USB library tells of no arrivals and departures";
    // An hour between periodic passes, so within the test only hot-plug news can bring a pass.
    manager.set_refresh_period(std::chrono::hours(1));
    change_watch watch;
    manager.set_change_listener(watch.listener());
    // The first pass, a second after the start, is over: from now on only
    // news brings a pass.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits up to 10 s for the first pass.
    while (manager.completed_passes() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one pass so far; every change below must then come from news.
    ASSERT_EQ(manager.completed_passes(), 1u);

    const unsigned int place =
        bus.plug(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge(), "E2E-HOT-01"));
    // news_until waits on the listener's calls until the condition holds, and ASSERT_TRUE fails
    // the test if it never does.
    ASSERT_TRUE(watch.news_until([&] { return manager.get_connected_devices().size() == 1; }));
    EXPECT_EQ(manager.get_serial_number(0), "E2E-HOT-01");
    bus.unplug(place);
    ASSERT_TRUE(watch.news_until([&] { return manager.get_connected_devices().empty(); }));
    // The second arrival gets id 1, not 0: ids are not reused.
    bus.plug(sim_make_ngp_pellix(nullptr, "E2E-HOT-02"));
    ASSERT_TRUE(watch.news_until(
        [&] { return manager.get_connected_devices() == std::vector<unsigned int>{1}; }));
    EXPECT_EQ(manager.get_product_id(1), 0x4256u);
    // watch is declared after manager and so destroyed first. Clearing the listener before that
    // leaves the registry nothing pointing into it.
    manager.set_change_listener(nullptr);
}

TEST(libusb_e2e, a_refused_open_is_reported_as_an_unusable_device_until_access_is_granted) {
    three_programmers bus;
    // Refused before the registry's first pass, so the open fails on that pass.
    bus.bus.refuse_access(bus.wonderswan_place, true);
    manual_registry manager;
    // as_ordinary_user returns false when it cannot drop the right, and the test is skipped.
    if (!as_ordinary_user([&] { manager.refresh_device_list(); }))
        GTEST_SKIP() << "cannot drop the right to open any file in this thread";

    EXPECT_EQ(manager.get_connected_devices().size(), 2u);
    // id_of throws: the refused programmer is not registered.
    EXPECT_THROW(id_of(manager, 0x4252), std::runtime_error);
    std::vector<unusable_device> unusable = manager.get_unusable_devices();
    ASSERT_EQ(unusable.size(), 1u);
    EXPECT_EQ(unusable[0].vendor_id, 0x20A0u);
    EXPECT_EQ(unusable[0].product_id, 0x4252u);
    // The code is -3 (LIBUSB_ERROR_ACCESS), which the registry reports as permission_denied.
    EXPECT_TRUE(unusable[0].permission_denied);
    EXPECT_EQ(unusable[0].reason,
              "a USB error occured: libusb error code -3 (LIBUSB_ERROR_ACCESS)");

    // The udev rule applied: the next pass takes it in, with the next id.
    bus.bus.refuse_access(bus.wonderswan_place, false);
    ASSERT_TRUE(as_ordinary_user([&] { manager.refresh_device_list(); }));
    EXPECT_EQ(manager.get_connected_devices().size(), 3u);
    // Id 2, because the two programmers that opened took 0 and 1 on the first pass.
    EXPECT_EQ(id_of(manager, 0x4252), 2u);
    EXPECT_EQ(manager.get_serial_number(2), "E2E-WS-03");
    EXPECT_TRUE(manager.get_unusable_devices().empty());
}

TEST(libusb_e2e, transfers_recorded_through_the_usb_library_replay_to_the_same_results) {
    three_programmers bus;
    const std::string path =
        ::testing::TempDir() + "libusb_e2e_capture_" + std::to_string(getpid()) + ".pcapng";
    const std::string image = random_bytes(24 * KiB, 5);
    std::string game;
    std::string save;
    std::vector<std::string> serials;
    {
        // The writer is shared with the recording registry. Both go out of scope at the block's
        // end, before usb_capture::load reads the file.
        auto capture = std::make_shared<usb::capture_writer>(path);
        recording_libusb_device_manager manager(capture);
        // wait_for_devices, because this registry refreshes on its own thread.
        const std::vector<unsigned int> ids = wait_for_devices(manager, 3);
        ASSERT_EQ(3u, ids.size());
        for (unsigned int id : ids)
            serials.push_back(manager.get_serial_number(id));
        {
            claim held(manager, id_of(manager, 0x4256));
            std::stringstream file(image);
            held.fresh_cartridge()->restore_cartridge_game_data(file, 0, nullptr);
            std::ostringstream out;
            held.fresh_cartridge()->backup_cartridge_game_data(out, 0, nullptr);
            game = out.str();
        }
        {
            claim held(manager, id_of(manager, 0x4252));
            std::ostringstream out;
            held.fresh_cartridge()->backup_cartridge_save_data(out, -1, nullptr);
            save = out.str();
        }
    }
    // The backup covers the whole chip, so only its first 24576 bytes are compared with the image.
    ASSERT_EQ(image, game.substr(0, image.size()));

    // The capture knows each programmer by the numbers the system gave it.
    const auto recorded = usb::usb_capture::load(path);
    std::vector<std::string> names;
    for (const usb::captured_device& d : recorded->devices)
        names.push_back(d.name());
    std::sort(names.begin(), names.end());
    // Sorted, since the capture's device order is not assumed.
    EXPECT_EQ((std::vector<std::string>{"bus 1 device 2", "bus 1 device 3", "bus 1 device 4"}),
              names);

    replay_device_manager replay(path);
    const std::vector<unsigned int> ids = replay.get_connected_devices();
    ASSERT_EQ(3u, ids.size());
    std::vector<std::string> replayed_serials;
    for (unsigned int id : ids)
        replayed_serials.push_back(replay.get_serial_number(id));
    std::sort(serials.begin(), serials.end());
    std::sort(replayed_serials.begin(), replayed_serials.end());
    // Both lists are sorted, because replay need not list the devices in the recorded order.
    EXPECT_EQ(serials, replayed_serials);
    {
        claim held(replay, id_of(replay, 0x4256));
        std::stringstream file(image);
        held.fresh_cartridge()->restore_cartridge_game_data(file, 0, nullptr);
        std::ostringstream out;
        held.fresh_cartridge()->backup_cartridge_game_data(out, 0, nullptr);
        // Replaying the same flash and backup must give the recorded backup byte for byte.
        EXPECT_TRUE(game == out.str());
    }
    {
        claim held(replay, id_of(replay, 0x4252));
        std::ostringstream out;
        held.fresh_cartridge()->backup_cartridge_save_data(out, -1, nullptr);
        EXPECT_TRUE(save == out.str());
    }
    // An empty string from unfinished(): the replay has nothing left over.
    EXPECT_EQ("", replay.unfinished());
    std::remove(path.c_str());
}

} // namespace

int main(int argc, char** argv) {
    // Called with argv before gtest parses the flags, so it precedes every test.
    ensure_umockdev_preload(argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
