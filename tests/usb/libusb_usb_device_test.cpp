/*
 * Checks usb::libusb_usb_device against the libusb double. init reads the device, configuration,
 * interface and endpoint descriptions once, and the configuration, interface and endpoint
 * selections are checked in a fixed order. open detaches kernel drivers, sets the configuration
 * and claims the interface; close undoes these in reverse and always closes the handle. Transfers,
 * synchronous or submitted, use the selected endpoints, and library errors map to the usb
 * exception classes. Strings are read once and cached. The fixture's TearDown asserts that every
 * reference, handle and descriptor was given back.
 */
#include "usb/libusb_usb_device.h"

#include "support/host_setup.h"
#include "support/libusb_double.h"
#include "usb/busy_exception.h"
#include "usb/disconnected_exception.h"
#include "usb/interrupted_exception.h"
#include "usb/not_found_exception.h"
#include "usb/timeout_exception.h"
#include "usb/unconfigured_exception.h"
#include "usb/uninitialized_exception.h"
#include "usb/unopen_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace {

using strings = std::vector<std::string>;
// The common prefix of every usb exception text.
const std::string G = "a USB error occured: ";

// The text of what op throws, or "" when it throws nothing.
std::string thrown(const std::function<void()>& op) {
    // Any std::exception counts, so both the usb exceptions and std::invalid_argument from the
    // endpoint checks yield their text.
    try {
        op();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

libusb_double::endpoint_spec ep(uint8_t address, uint8_t type) {
    // Every endpoint gets a maximum packet size of 64.
    return {address, type, 64};
}

// Configuration 1: interface 0 (alt 0: interrupt IN 0x83, bulk OUT 0x02, bulk IN 0x81, bulk
// OUT 0x04; alt 1: bulk IN 0x85), interface 1 (interrupt IN 0x86 only). Configuration 2:
// interface 0 (bulk IN 0x87, bulk OUT 0x08). Configuration 3: no interfaces.
libusb_double::device_spec rich_device() {
    auto spec = libusb_double::programmer(0x20A0, 0x4178);
    // Vendor class 0xFF, which is expected back as device_class in the description.
    spec.descriptor.bDeviceClass = 0xFF;
    libusb_double::alt_setting_spec a0{
        0,
        0,
        0xFF,
        {ep(0x83, LIBUSB_TRANSFER_TYPE_INTERRUPT), ep(0x02, LIBUSB_TRANSFER_TYPE_BULK),
         ep(0x81, LIBUSB_TRANSFER_TYPE_BULK), ep(0x04, LIBUSB_TRANSFER_TYPE_BULK)}};
    libusb_double::alt_setting_spec a1{0, 1, 0xFF, {ep(0x85, LIBUSB_TRANSFER_TYPE_BULK)}};
    libusb_double::alt_setting_spec b0{1, 0, 0xFF, {ep(0x86, LIBUSB_TRANSFER_TYPE_INTERRUPT)}};
    libusb_double::alt_setting_spec c0{
        0, 0, 0xFF, {ep(0x87, LIBUSB_TRANSFER_TYPE_BULK), ep(0x08, LIBUSB_TRANSFER_TYPE_BULK)}};
    // Configuration 1 has two interfaces, the first with two alternate settings. Configuration 3
    // has an empty interface list.
    libusb_double::configuration_spec c1{1, 0x80, 50, {{{a0, a1}}, {{b0}}}};
    libusb_double::configuration_spec c2{2, 0x80, 50, {{{c0}}}};
    libusb_double::configuration_spec c3{3, 0x80, 50, {}};
    spec.configurations = {c1, c2, c3};
    return spec;
}

class libusb_usb_device_test : public ::testing::Test {
protected:
    void SetUp() override { libusb_double::reset(); }

    // The device is destroyed first, so the checks see what its destructor gave back.
    void TearDown() override {
        dev.reset();
        // Every reference, handle and descriptor the device took is given back.
        EXPECT_EQ(0, libusb_double::total_held_references());
        EXPECT_EQ(0, libusb_double::open_handles());
        EXPECT_EQ(0, libusb_double::outstanding_config_descriptors());
        libusb_double::reset();
    }

    // Each call plugs a new device and replaces dev. A second call therefore destroys the first
    // object when the new one is made.
    usb::libusb_usb_device& make(const libusb_double::device_spec& spec,
                                 libusb_context* context = nullptr) {
        id = libusb_double::plug(spec);
        dev = std::make_unique<usb::libusb_usb_device>(libusb_double::device(id), context);
        return *dev;
    }

    // The programmers' sequence up to open().
    usb::libusb_usb_device&
    programmer(libusb_double::device_spec spec = libusb_double::programmer(0x20A0, 0x4178),
               libusb_context* context = nullptr) {
        // choose_as_the_host_does comes from host_setup. After it, open uses configuration 1,
        // interface 0 and endpoints 0x81 and 0x02, as the tests below show.
        auto& d = make(spec, context);
        choose_as_the_host_does(d);
        return d;
    }

    strings calls() { return libusb_double::call_texts(); }

    int id = 0;
    std::unique_ptr<usb::libusb_usb_device> dev;
};

TEST_F(libusb_usb_device_test, init_reads_the_description_once_and_frees_every_descriptor) {
    auto& d = make(rich_device());
    // Construction alone takes one reference and makes no other call.
    EXPECT_EQ(strings{"libusb_ref_device(1) = 0"}, calls());
    libusb_double::clear_calls();
    d.init();
    // The second init makes no calls. The log shows one device descriptor read and three
    // configuration descriptors, each freed before the next is fetched.
    d.init();
    EXPECT_EQ(
        (strings{"libusb_get_device_descriptor(1) = 0", "libusb_get_config_descriptor(1, 0) = 0",
                 "libusb_free_config_descriptor(1) = 0", "libusb_get_config_descriptor(1, 1) = 0",
                 "libusb_free_config_descriptor(2) = 0", "libusb_get_config_descriptor(1, 2) = 0",
                 "libusb_free_config_descriptor(3) = 0"}),
        calls());

    // Positions in the description follow the descriptor order, while ids are the values from the
    // spec. So the configuration at index 0 has id 1.
    const auto& desc = d.get_device_description();
    EXPECT_EQ(0xFFu, desc.device_class);
    EXPECT_EQ(0x20A0u, desc.vendor_id);
    EXPECT_EQ(0x4178u, desc.product_id);
    ASSERT_EQ(3u, desc.num_configurations);
    const auto& c1 = *desc.configurations[0];
    EXPECT_EQ(1u, c1.id);
    ASSERT_EQ(2u, c1.num_interfaces);
    EXPECT_EQ(0u, c1.interfaces[0]->id);
    EXPECT_EQ(1u, c1.interfaces[1]->id);
    ASSERT_EQ(2u, c1.interfaces[0]->num_alt_settings);
    const auto& alt1 = *c1.interfaces[0]->alt_settings[1];
    EXPECT_EQ(0u, alt1.interface_id);
    EXPECT_EQ(1u, alt1.id);
    const auto& alt0 = *c1.interfaces[0]->alt_settings[0];
    ASSERT_EQ(4u, alt0.num_endpoints);
    EXPECT_EQ(0x83u, alt0.endpoints[0]->address);
    EXPECT_EQ(usb::usb_device::ENDPOINT_INTERRUPT, alt0.endpoints[0]->type);
    EXPECT_EQ(usb::usb_device::DIRECTION_IN, alt0.endpoints[0]->direction);
    EXPECT_EQ(usb::usb_device::ENDPOINT_BULK, alt0.endpoints[1]->type);
    EXPECT_EQ(usb::usb_device::DIRECTION_OUT, alt0.endpoints[1]->direction);
    EXPECT_EQ(2u, desc.configurations[1]->id);
    EXPECT_EQ(0u, desc.configurations[2]->num_interfaces);
}

TEST_F(libusb_usb_device_test, a_failed_init_leaves_nothing_behind_and_may_be_retried) {
    auto& d = make(rich_device());
    // The second configuration descriptor read fails, part-way through init.
    libusb_double::fail_call("libusb_get_config_descriptor", LIBUSB_ERROR_NO_MEM, 2);
    EXPECT_EQ(G + "libusb error code -11 (LIBUSB_ERROR_NO_MEM)", thrown([&] { d.init(); }));
    // The first descriptor, already fetched, was freed despite the throw.
    EXPECT_EQ(0, libusb_double::outstanding_config_descriptors());
    // A failed init leaves the object uninitialised, so the accessor throws just as it does before
    // any init.
    EXPECT_THROW(d.timeout(), usb::uninitialized_exception);
    d.init();
    EXPECT_EQ(3u, d.get_device_description().num_configurations);
}

// Part of the device's state, and the operations checked against it.
struct precondition_case {
    const char* operation;
    std::function<void(usb::usb_device&)> op;
    // Expected text per stage: uninitialised; initialised; configuration
    // selected; the same opened; an interface without bulk endpoints selected.
    std::string texts[5];
};

// Each operation runs at five stages of setup on a fresh device. The expected text per stage shows
// which precondition is checked first; an empty text means no throw.
TEST_F(libusb_usb_device_test, preconditions_are_checked_in_order) {
    unsigned char buf[64] = {};
    const std::string uninit =
        G + "object of type libusb_usb_device used without being initialized";
    const std::string unopen =
        G + "an object of type libusb_usb_device was used without being opened";
    const std::string no_config = G + "USB configuration not configured";
    const std::string no_iface = G + "USB interface not configured";
    const std::string no_in = G + "USB input endpoint not configured";
    const std::string no_out = G + "USB output endpoint not configured";
    const std::string no_config_9 = G + "configuration{id: 9} not found";
    const std::string no_iface_9 = G + "interface{id: 9} not found";
    // 0x300 is 768, outside the 0..255 byte range, so the range check fires before any lookup.
    const std::string bad =
        "Unexpected value 768 for argument 1: expected value between 0 and 255.";
    const std::vector<precondition_case> cases = {
        {"timeout", [](auto& d) { d.timeout(); }, {uninit, "", "", "", ""}},
        {"set_timeout", [](auto& d) { d.set_timeout(5); }, {uninit, "", "", "", ""}},
        {"description", [](auto& d) { d.get_device_description(); }, {uninit, "", "", "", ""}},
        {"manufacturer", [](auto& d) { d.get_manufacturer_string(); }, {uninit, "", "", "", ""}},
        {"product", [](auto& d) { d.get_product_string(); }, {uninit, "", "", "", ""}},
        {"serial", [](auto& d) { d.get_serial_number(); }, {uninit, "", "", "", ""}},
        {"open", [](auto& d) { d.open(); }, {uninit, "", "", "", ""}},
        {"close", [](auto& d) { d.close(); }, {"", "", "", "", ""}},
        {"configuration", [](auto& d) { d.configuration(); }, {uninit, no_config, "", "", ""}},
        {"interface", [](auto& d) { d.interface(); }, {uninit, no_config, no_iface, no_iface, ""}},
        {"input_endpoint",
         [](auto& d) { d.input_endpoint(); },
         {uninit, no_config, no_iface, no_iface, no_in}},
        {"output_endpoint",
         [](auto& d) { d.output_endpoint(); },
         {uninit, no_config, no_iface, no_iface, no_out}},
        {"set_configuration",
         [](auto& d) { d.set_configuration(9); },
         {uninit, no_config_9, no_config_9, no_config_9, no_config_9}},
        {"set_interface",
         [](auto& d) { d.set_interface(9); },
         {uninit, no_config, no_iface_9, no_iface_9, no_iface_9}},
        {"set_input_endpoint",
         [](auto& d) { d.set_input_endpoint(0x300); },
         {uninit, no_config, no_iface, no_iface, bad}},
        {"set_output_endpoint",
         [](auto& d) { d.set_output_endpoint(0x300); },
         {uninit, no_config, no_iface, no_iface, bad}},
        {"read", [&buf](auto& d) { d.read(buf, 64); }, {uninit, unopen, unopen, no_iface, no_in}},
        {"read with time-out",
         [&buf](auto& d) { d.read(buf, 64, 5); },
         {uninit, unopen, unopen, no_iface, no_in}},
        {"write",
         [&buf](auto& d) { d.write(buf, 64); },
         {uninit, unopen, unopen, no_iface, no_out}},
        {"write with time-out",
         [&buf](auto& d) { d.write(buf, 64, 5); },
         {uninit, unopen, unopen, no_iface, no_out}},
    };
    for (const auto& c : cases) {
        for (int stage = 0; stage < 5; ++stage) {
            SCOPED_TRACE(std::string(c.operation) + " at stage " + std::to_string(stage));
            // A fresh double and device for each pair, so no operation's effect at one stage can
            // reach another.
            libusb_double::reset();
            auto& d = make(rich_device());
            if (stage >= 1)
                d.init();
            if (stage >= 2)
                d.set_configuration(1);
            if (stage >= 3)
                d.open();
            // Interface 1 has only an interrupt IN endpoint, so no bulk endpoint is chosen by
            // default.
            if (stage >= 4)
                d.set_interface(1); // interrupt endpoint only: no default bulk endpoints
            EXPECT_EQ(c.texts[stage], thrown([&] { c.op(d); }));
            // Checked on every case, including those that threw, so a throw must not leave a
            // reference or a handle behind.
            dev.reset();
            EXPECT_EQ(0, libusb_double::total_held_references());
            EXPECT_EQ(0, libusb_double::open_handles());
        }
    }
}

TEST_F(libusb_usb_device_test, an_open_device_without_configurations_has_none_selected) {
    auto spec = libusb_double::programmer(0x20A0, 0x4178);
    // A device with no configurations at all.
    spec.configurations.clear();
    auto& d = make(spec);
    d.init();
    EXPECT_EQ(0u, d.get_device_description().num_configurations);
    // Opening succeeds but selects nothing. A read then fails on the missing configuration before
    // it looks for an interface.
    d.open();
    unsigned char buf[1];
    EXPECT_EQ(G + "USB configuration not configured", thrown([&] { d.read(buf, 1); }));
    EXPECT_EQ(G + "USB configuration not configured", thrown([&] { d.configuration(); }));
}

TEST_F(libusb_usb_device_test, open_and_close_make_the_library_calls_once_and_in_order) {
    auto spec = libusb_double::programmer(0x20A0, 0x4178);
    spec.kernel_driver_interfaces = {0};
    auto& d = programmer(spec);
    libusb_double::clear_calls();
    d.open();
    // The second open is a no-op, so only the first open's six calls appear.
    d.open();
    // 257 is the detach capability. The active configuration already matches the selection, so no
    // set_configuration is needed before the claim.
    EXPECT_EQ(
        (strings{"libusb_open(1) = 0", "libusb_has_capability(257) = 1",
                 "libusb_kernel_driver_active(1, 0) = 1", "libusb_detach_kernel_driver(1, 0) = 0",
                 "libusb_get_configuration(1) = 0", "libusb_claim_interface(1, 0) = 0"}),
        calls());
    EXPECT_FALSE(libusb_double::kernel_driver_active(id, 0));
    EXPECT_TRUE(libusb_double::interface_claimed(id, 0));

    libusb_double::clear_calls();
    d.close();
    d.close();
    // Close releases the interface, sets again the configuration found active at open (1 here),
    // reattaches the driver it detached, and closes the handle last.
    EXPECT_EQ((strings{"libusb_release_interface(1, 0) = 0", "libusb_set_configuration(1, 1) = 0",
                       "libusb_attach_kernel_driver(1, 0) = 0", "libusb_close(1) = 0"}),
              calls());
    EXPECT_TRUE(libusb_double::kernel_driver_active(id, 0));
    EXPECT_EQ(0, libusb_double::open_handles());
    // The configuration selection is dropped; interface and endpoints remain.
    EXPECT_THROW(d.configuration(), usb::unconfigured_exception);

    libusb_double::clear_calls();
    d.open();
    // The active configuration 1 is adopted again, and the kept interface and endpoints are used
    // unchanged.
    EXPECT_EQ(1u, d.configuration());
    EXPECT_EQ(0u, d.interface());
    EXPECT_EQ(0x81u, d.input_endpoint());
    EXPECT_EQ(0x02u, d.output_endpoint());
    EXPECT_EQ(
        (strings{"libusb_open(1) = 0", "libusb_has_capability(257) = 1",
                 "libusb_kernel_driver_active(1, 0) = 1", "libusb_detach_kernel_driver(1, 0) = 0",
                 "libusb_get_configuration(1) = 0", "libusb_claim_interface(1, 0) = 0"}),
        calls());
}

TEST_F(libusb_usb_device_test, without_detach_capability_no_kernel_driver_call_is_made) {
    // With the capability off, no kernel-driver call is made on either open or close.
    libusb_double::set_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER, false);
    auto& d = programmer();
    libusb_double::clear_calls();
    d.open();
    d.close();
    EXPECT_EQ((strings{"libusb_open(1) = 0", "libusb_has_capability(257) = 0",
                       "libusb_get_configuration(1) = 0", "libusb_claim_interface(1, 0) = 0",
                       "libusb_release_interface(1, 0) = 0", "libusb_set_configuration(1, 1) = 0",
                       "libusb_close(1) = 0"}),
              calls());
}

TEST_F(libusb_usb_device_test, another_active_configuration_is_replaced_and_restored) {
    auto spec = rich_device();
    // The device starts with configuration 2 active.
    spec.active_configuration = 2;
    auto& d = make(spec);
    d.init();
    d.set_configuration(1);
    d.set_interface(0);
    libusb_double::clear_calls();
    d.open();
    // Open switched the device to the selected configuration 1; close switches it back to 2.
    EXPECT_EQ(1, libusb_double::active_configuration(id));
    d.close();
    EXPECT_EQ(2, libusb_double::active_configuration(id));
    EXPECT_EQ((strings{"libusb_get_configuration(1) = 0", "libusb_set_configuration(1, 1) = 0",
                       "libusb_claim_interface(1, 0) = 0", "libusb_release_interface(1, 0) = 0",
                       "libusb_set_configuration(1, 2) = 0"}),
              libusb_double::call_texts({"libusb_get_configuration", "libusb_set_configuration",
                                         "libusb_claim_interface", "libusb_release_interface"}));

    // Reopened without a configuration selection, the active one (2) is adopted; its
    // interface 0 stands for the selected one, and the endpoints it lacks are dropped.
    d.open();
    // Configuration 2 has a single interface, id 0, with 0x87 and 0x08. Its endpoints are picked
    // only when that interface is selected again.
    EXPECT_EQ(2u, d.configuration());
    EXPECT_EQ(0u, d.interface());
    EXPECT_TRUE(libusb_double::interface_claimed(id, 0));
    EXPECT_EQ(G + "USB input endpoint not configured", thrown([&] { d.input_endpoint(); }));
    d.set_interface(0);
    EXPECT_EQ(0x87u, d.input_endpoint());
    EXPECT_EQ(0x08u, d.output_endpoint());
}

TEST_F(libusb_usb_device_test, an_unmatched_active_configuration_never_becomes_a_position) {
    // An unconfigured device reports 0; the selection is set and the unconfigured
    // state given back on close.
    auto spec = libusb_double::programmer(0x20A0, 0x4178);
    // A reading of 0 from get_configuration means the device is unconfigured.
    spec.active_configuration = 0;
    unsigned char buf[64] = {};
    libusb_double::set_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER, false);
    auto& d = programmer(spec);
    libusb_double::set_bulk_handler(id, [](unsigned char, unsigned char*, int length, unsigned) {
        return libusb_double::bulk_result{0, length};
    });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        libusb_double::clear_calls();
        d.open();
        // With no active configuration to match, the selection 1 is used and set on open.
        EXPECT_EQ(1u, d.configuration());
        // The handler accepts every byte written, so all 64 are reported back.
        EXPECT_EQ(64u, d.write(buf, 64));
        d.close();
        // The unconfigured state is given back on close as -1. Round 2 repeats the same calls, so
        // closing leaves the device ready for an identical open.
        EXPECT_EQ(
            (strings{"libusb_get_configuration(1) = 0", "libusb_set_configuration(1, 1) = 0",
                     "libusb_claim_interface(1, 0) = 0", "libusb_release_interface(1, 0) = 0",
                     "libusb_set_configuration(1, -1) = 0"}),
            libusb_double::call_texts({"libusb_get_configuration", "libusb_set_configuration",
                                       "libusb_claim_interface", "libusb_release_interface"}));
        // The double reports 0 again once the device is unconfigured.
        EXPECT_EQ(0, libusb_double::active_configuration(id));
    }
}

TEST_F(libusb_usb_device_test, an_unknown_active_value_without_selection_takes_the_first) {
    auto spec = rich_device();
    spec.active_configuration = 9; // matches none of 1, 2, 3
    auto& d = make(spec);
    d.init();
    d.open();
    // With no match, the first configuration, 1, is chosen and set.
    EXPECT_EQ(1u, d.configuration());
    EXPECT_EQ(1, libusb_double::active_configuration(id));
    d.close(); // a value that is none of the device's is not set again
    EXPECT_EQ(strings{"libusb_set_configuration(1, 1) = 0"},
              libusb_double::call_texts({"libusb_set_configuration"}));
}

TEST_F(libusb_usb_device_test, configuration_and_interface_selections) {
    auto& d = make(rich_device());
    d.init();
    libusb_double::clear_calls();
    d.set_configuration(1);
    d.set_interface(0);
    // First bulk OUT and first bulk IN of the first alternate setting; the
    // interrupt endpoint and the second alternate setting play no part.
    EXPECT_EQ(0x81u, d.input_endpoint());
    EXPECT_EQ(0x02u, d.output_endpoint());
    // The interrupt IN endpoint 0x83 was passed over when the default was picked.
    d.set_output_endpoint(0x04);
    d.set_interface(0); // explicit choices stay
    EXPECT_EQ(0x04u, d.output_endpoint());
    d.set_configuration(1); // already selected: keeps the interface
    EXPECT_EQ(0u, d.interface());
    EXPECT_TRUE(calls().empty()); // all while closed: no library call

    // Choosing a different configuration drops the interface selection.
    d.set_configuration(2);
    EXPECT_EQ(G + "USB interface not configured", thrown([&] { d.interface(); }));
    d.set_interface(0); // endpoints of configuration 1 are not in this interface
    EXPECT_EQ(0x87u, d.input_endpoint());
    EXPECT_EQ(0x08u, d.output_endpoint());
    d.set_configuration(1);
    d.set_interface(1); // interrupt only: the endpoints it lacks are unselected
    EXPECT_EQ(G + "USB input endpoint not configured", thrown([&] { d.input_endpoint(); }));
    EXPECT_EQ(G + "USB output endpoint not configured", thrown([&] { d.output_endpoint(); }));
    // Both fail, and the selections stay as they were.
    EXPECT_EQ(G + "configuration{id: 5} not found", thrown([&] { d.set_configuration(5); }));
    EXPECT_EQ(G + "interface{id: 2} not found", thrown([&] { d.set_interface(2); }));
    EXPECT_EQ(1u, d.interface()); // failed selections change nothing

    d.open();
    libusb_double::clear_calls();
    // While open, changing the interface releases the old one and claims the new one.
    d.set_interface(0);
    // The library refuses while the interface is claimed; the selection stands.
    EXPECT_THROW(d.set_configuration(2), usb::busy_exception);
    EXPECT_EQ(2u, d.configuration());
    // The library returns BUSY (-6) because interface 0 is claimed. The device throws
    // busy_exception, yet configuration() already reports 2.
    EXPECT_EQ((strings{"libusb_release_interface(1, 1) = 0", "libusb_claim_interface(1, 0) = 0",
                       "libusb_set_configuration(1, 2) = -6"}),
              calls());
}

TEST_F(libusb_usb_device_test, a_failed_library_set_configuration_keeps_the_new_selection) {
    auto& d = make(rich_device());
    d.init();
    d.open();
    // An IO failure is injected for set_configuration.
    libusb_double::fail_call("libusb_set_configuration", LIBUSB_ERROR_IO);
    EXPECT_EQ(G + "libusb error code -1 (LIBUSB_ERROR_IO)",
              thrown([&] { d.set_configuration(2); }));
    // The selection is made before the library call, so it stays at 2 after the throw.
    EXPECT_EQ(2u, d.configuration());
}

TEST_F(libusb_usb_device_test, endpoint_addresses_are_checked_before_they_are_looked_up) {
    auto& d = make(rich_device());
    d.init();
    d.set_configuration(1);
    d.set_interface(0);
    libusb_double::clear_calls();
    struct address_case {
        bool input;
        unsigned int address;
        std::string text;
    };
    // Checks run in a fixed order: the 0..255 range, the reserved address bits, the direction bit,
    // then lookup in the selected alternate setting. Each row fails at a different stage.
    const std::vector<address_case> cases = {
        {true, 256, "Unexpected value 256 for argument 1: expected value between 0 and 255."},
        {false, 256, "Unexpected value 256 for argument 1: expected value between 0 and 255."},
        {true, 0x10, "Unexpected value 16 for argument 1: invaild endpoint address."},
        {false, 0xF2, "Unexpected value 242 for argument 1: invaild endpoint address."},
        {true, 0x02,
         "Unexpected value 2 for argument 1: endpoint address does not indicate input."},
        {false, 0x81,
         "Unexpected value 129 for argument 1: endpoint address does not indicate output."},
        {true, 0x8F, G + "endpoint{address: 143} not found"},
        {false, 0x06, G + "endpoint{address: 6} not found"},
        {true, 0x83, ""}, // an interrupt endpoint may be chosen explicitly
        {false, 0x04, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string text;
        try {
            if (c.input)
                d.set_input_endpoint(c.address);
            else
                d.set_output_endpoint(c.address);
        } catch (const std::invalid_argument& e) {
            text = e.what();
        } catch (const usb::not_found_exception& e) {
            text = e.what();
        }
        EXPECT_EQ(c.text, text);
    }
    // The last successful choices, 0x83 and 0x04, hold after the failed ones.
    EXPECT_EQ(0x83u, d.input_endpoint());
    EXPECT_EQ(0x04u, d.output_endpoint());
    // Endpoint choices made while closed make no library call.
    EXPECT_TRUE(calls().empty());
}

TEST_F(libusb_usb_device_test, transfers_use_the_selected_endpoints_and_time_out_in_force) {
    auto& d = programmer();
    std::vector<unsigned char> sent;
    libusb_double::set_bulk_handler(
        id, [&sent](unsigned char endpoint, unsigned char* data, int length, unsigned int) {
            if (endpoint & 0x80) {
                for (int i = 0; i < length; ++i)
                    data[i] = static_cast<unsigned char>(i ^ 0x55);
                // Reads get the bytes i ^ 0x55 but report only half the requested length, so an
                // 8-byte read returns 4.
                return libusb_double::bulk_result{0, length / 2};
            }
            sent.assign(data, data + length);
            return libusb_double::bulk_result{0, length};
        });
    d.open();
    libusb_double::clear_calls();
    const unsigned char out[4] = {1, 2, 3, 4};
    unsigned char in[8] = {};
    // write and read return the byte count the library reports.
    EXPECT_EQ(4u, d.write(out, 4));
    EXPECT_EQ(4u, d.read(in, 8));
    EXPECT_EQ(4u, d.write(out, 4, 77));
    EXPECT_EQ(4u, d.read(in, 8, 0));
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4}), sent);
    EXPECT_EQ(0x55, in[0]);
    // Byte 7 is 7 ^ 0x55 = 0x52: the handler filled the whole buffer although only 4 bytes were
    // reported.
    EXPECT_EQ(0x52, in[7]);
    // Without an explicit time-out the device uses 2000 ms. The explicit 77 and 0 are passed
    // through unchanged.
    EXPECT_EQ((strings{"libusb_bulk_transfer(1, 2, 4, 2000, 4) = 0",
                       "libusb_bulk_transfer(1, 129, 8, 2000, 4) = 0",
                       "libusb_bulk_transfer(1, 2, 4, 77, 4) = 0",
                       "libusb_bulk_transfer(1, 129, 8, 0, 4) = 0"}),
              calls());
}

TEST_F(libusb_usb_device_test, library_errors_map_to_the_usb_exceptions) {
    auto& d = programmer();
    d.open();
    unsigned char buf[64] = {};
    struct error_case {
        int code;
        const std::type_info& type;
        std::string text;
    };
    // Four codes map to their own classes. Every other code, including an unknown negative one and
    // the positive 3, gives a plain usb::exception naming the code and its name.
    const std::vector<error_case> cases = {
        {LIBUSB_ERROR_TIMEOUT, typeid(usb::timeout_exception),
         G + "operation exceeded timeout: 300 milliseconds"},
        {LIBUSB_ERROR_BUSY, typeid(usb::busy_exception), G + "device is busy"},
        {LIBUSB_ERROR_NO_DEVICE, typeid(usb::disconnected_exception),
         G + "device disconneced mid-operation"},
        {LIBUSB_ERROR_INTERRUPTED, typeid(usb::interrupted_exception), G + "interrupted by system"},
        {LIBUSB_ERROR_PIPE, typeid(usb::exception),
         G + "libusb error code -9 (" + libusb_error_name(-9) + ")"},
        {LIBUSB_ERROR_OVERFLOW, typeid(usb::exception),
         G + "libusb error code -8 (LIBUSB_ERROR_OVERFLOW)"},
        {-42, typeid(usb::exception), G + "libusb error code -42 (**UNKNOWN**)"},
        {3, typeid(usb::exception), G + "libusb error code 3 (LIBUSB_TRANSFER_CANCELLED)"},
    };
    // Reads and writes map errors the same way.
    for (bool reading : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            libusb_double::fail_call("libusb_bulk_transfer", c.code);
            try {
                if (reading)
                    d.read(buf, 64, 300);
                else
                    d.write(buf, 64, 300);
                ADD_FAILURE() << "no exception";
            } catch (const usb::exception& e) {
                // typeid compares the exact dynamic type, so a derived class in place of the plain
                // one would fail.
                EXPECT_EQ(c.type, typeid(e));
                EXPECT_EQ(c.text, e.what());
            }
        }
    }
    // The time-out carried is the one in force for the failed call.
    libusb_double::fail_call("libusb_bulk_transfer", LIBUSB_ERROR_TIMEOUT);
    try {
        d.read(buf, 64);
        ADD_FAILURE() << "no exception";
    } catch (const usb::timeout_exception& e) {
        // No time-out was given, so the device's 2000 ms is the one carried.
        EXPECT_EQ(2000u, e.timeout());
    }
}

TEST_F(libusb_usb_device_test, a_partial_transfer_that_fails_throws) {
    auto& d = programmer();
    libusb_double::set_bulk_handler(id, [](unsigned char, unsigned char*, int, unsigned int) {
        // 32 of the 64 bytes move, then the library reports a time-out.
        return libusb_double::bulk_result{LIBUSB_ERROR_TIMEOUT, 32};
    });
    d.open();
    unsigned char buf[64] = {};
    // The error wins over the partial count in both directions.
    EXPECT_THROW(d.write(buf, 64), usb::timeout_exception);
    EXPECT_THROW(d.read(buf, 64), usb::timeout_exception);
}

// With the library's context, submitted transfers go to the library at once
// and end as the synchronous ones would: the bytes moved, the errors with the
// time-out of the transfer. A transfer dropped unwaited is freed all the same.
// Without the context they run synchronously when waited for.
TEST_F(libusb_usb_device_test, submitted_transfers_end_like_synchronous_ones) {
    libusb_context* context = nullptr;
    // The context passed to the device enables submitted transfers.
    ASSERT_EQ(0, libusb_init(&context));
    auto& d = programmer(libusb_double::programmer(0x20A0, 0x4178), context);
    std::vector<unsigned char> sent;
    std::vector<libusb_double::bulk_result> results;
    const auto handler = [&](unsigned char endpoint, unsigned char* data, int length,
                             unsigned int) {
        if (!(endpoint & 0x80))
            sent.assign(data, data + length);
        for (int i = 0; (endpoint & 0x80) && i < length; ++i)
            data[i] = static_cast<unsigned char>(i);
        libusb_double::bulk_result r{0, length};
        if (!results.empty()) {
            r = results.front();
            results.erase(results.begin());
        }
        return r;
    };
    libusb_double::set_bulk_handler(id, handler);
    unsigned char command[64] = {7, 1, 2};
    unsigned char reply[128] = {};
    // Submitting requires an open device.
    EXPECT_EQ(G + "an object of type libusb_usb_device was used without being opened",
              thrown([&] { d.submit_read(reply, 128, 2000); }));
    d.open();
    libusb_double::clear_calls();

    auto out = d.submit_write(command, 64, 2000);
    auto in = d.submit_read(reply, 128, 300);
    EXPECT_EQ(64u, out->wait());
    EXPECT_EQ(128u, in->wait());
    EXPECT_EQ(std::vector<unsigned char>(command, command + 64), sent);
    // The handler writes i into byte i, so byte 127 holds 127.
    EXPECT_EQ(127, reply[127]);
    // Both transfers went to the library as submissions; no synchronous bulk call was made.
    EXPECT_EQ((strings{"libusb_submit_transfer(1, 2, 64, 2000) = 0",
                       "libusb_submit_transfer(1, 129, 128, 300) = 0"}),
              libusb_double::call_texts({"libusb_submit_transfer", "libusb_bulk_transfer"}));

    const std::vector<std::pair<libusb_double::bulk_result, std::string>> failures = {
        {{LIBUSB_ERROR_TIMEOUT, 32}, G + "operation exceeded timeout: 300 milliseconds"},
        {{LIBUSB_ERROR_NO_DEVICE, 0}, G + "device disconneced mid-operation"},
        {{LIBUSB_ERROR_PIPE, 0}, G + "libusb error code -9 (" + libusb_error_name(-9) + ")"},
        {{LIBUSB_ERROR_OVERFLOW, 64}, G + "libusb error code -8 (LIBUSB_ERROR_OVERFLOW)"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.second);
        // The queued result is taken by the next handler call, which is this read.
        results = {f.first};
        auto failing = d.submit_read(reply, 128, 300);
        // Failures end in the same exceptions as synchronous calls, carrying this transfer's own
        // 300 ms time-out.
        EXPECT_EQ(f.second, thrown([&] { failing->wait(); }));
    }

    // Waited for, dropped unwaited, or given up: nothing is left with the library.
    out.reset();
    in.reset();
    {
        auto dropped = d.submit_write(command, 64, 2000);
        // discard gives up this transfer. The dropped one is released when its pointer goes out of
        // scope at the end of the block.
        auto given_up = d.submit_read(reply, 64, 2000);
        given_up->discard();
    }
    // Nothing is left with the library, whether a transfer was waited for, dropped or discarded.
    EXPECT_EQ(0, libusb_double::outstanding_transfers());
    d.close();
    dev.reset();
    // The device is destroyed before the context it uses is ended.
    libusb_exit(context);

    // Without the context: the same bytes through synchronous calls, made
    // when the transfers are waited for.
    auto& plain = programmer();
    libusb_double::set_bulk_handler(id, handler);
    plain.open();
    libusb_double::clear_calls();
    // Without a context, submitting makes no library call at all.
    out = plain.submit_write(command, 64, 2000);
    in = plain.submit_read(reply, 128, 300);
    EXPECT_TRUE(libusb_double::call_texts({"libusb_bulk_transfer"}).empty());
    EXPECT_EQ(64u, out->wait());
    EXPECT_EQ(128u, in->wait());
    // The calls are made on wait, as plain bulk transfers with the same lengths and time-outs.
    EXPECT_EQ((strings{"libusb_bulk_transfer(2, 2, 64, 2000, 64) = 0",
                       "libusb_bulk_transfer(2, 129, 128, 300, 128) = 0"}),
              libusb_double::call_texts({"libusb_submit_transfer", "libusb_bulk_transfer"}));
}

TEST_F(libusb_usb_device_test, strings_are_read_once_opening_a_closed_device_around_the_read) {
    auto& d = programmer(libusb_double::programmer(0x20A0, 0x4178, "Maker", "Tandro", ""));
    libusb_double::clear_calls();
    EXPECT_EQ("Maker", d.get_manufacturer_string());
    // The device was closed, so the read opened it and closed it again.
    EXPECT_EQ(0, libusb_double::open_handles());
    strings first = calls();
    // Ten calls: the open steps, the device descriptor, the string read at index 1 with a 512-byte
    // buffer, then the close steps ending in libusb_close.
    ASSERT_EQ(10u, first.size());
    EXPECT_EQ("libusb_open(1) = 0", first[0]);
    EXPECT_EQ("libusb_get_device_descriptor(1) = 0", first[5]);
    EXPECT_EQ("libusb_get_string_descriptor_ascii(1, 1, 512) = 5", first[6]);
    EXPECT_EQ("libusb_close(1) = 0", first[9]);

    d.open();
    libusb_double::clear_calls();
    EXPECT_EQ("Tandro", d.get_product_string());
    // The serial's string index is 0, which the library rejects with -2.
    EXPECT_EQ("", d.get_serial_number()); // no such string
    EXPECT_EQ((strings{"libusb_get_device_descriptor(1) = 0",
                       "libusb_get_string_descriptor_ascii(1, 2, 512) = 6",
                       "libusb_get_device_descriptor(1) = 0",
                       "libusb_get_string_descriptor_ascii(1, 0, 512) = -2"}),
              calls());
    libusb_double::clear_calls();
    // A string set after the first reads is not seen, because every answer is cached.
    libusb_double::set_string(id, 3, "late");
    EXPECT_EQ("Maker", d.get_manufacturer_string());
    EXPECT_EQ("Tandro", d.get_product_string());
    EXPECT_EQ("", d.get_serial_number()); // the empty answer is cached too
    // No library call is made: all three strings come from the cache.
    EXPECT_TRUE(calls().empty());
}

TEST_F(libusb_usb_device_test, a_failed_descriptor_read_for_a_string_throws_and_closes_again) {
    auto& d = programmer();
    libusb_double::fail_call("libusb_get_device_descriptor", LIBUSB_ERROR_NO_DEVICE);
    // The handle opened for the read is closed before the exception leaves.
    EXPECT_THROW(d.get_serial_number(), usb::disconnected_exception);
    EXPECT_EQ(0, libusb_double::open_handles());
    // The failure was not cached, so the next call reads the spec's serial.
    EXPECT_EQ("0001", d.get_serial_number());
}

TEST_F(libusb_usb_device_test, a_failed_open_leaves_no_handle_and_no_kernel_driver_detached) {
    // Each step of open fails in turn, and the step's error propagates as -3 ACCESS.
    for (const char* failing :
         {"libusb_open", "libusb_kernel_driver_active", "libusb_detach_kernel_driver",
          "libusb_get_configuration", "libusb_set_configuration", "libusb_claim_interface"}) {
        SCOPED_TRACE(failing);
        libusb_double::reset();
        // Configuration 2 is active with a kernel driver on its interface 0;
        // opening detaches it, sets configuration 1 and claims interface 0.
        auto spec = rich_device();
        spec.kernel_driver_interfaces = {0};
        spec.active_configuration = 2;
        auto& d = make(spec);
        d.init();
        d.set_configuration(1);
        d.set_interface(0);
        libusb_double::fail_call(failing, LIBUSB_ERROR_ACCESS);
        EXPECT_EQ(G + "libusb error code -3 (LIBUSB_ERROR_ACCESS)", thrown([&] { d.open(); }));
        // Whichever step failed, the handle is closed, the detached driver is attached again, and
        // the active configuration 2 is restored.
        EXPECT_EQ(0, libusb_double::open_handles());
        EXPECT_TRUE(libusb_double::kernel_driver_active(id, 0));
        EXPECT_EQ(2, libusb_double::active_configuration(id));
        unsigned char buf[1];
        EXPECT_THROW(d.read(buf, 1), usb::unopen_exception);
        EXPECT_TRUE(thrown([&] { d.close(); }).empty()); // not open: nothing to do
        d.open(); // and it can be opened once the fault is gone
        EXPECT_TRUE(libusb_double::interface_claimed(id, 0));
        // Destroying the opened device puts the kernel driver back and drops its references.
        dev.reset();
        EXPECT_EQ(0, libusb_double::open_handles());
        EXPECT_TRUE(libusb_double::kernel_driver_active(id, 0));
        EXPECT_EQ(0, libusb_double::total_held_references());
    }
}

TEST_F(libusb_usb_device_test, a_failed_close_still_gives_back_the_driver_and_the_handle) {
    for (const char* failing :
         {"libusb_release_interface", "libusb_set_configuration", "libusb_attach_kernel_driver"}) {
        SCOPED_TRACE(failing);
        libusb_double::reset();
        auto spec = libusb_double::programmer(0x20A0, 0x4178);
        spec.kernel_driver_interfaces = {0};
        auto& d = programmer(spec);
        d.open();
        libusb_double::fail_call(failing, LIBUSB_ERROR_IO);
        libusb_double::clear_calls();
        // Close throws the failure only after finishing its other steps.
        EXPECT_EQ(G + "libusb error code -1 (LIBUSB_ERROR_IO)", thrown([&] { d.close(); }));
        EXPECT_EQ(0, libusb_double::open_handles());
        // Every step is still tried, the handle closed last.
        strings steps =
            libusb_double::call_texts({"libusb_release_interface", "libusb_set_configuration",
                                       "libusb_attach_kernel_driver", "libusb_close"});
        ASSERT_EQ(4u, steps.size());
        // All four steps ran, with libusb_close last.
        EXPECT_EQ("libusb_close(1) = 0", steps[3]);
        // The driver comes back unless the interface stayed claimed or attaching failed.
        EXPECT_EQ(std::string(failing) == "libusb_set_configuration",
                  libusb_double::kernel_driver_active(id, 0));
        libusb_double::clear_calls();
        d.close(); // already closed
        EXPECT_TRUE(calls().empty());
        dev.reset();
        EXPECT_EQ(0, libusb_double::total_held_references());
    }
}

TEST_F(libusb_usb_device_test, the_destructor_closes_an_open_device_and_drops_its_reference) {
    auto spec = libusb_double::programmer(0x20A0, 0x4178);
    spec.kernel_driver_interfaces = {0};
    auto& d = programmer(spec);
    d.open();
    // One reference belongs to the object and one to the open handle.
    EXPECT_EQ(2, libusb_double::held_references(id)); // the object's and the handle's
    libusb_double::unplug(id);
    dev.reset(); // close fails (the device is gone); that is not thrown from here
    EXPECT_EQ(0, libusb_double::open_handles());
    // With both the handle and the object gone, the unplugged device's last reference is dropped
    // and the device is freed.
    EXPECT_TRUE(libusb_double::is_freed(id));
}

} // namespace
