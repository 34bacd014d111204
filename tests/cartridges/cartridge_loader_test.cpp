#include "cartridges/cartridge_loader.h"

#include "cartridges/cartridge.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "support/error_of.h"

#include <gtest/gtest.h>

#include <memory>

// The claim is held while the cartridge is built and given back when the
// loader goes, whether the build succeeded or failed.
TEST(cartridge_loader, builds_the_initialised_cartridge_under_the_claim_and_gives_it_back) {
    sim_device_manager registry;
    registry.plug(std::shared_ptr<sim_usb_device>(sim_make_ngp_pellix()));
    registry.plug(std::shared_ptr<sim_usb_device>(sim_make_ngp_tandro())); // no cartridge
    registry.refresh_device_list();
    const auto never = [] { return false; };

    std::unique_ptr<cartridge> cart;
    {
        cartridge_loader loader(&registry, 0, never);
        ASSERT_TRUE(loader.held());
        cart = loader.load();
        ASSERT_TRUE(cart);
        EXPECT_EQ(cart->num_slots(), 2u); // initialised
        EXPECT_TRUE(registry.is_device_claimed(0));

        // Another user waits until it gives up.
        cartridge_loader other(&registry, 0, [] { return true; });
        EXPECT_FALSE(other.held());
        EXPECT_EQ(error_of([&] { other.load(); }), "The programmer is not claimed");
    }
    EXPECT_FALSE(registry.is_device_claimed(0));

    {
        cartridge_loader loader(&registry, 1, never);
        EXPECT_EQ(error_of([&] { loader.load(); }), "No cartridge found");
        EXPECT_TRUE(registry.is_device_claimed(1));
    }
    EXPECT_FALSE(registry.is_device_claimed(1));

    EXPECT_TRUE(cartridge_loader(&registry, 7, never).vanished());
}
