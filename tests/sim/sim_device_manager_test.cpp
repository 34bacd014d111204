/*
 * Tests sim_device_manager, the registry of emulated USB programmers. Tests plug emulated bus
 * devices into it, and a refresh pass turns them into numbered devices that can be claimed. Each
 * device is reached through the same device_manager calls as a real USB one. Ids are handed out in
 * plug order and never reused, and an unplugged device that is still claimed stays listed until it
 * is released and a later pass runs. Cartridge transfers go through claims, and the emulated chips
 * are then inspected directly to check what was written or read.
 */
#include "sim/sim_device_manager.h"

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"
#include "usb/disconnected_exception.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using ids = std::vector<unsigned int>;

// A registry whose thread is stopped, so that the tests run the passes.
std::unique_ptr<sim_device_manager> quiet_registry() {
    std::unique_ptr<sim_device_manager> registry(new sim_device_manager);
    // With the background refresh thread stopped, only the test's own refresh_device_list calls
    // change the device list, so each check sees a known state.
    registry->stop_auto_refresh_and_wait();
    return registry;
}

// Converts the factories' unique_ptr of a concrete emulator into the shared_ptr to the base class
// that plug takes.
template <class T> std::shared_ptr<sim_usb_device> on_bus(std::unique_ptr<T> device) {
    return std::shared_ptr<sim_usb_device>(std::move(device));
}

std::string bytes_of(const std::vector<unsigned char>& data) {
    return std::string(data.begin(), data.end());
}

// Builds bytes that vary with position. The i >> 8 term shifts each 256-byte block, so blocks do
// not repeat as i * 7 alone would. For example, with seed 3, byte 0 is 3 and byte 256 is (1792 + 3
// + 1) & 0xFF = 4.
std::vector<unsigned char> pattern(std::size_t n, unsigned int seed) {
    std::vector<unsigned char> data(n);
    for (std::size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>((i * 7 + seed + (i >> 8)) & 0xFF);
    return data;
}

// Claims a device for one unit of work and releases it on every path, as
// the program's users of a programmer do.
class claim {
public:
    // The constructor throws when the device is already claimed; no object is then made, so its
    // destructor does not release a claim someone else holds.
    claim(device_manager& registry, unsigned int id) : registry(registry), id(id) {
        if (!registry.try_claim_device(id))
            throw std::runtime_error("device busy");
    }
    ~claim() { registry.release_device(id); }
    tandro_device* programmer() { return registry.get_tandro_device(id); }

private:
    device_manager& registry;
    unsigned int id;
};

TEST(sim_device_manager_test, emulated_programmers_come_and_go_like_usb_ones) {
    std::unique_ptr<sim_device_manager> registry = quiet_registry();
    unsigned int pellix = registry->plug(on_bus(sim_make_ngp_pellix()));
    unsigned int link = registry->plug(on_bus(sim_make_ngp_tandro()));
    unsigned int ws = registry->plug(on_bus(sim_ws_make_blank_programmer()));
    // Plugging alone lists nothing; devices appear only after a refresh pass.
    EXPECT_TRUE(registry->get_connected_devices().empty());

    registry->refresh_device_list();
    // Ids start at 0 and follow the order in which the devices were plugged.
    ASSERT_EQ((ids{0, 1, 2}), registry->get_connected_devices());
    struct {
        unsigned int product;
        const char* name;
        system_type system;
        bool integrated;
        unsigned int bus_id;
    } expected[] = {
        {0x4256, "Neo Geo USB Pellix", SYSTEM_NEO_GEO_POCKET, true, pellix},
        {0x4178, "Neo Geo Tandro", SYSTEM_NEO_GEO_POCKET, false, link},
        {0x4252, "Wonderswan Pellix", SYSTEM_WONDERSWAN, true, ws},
    };
    for (unsigned int id = 0; id < 3; ++id) {
        EXPECT_EQ(0x20A0u, registry->get_vendor_id(id));
        EXPECT_EQ(expected[id].product, registry->get_product_id(id));
        EXPECT_EQ(expected[id].name, registry->get_product_string(id));
        EXPECT_EQ(registry->bus_device(expected[id].bus_id)->get_serial_number(),
                  registry->get_serial_number(id));
        EXPECT_EQ(expected[id].bus_id, registry->get_bus_id(id));
        ASSERT_NE(nullptr, registry->get_tandro_device(id));
        EXPECT_EQ(expected[id].system, registry->get_tandro_device(id)->system());
        EXPECT_EQ(expected[id].integrated,
                  registry->get_tandro_device(id)->is_integrated_with_cartridge());
    }
    // Id 3 was never given out, so asking for it throws rather than returning a default.
    EXPECT_THROW(registry->get_product_id(3), std::invalid_argument);

    // Unplugged and unclaimed: gone in one pass. Claimed: kept, but dead,
    // until released and the next pass.
    ASSERT_TRUE(registry->try_claim_device(2));
    // A second claim on a device that is already claimed fails.
    EXPECT_FALSE(registry->try_claim_device(2));
    registry->unplug(pellix);
    registry->unplug(ws);
    registry->refresh_device_list();
    // The unclaimed device 0 is gone after one pass, while the claimed device 2 stays listed
    // although it is unplugged.
    EXPECT_EQ((ids{1, 2}), registry->get_connected_devices());
    tandro_device* dead = registry->get_tandro_device(2);
    // Any use of the claimed but unplugged device throws disconnected_exception.
    EXPECT_THROW(
        {
            dead->open();
            dead->firmware_version();
        },
        usb::disconnected_exception);
    registry->release_device(2);
    // Releasing the device does not drop it; it stays connected until the next pass.
    EXPECT_TRUE(registry->is_connected(2));
    registry->refresh_device_list();
    EXPECT_EQ((ids{1}), registry->get_connected_devices());

    // Plugged in again, a programmer is a new device with a new id.
    registry->plug(on_bus(sim_make_ngp_pellix()));
    registry->refresh_device_list();
    // The re-plugged programmer gets the fresh id 3, so an old id never points at a new device.
    EXPECT_EQ((ids{1, 3}), registry->get_connected_devices());
    EXPECT_TRUE(registry->get_unusable_devices().empty());
}

// Flash a game to the second chip of the Neo Geo Pocket flash cartridge, read
// it back and compare it, each under a claim, as the program's tasks do.
TEST(sim_device_manager_test, neo_geo_pocket_transfers_run_through_the_registry) {
    std::unique_ptr<sim_device_manager> registry = quiet_registry();
    std::shared_ptr<sim_usb_device> device = on_bus(sim_make_ngp_pellix());
    // The static_cast reaches the emulator's chips, which the test reads directly to check what
    // the registry path wrote.
    sim_ngp_programmer* emulated = static_cast<sim_ngp_programmer*>(device.get());
    registry->plug(device);
    registry->refresh_device_list();
    ASSERT_EQ((ids{0}), registry->get_connected_devices());

    std::vector<unsigned char> game = pattern(100 * 1024 + 5, 3);
    {
        claim work(*registry, 0);
        std::unique_ptr<cartridge> cart(work.programmer()->build_cartridge());
        ASSERT_EQ(2u, cart->num_slots());
        std::istringstream in(bytes_of(game));
        // Slot 1 is the second flash chip, so chip 0 must stay erased.
        cart->restore_cartridge_game_data(in, 1, nullptr);
        // The cartridge operation opens and closes the programmer itself, so the programmer is
        // closed again when it returns.
        EXPECT_FALSE(work.programmer()->is_open());
    }
    EXPECT_FALSE(registry->is_device_claimed(0));
    // Sampling every 4099th byte covers the whole image without comparing each byte.
    for (std::size_t i = 0; i < game.size(); i += 4099)
        ASSERT_EQ(game[i], emulated->chip(1)->peek(static_cast<std::uint32_t>(i))) << i;
    EXPECT_EQ(0xFF, emulated->chip(0)->peek(0));

    {
        claim work(*registry, 0);
        std::unique_ptr<cartridge> cart(work.programmer()->build_cartridge());
        std::ostringstream out;
        cart->backup_cartridge_game_data(out, 1, nullptr);
        std::string image = out.str();
        // A backup returns the whole slot, so the bytes past the game read back as erased 0xFF.
        ASSERT_EQ(cart->slot_size(1), image.size());
        EXPECT_EQ(bytes_of(game), image.substr(0, game.size()));
        EXPECT_EQ(std::string(image.size() - game.size(), '\xFF'), image.substr(game.size()));
        std::istringstream same(bytes_of(game));
        EXPECT_TRUE(cart->compare_cartridge_game_data(same, 1, nullptr));
    }
}

// A retail cartridge put into the link programmer while the registry runs is
// found by the programmer and backed up.
TEST(sim_device_manager_test, a_cartridge_inserted_into_the_link_programmer_is_read) {
    // This registry keeps its background refresh thread, which is what the test relies on to
    // discover the device.
    std::unique_ptr<sim_device_manager> registry(new sim_device_manager);
    std::shared_ptr<sim_usb_device> device = on_bus(sim_make_ngp_tandro());
    sim_ngp_programmer* link = static_cast<sim_ngp_programmer*>(device.get());
    registry->plug(device);
    // The registry's own thread finds it.
    for (int i = 0; i < 300 && !registry->is_connected(0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(registry->is_connected(0));
    {
        claim work(*registry, 0);
        EXPECT_FALSE(work.programmer()->test_for_cartridge());
    }
    // The cartridge is inserted into the emulator while the registry is running, with no new
    // refresh asked for.
    link->insert_cartridge(sim_make_ngp_retail_cartridge());
    claim work(*registry, 0);
    ASSERT_TRUE(work.programmer()->test_for_cartridge());
    std::unique_ptr<cartridge> cart(work.programmer()->build_cartridge());
    std::ostringstream out;
    cart->backup_cartridge_game_data(out, 0, nullptr);
    std::string image = out.str();
    ASSERT_EQ(cart->slot_size(0), image.size());
    std::vector<unsigned char> expected(image.size());
    // The expected image is read straight from the emulated cartridge chip, independently of the
    // programmer's backup path.
    link->chip(0)->peek_run(0, expected.data(), static_cast<std::uint32_t>(expected.size()));
    EXPECT_EQ(bytes_of(expected), image);
    EXPECT_EQ("SIM GAME", cart->fetch_game_name(0));
}

// Flash a game to a blank slot of the WonderSwan cartridge, read it and
// another slot back, and back up the save memory, each under a claim.
TEST(sim_device_manager_test, wonderswan_transfers_run_through_the_registry) {
    std::unique_ptr<sim_device_manager> registry = quiet_registry();
    sim_ws_slot_layout layout = sim_ws_layout_8x16m();
    std::unique_ptr<sim_ws_programmer> made = sim_ws_make_multigame_programmer(layout);
    std::shared_ptr<sim_ws_cartridge> flash = made->cartridge();
    registry->plug(on_bus(std::move(made)));
    registry->refresh_device_list();
    ASSERT_EQ((ids{0}), registry->get_connected_devices());

    sim_ws_footer footer;
    footer.rom_size = 2; // 512 KiB
    std::vector<unsigned char> game = sim_ws_game_image(0x80000, footer, 77);
    {
        claim work(*registry, 0);
        std::unique_ptr<cartridge> cart(work.programmer()->build_cartridge());
        ASSERT_EQ(8u, cart->num_slots());
        std::istringstream in(bytes_of(game));
        cart->restore_cartridge_game_data(in, 6, nullptr);
    }
    // The game sits at the top of its slot.
    std::uint32_t top = flash->slot_base(6) + layout.slot_size() - 0x80000;
    for (std::size_t i = 0; i < game.size(); i += 8191)
        ASSERT_EQ(game[i], flash->flash().peek(top + static_cast<std::uint32_t>(i))) << i;

    {
        claim work(*registry, 0);
        std::unique_ptr<cartridge> cart(work.programmer()->build_cartridge());
        std::ostringstream six;
        cart->backup_cartridge_game_data(six, 6, nullptr);
        EXPECT_TRUE(six.str() == bytes_of(game));
        std::ostringstream one;
        cart->backup_cartridge_game_data(one, 1, nullptr);
        // Slot 1 already holds the emulator's preloaded multigame image, which must read back
        // unchanged after slot 6 was written.
        EXPECT_TRUE(one.str() == bytes_of(sim_ws_multigame_image(1, layout)));
        std::istringstream same(bytes_of(game));
        EXPECT_TRUE(cart->compare_cartridge_game_data(same, 6, nullptr));
        std::ostringstream save;
        // Save memory is backed up with slot -1 and must yield some data.
        cart->backup_cartridge_save_data(save, -1, nullptr);
        EXPECT_FALSE(save.str().empty());
    }
}

TEST(sim_device_manager_test, the_default_registry_offers_three_programmers) {
    // make_with_default_devices plugs the three programmers; the thread is stopped and one pass is
    // run so that the ids are known.
    std::unique_ptr<sim_device_manager> registry(sim_device_manager::make_with_default_devices());
    registry->stop_auto_refresh_and_wait();
    registry->refresh_device_list();
    ASSERT_EQ((ids{0, 1, 2}), registry->get_connected_devices());
    EXPECT_EQ(0x4256u, registry->get_product_id(0));
    EXPECT_EQ(0x4178u, registry->get_product_id(1));
    EXPECT_EQ(0x4252u, registry->get_product_id(2));
    claim work(*registry, 1);
    // Device 1 in the default registry reports a cartridge present.
    EXPECT_TRUE(work.programmer()->test_for_cartridge());
}

} // namespace
