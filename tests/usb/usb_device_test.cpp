/*
 * Checks that the USB description records copy deeply. sample() builds a tree of description,
 * configurations, interfaces, alt settings and endpoints linked by raw pointers. The first test
 * copies that tree at two levels, destroys the source, and reads every field back from the copies.
 * The second test covers records built with a child count whose slots stay null, which a copy must
 * keep null.
 */
#include "usb/usb_device.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using usb::usb_device;

// configuration 7 > interface 2 > alt settings 0 and 1 > endpoints.
std::unique_ptr<usb_device::device_description> sample() {
    // Two configuration slots. The second is given zero interfaces so that copying an empty child
    // list is exercised as well.
    auto d = std::make_unique<usb_device::device_description>(2);
    d->device_class = 0xFF;
    d->vendor_id = 0x20A0;
    d->product_id = 0x4178;
    auto* c = new usb_device::device_configuration(1);
    c->id = 7;
    d->configurations[0] = c;
    d->configurations[1] = new usb_device::device_configuration(0);
    auto* i = new usb_device::device_interface(2);
    i->id = 2;
    c->interfaces[0] = i;
    for (unsigned int k = 0; k < 2; ++k) {
        auto* a = new usb_device::device_alt_setting(2);
        a->interface_id = 2;
        a->id = k;
        a->endpoints[0] = new usb_device::device_endpoint{0x81, usb_device::ENDPOINT_BULK,
                                                          usb_device::DIRECTION_IN};
        a->endpoints[1] = new usb_device::device_endpoint{0x02 + k, usb_device::ENDPOINT_INTERRUPT,
                                                          usb_device::DIRECTION_OUT};
        i->alt_settings[k] = a;
    }
    return d;
}

TEST(usb_device_description, copy_is_deep_and_survives_its_source) {
    auto source = sample();
    usb_device::device_description copy(*source);
    // A lone configuration copy, so a mid-level copy is checked as well as the top-level one.
    usb_device::device_configuration config_copy(*source->configurations[0]);
    usb_device::device_endpoint* source_endpoint =
        source->configurations[0]->interfaces[0]->alt_settings[1]->endpoints[1];
    // Unequal pointers show that the copy made its own children rather than taking the source's.
    EXPECT_NE(source->configurations[0], copy.configurations[0]);
    EXPECT_NE(source_endpoint,
              copy.configurations[0]->interfaces[0]->alt_settings[1]->endpoints[1]);
    source.reset(); // the copies must not share anything with it (checked by the sanitizer too)

    EXPECT_EQ(0xFFu, copy.device_class);
    EXPECT_EQ(0x20A0u, copy.vendor_id);
    EXPECT_EQ(0x4178u, copy.product_id);
    // ASSERT rather than EXPECT, so a wrong count stops the test before the indexing below.
    ASSERT_EQ(2u, copy.num_configurations);
    EXPECT_EQ(7u, copy.configurations[0]->id);
    EXPECT_EQ(0u, copy.configurations[1]->num_interfaces);
    const auto& i = *copy.configurations[0]->interfaces[0];
    EXPECT_EQ(2u, i.id);
    ASSERT_EQ(2u, i.num_alt_settings);
    const auto& a = *i.alt_settings[1];
    EXPECT_EQ(2u, a.interface_id);
    EXPECT_EQ(1u, a.id);
    ASSERT_EQ(2u, a.num_endpoints);
    EXPECT_EQ(0x03u, a.endpoints[1]->address);
    EXPECT_EQ(usb_device::ENDPOINT_INTERRUPT, a.endpoints[1]->type);
    EXPECT_EQ(usb_device::DIRECTION_OUT, a.endpoints[1]->direction);
    EXPECT_EQ(0x81u, a.endpoints[0]->address);
    EXPECT_EQ(usb_device::DIRECTION_IN, a.endpoints[0]->direction);
    // config_copy was made before source.reset(), so it must also hold nothing of the destroyed
    // tree.
    EXPECT_EQ(7u, config_copy.id);
    EXPECT_EQ(0x81u, config_copy.interfaces[0]->alt_settings[0]->endpoints[0]->address);
}

TEST(usb_device_description, records_start_with_empty_children_and_copy_them_as_such) {
    // Three endpoint slots, and only the middle one is filled. The copy must keep slots 0 and 2
    // null.
    usb_device::device_alt_setting partly(3);
    partly.endpoints[1] =
        new usb_device::device_endpoint{0x02, usb_device::ENDPOINT_BULK, usb_device::DIRECTION_OUT};
    usb_device::device_alt_setting copy(partly);
    EXPECT_EQ(nullptr, copy.endpoints[0]);
    ASSERT_NE(nullptr, copy.endpoints[1]);
    EXPECT_EQ(0x02u, copy.endpoints[1]->address);
    EXPECT_EQ(nullptr, copy.endpoints[2]);

    // A zero count gives a configuration with no interface slots at all.
    usb_device::device_configuration none(0);
    usb_device::device_configuration none_copy(none);
    EXPECT_EQ(0u, none_copy.num_interfaces);
}

} // namespace
