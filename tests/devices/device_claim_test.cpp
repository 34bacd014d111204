/*
 * Checks how a device_claim takes a programmer by id from a registry of emulated programmers. The
 * claim holds the programmer for its life, is refused while another holder has it, and is marked
 * vanished when the id is not listed or the registry is null. An optional callback runs between
 * refused tries and ends the wait by returning true. The last test checks the table that maps
 * vendor and product ids to a programmer name, a system and whether the cartridge is built in.
 */
#include "devices/device_claim.h"
#include "devices/programmer_models.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// A registry of emulated programmers with one Neo Geo Pocket flash cartridge
// listed under id 0.
struct one_programmer {
    sim_device_manager registry;
    unsigned int bus;
    // plug returns the bus number that a test later passes to unplug; the refresh that follows
    // lists the programmer under the first id, 0.
    one_programmer() {
        bus = registry.plug(std::shared_ptr<sim_usb_device>(sim_make_ngp_pellix()));
        registry.refresh_device_list();
    }
};

} // namespace

TEST(device_claim, holds_the_programmer_for_its_life_and_is_refused_while_another_holds_it) {
    one_programmer p;
    {
        device_claim first(&p.registry, 0);
        ASSERT_TRUE(first.held());
        EXPECT_EQ(first.device(), p.registry.get_tandro_device(0));
        EXPECT_TRUE(p.registry.is_device_claimed(0));

        // A second claim on the same id while the first still lives.
        device_claim second(&p.registry, 0);
        EXPECT_FALSE(second.held());
        EXPECT_FALSE(second.vanished());
        EXPECT_EQ(second.device(), nullptr);
        // Giving back what is not held changes nothing.
        EXPECT_FALSE(second.release());
        EXPECT_TRUE(p.registry.is_device_claimed(0));
    }
    EXPECT_FALSE(p.registry.is_device_claimed(0));

    // An explicit release gives the programmer back before the claim ends, so a second release
    // returns false.
    device_claim early(&p.registry, 0);
    EXPECT_TRUE(early.release());
    EXPECT_FALSE(early.release());
    EXPECT_FALSE(p.registry.is_device_claimed(0));
}

TEST(device_claim, an_unknown_or_unplugged_programmer_has_vanished) {
    one_programmer p;
    p.registry.unplug(p.bus);
    p.registry.refresh_device_list();
    // A null registry counts as vanished too.
    for (device_manager* registry :
         {static_cast<device_manager*>(&p.registry), static_cast<device_manager*>(nullptr)}) {
        bool asked = false;
        // Returning true would end the wait, so asked stays false only if the claim never waited.
        device_claim waiting(registry, 0, [&] { return asked = true; });
        EXPECT_TRUE(waiting.vanished());
        EXPECT_FALSE(waiting.held());
        // Gone at the first try: nothing was waited for.
        EXPECT_FALSE(asked);
    }
}

TEST(device_claim, waits_until_the_holder_lets_go_or_it_is_told_to_stop) {
    one_programmer p;
    ASSERT_TRUE(p.registry.try_claim_device(0));
    std::atomic<int> tries{0};
    // Keeps the programmer until the claim has been refused three times.
    std::thread holder([&] {
        // Let go once the other side has been refused a few times.
        while (tries < 3)
            std::this_thread::yield();
        p.registry.release_device(0);
    });
    device_claim waited(&p.registry, 0, [&] {
        ++tries;
        return false;
    });
    holder.join();
    EXPECT_TRUE(waited.held());
    EXPECT_GE(tries.load(), 3);
    waited.release();

    ASSERT_TRUE(p.registry.try_claim_device(0));
    int asked = 0;
    // Returns true on the second call, so the claim gives up after two refusals; the programmer is
    // still listed, so it has not vanished.
    device_claim stopped(&p.registry, 0, [&] { return ++asked == 2; });
    EXPECT_FALSE(stopped.held());
    EXPECT_FALSE(stopped.vanished());
    EXPECT_EQ(asked, 2);
    p.registry.release_device(0);
}

TEST(programmer_models, name_each_programmer_by_its_ids_and_by_what_it_is) {
    const struct {
        unsigned int product;
        const char* name;
        system_type system;
        bool integrated;
    } models[] = {
        {0x4256, "Neo Geo USB Pellix", SYSTEM_NEO_GEO_POCKET, true},
        {0x4178, "Neo Geo Tandro", SYSTEM_NEO_GEO_POCKET, false},
        {0x4252, "Wonderswan Pellix", SYSTEM_WONDERSWAN, true},
    };
    for (const auto& m : models) {
        const programmer_model* found = find_programmer_model(0x20A0, m.product);
        ASSERT_NE(found, nullptr) << m.name;
        EXPECT_STREQ(found->name, m.name);
        EXPECT_EQ(found->system, m.system);
        EXPECT_EQ(found->integrated, m.integrated);
        EXPECT_STREQ(programmer_name(m.system, m.integrated), m.name);
        // The same product ids under vendor 0x20A1 match nothing.
        EXPECT_EQ(find_programmer_model(0x20A1, m.product), nullptr);
    }
    EXPECT_EQ(find_programmer_model(0x20A0, 0x4253), nullptr);
    // A Wonderswan programmer has one name whether or not it is integrated.
    EXPECT_STREQ(programmer_name(SYSTEM_WONDERSWAN, false), "Wonderswan Pellix");
    EXPECT_STREQ(programmer_name(SYSTEM_UNKNOWN, true), "Unknown Device");
}
