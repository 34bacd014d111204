/*
 * Checks the libusb test double that the other USB tests use in place of the library. The double
 * keeps a registry of plugged devices and counts references, handles, claimed interfaces, kernel
 * drivers, configuration descriptors and transfers. It logs each call as text together with its
 * result. Tests plug devices from a spec built by programmer, drive the libusb functions, and read
 * the double's counters to see what is still held. Injected failures replace a chosen call's
 * result, and reset clears all of this state.
 */
#include "support/libusb_double.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// The double stands in for the library in every test, so its own contract is
// checked here: what a device list owns, reference counting, handles, claims,
// kernel drivers, strings, injected errors and the call log.
class libusb_double_test : public ::testing::Test {
protected:
    // Resetting on both sides keeps plugs, failures and the call log of one test from reaching the
    // next.
    void SetUp() override { libusb_double::reset(); }
    void TearDown() override { libusb_double::reset(); }
};

TEST_F(libusb_double_test, device_list_references_are_dropped_by_free_with_unref) {
    int a = libusb_double::plug(libusb_double::programmer(0x20A0, 0x4178));
    int b = libusb_double::plug(libusb_double::programmer(0x20A0, 0x4252));
    libusb_context* ctx = nullptr;
    ASSERT_EQ(0, libusb_init(&ctx));
    libusb_device** list = nullptr;
    // The two devices appear in plug order, and the list ends with a null entry.
    ASSERT_EQ(2, libusb_get_device_list(ctx, &list));
    EXPECT_EQ(libusb_double::device(a), list[0]);
    EXPECT_EQ(libusb_double::device(b), list[1]);
    EXPECT_EQ(nullptr, list[2]);
    // The list itself holds one reference per device.
    EXPECT_EQ(1, libusb_double::held_references(a));

    libusb_ref_device(list[0]); // kept past the list
    // Freeing with unref set drops the list's references. Device a keeps only the reference taken
    // above, and b falls to zero.
    libusb_free_device_list(list, 1);
    EXPECT_EQ(1, libusb_double::held_references(a));
    EXPECT_EQ(0, libusb_double::held_references(b));
    EXPECT_EQ(0, libusb_double::outstanding_device_lists());

    // Unplugged, the held device lives on until its last reference goes.
    libusb_device* dev = libusb_double::device(a);
    // Unplugging does not free a device that is still referenced; it only makes opening it fail
    // with NO_DEVICE.
    libusb_double::unplug(a);
    EXPECT_FALSE(libusb_double::is_freed(a));
    libusb_device_handle* h = nullptr;
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_open(dev, &h));
    // The last reference goes, so the device is freed and its id no longer resolves.
    libusb_unref_device(dev);
    EXPECT_TRUE(libusb_double::is_freed(a));
    EXPECT_EQ(nullptr, libusb_double::device(a));
    EXPECT_EQ(0, libusb_double::total_held_references());

    ASSERT_EQ(1, libusb_get_device_list(ctx, &list));
    EXPECT_EQ(libusb_double::device(b), list[0]);
    // With unref 0 the list's reference on b stays, so it is dropped by hand below.
    libusb_free_device_list(list, 0); // without unref the list's references stay
    EXPECT_EQ(1, libusb_double::held_references(b));
    libusb_unref_device(libusb_double::device(b));
    libusb_exit(ctx);
    // libusb_exit ends the only context, leaving none live.
    EXPECT_EQ(0, libusb_double::live_contexts());
}

TEST_F(libusb_double_test, handles_claims_kernel_drivers_and_configurations) {
    auto spec = libusb_double::programmer(0x20A0, 0x4178);
    // A kernel driver on interface 0 blocks both claiming that interface and changing the
    // configuration until the driver is detached.
    spec.kernel_driver_interfaces = {0};
    int id = libusb_double::plug(spec);
    libusb_device* dev = libusb_double::device(id);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(0, libusb_open(dev, &h));
    EXPECT_EQ(1, libusb_double::held_references(id));

    EXPECT_EQ(1, libusb_kernel_driver_active(h, 0));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_claim_interface(h, 0));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_set_configuration(h, 1));
    EXPECT_EQ(0, libusb_detach_kernel_driver(h, 0));
    // A second detach finds no driver attached.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_detach_kernel_driver(h, 0));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_set_configuration(h, 7));
    // -1 unconfigures the device. After that, get_configuration reports 0 and no interface can be
    // claimed.
    EXPECT_EQ(0, libusb_set_configuration(h, -1));
    int config = -5;
    EXPECT_EQ(0, libusb_get_configuration(h, &config));
    EXPECT_EQ(0, config);
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_claim_interface(h, 0)); // unconfigured
    EXPECT_EQ(0, libusb_set_configuration(h, 1));
    EXPECT_EQ(0, libusb_claim_interface(h, 0));
    EXPECT_TRUE(libusb_double::interface_claimed(id, 0));
    // Attaching the driver is refused while the interface is claimed, and succeeds after the
    // release.
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_attach_kernel_driver(h, 0));
    EXPECT_EQ(LIBUSB_ERROR_BUSY, libusb_set_configuration(h, 1));
    EXPECT_EQ(0, libusb_release_interface(h, 0));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_release_interface(h, 0));
    EXPECT_EQ(0, libusb_attach_kernel_driver(h, 0));
    EXPECT_TRUE(libusb_double::kernel_driver_active(id, 0));
    libusb_close(h);
    EXPECT_EQ(0, libusb_double::held_references(id));
    EXPECT_EQ(0, libusb_double::open_handles());
}

TEST_F(libusb_double_test, strings_follow_the_ascii_contract) {
    // The product string holds two non-ASCII bytes, and the serial string is empty.
    auto spec = libusb_double::programmer(0x20A0, 0x4178, "Maker", "Pr\xC3\xB6", "");
    int id = libusb_double::plug(spec);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(0, libusb_open(libusb_double::device(id), &h));
    unsigned char buf[8];
    EXPECT_EQ(5, libusb_get_string_descriptor_ascii(h, 1, buf, sizeof buf));
    EXPECT_STREQ("Maker", reinterpret_cast<char*>(buf));
    EXPECT_EQ(4, libusb_get_string_descriptor_ascii(h, 2, buf, sizeof buf));
    // Each non-ASCII byte becomes '?', so the product reads back as four characters.
    EXPECT_STREQ("Pr??", reinterpret_cast<char*>(buf));
    // With a 4-byte buffer, three characters fit plus the terminator.
    EXPECT_EQ(3, libusb_get_string_descriptor_ascii(h, 1, buf, 4)); // truncated, terminated
    EXPECT_STREQ("Mak", reinterpret_cast<char*>(buf));
    // Index 3, the empty serial string, is answered with PIPE. Index 0 is refused as an invalid
    // parameter.
    EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_get_string_descriptor_ascii(h, 3, buf, sizeof buf));
    EXPECT_EQ(LIBUSB_ERROR_INVALID_PARAM, libusb_get_string_descriptor_ascii(h, 0, buf, 8));
    libusb_close(h);
}

TEST_F(libusb_double_test, config_descriptors_mirror_the_script_and_are_tracked) {
    int id = libusb_double::plug(libusb_double::programmer(0x20A0, 0x4252));
    libusb_device* dev = libusb_double::device(id);
    libusb_device_descriptor d{};
    ASSERT_EQ(0, libusb_get_device_descriptor(dev, &d));
    EXPECT_EQ(0x4252, d.idProduct);
    EXPECT_EQ(1, d.bNumConfigurations);
    libusb_config_descriptor* c = nullptr;
    // The programmer spec has one configuration, so index 1 is not found.
    ASSERT_EQ(0, libusb_get_config_descriptor(dev, 0, &c));
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_get_config_descriptor(dev, 1, &c));
    // Each fetched descriptor is counted until it is freed.
    EXPECT_EQ(1, libusb_double::outstanding_config_descriptors());
    ASSERT_EQ(1, c->bNumInterfaces);
    ASSERT_EQ(1, c->interface[0].num_altsetting);
    const libusb_interface_descriptor& alt = c->interface[0].altsetting[0];
    ASSERT_EQ(2, alt.bNumEndpoints);
    EXPECT_EQ(0x81, alt.endpoint[0].bEndpointAddress);
    EXPECT_EQ(0x02, alt.endpoint[1].bEndpointAddress);
    // The low two bits of bmAttributes hold the transfer type.
    EXPECT_EQ(LIBUSB_TRANSFER_TYPE_BULK, alt.endpoint[1].bmAttributes & 3);
    libusb_free_config_descriptor(c);
    EXPECT_EQ(0, libusb_double::outstanding_config_descriptors());
}

TEST_F(libusb_double_test, injected_errors_replace_the_chosen_call_and_are_logged) {
    int id = libusb_double::plug(libusb_double::programmer(0x20A0, 0x4178));
    libusb_device* dev = libusb_double::device(id);
    // The third argument picks which call fails: the first open succeeds and the second returns
    // ACCESS.
    libusb_double::fail_call("libusb_open", LIBUSB_ERROR_ACCESS, 2);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(0, libusb_open(dev, &h));
    libusb_close(h);
    EXPECT_EQ(LIBUSB_ERROR_ACCESS, libusb_open(dev, &h));
    EXPECT_EQ(0, libusb_double::open_handles());
    // call_count() is the index of the next call. So the descriptor read that follows fails once,
    // and the one after it succeeds.
    libusb_double::fail_call_at(libusb_double::call_count(), LIBUSB_ERROR_IO);
    libusb_device_descriptor d{};
    EXPECT_EQ(LIBUSB_ERROR_IO, libusb_get_device_descriptor(dev, &d));
    EXPECT_EQ(0, libusb_get_device_descriptor(dev, &d));
    // A failure set for every call lasts until clear_failures.
    libusb_double::fail_every_call("libusb_get_device_descriptor", LIBUSB_ERROR_PIPE);
    EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_get_device_descriptor(dev, &d));
    EXPECT_EQ(LIBUSB_ERROR_PIPE, libusb_get_device_descriptor(dev, &d));
    libusb_double::clear_failures();
    EXPECT_EQ(0, libusb_get_device_descriptor(dev, &d));
    // Each log line shows the call, its first argument as the double numbers it, and the returned
    // code: -3 is ACCESS, -1 is IO, -9 is PIPE.
    EXPECT_EQ((std::vector<std::string>{
                  "libusb_open(1) = 0", "libusb_close(1) = 0", "libusb_open(1) = -3",
                  "libusb_get_device_descriptor(1) = -1", "libusb_get_device_descriptor(1) = 0",
                  "libusb_get_device_descriptor(1) = -9", "libusb_get_device_descriptor(1) = -9",
                  "libusb_get_device_descriptor(1) = 0"}),
              libusb_double::call_texts());
}

TEST_F(libusb_double_test, bulk_transfers_reach_the_handler_only_through_a_claim) {
    int id = libusb_double::plug(libusb_double::programmer(0x20A0, 0x4178));
    libusb_double::set_bulk_handler(id,
                                    [](unsigned char ep, unsigned char* data, int length,
                                       unsigned int) -> libusb_double::bulk_result {
                                        // Reads from IN endpoints (bit 7 set) get one byte, 0x5A.
                                        // Writes report the whole length as sent.
                                        if (ep & 0x80) {
                                            data[0] = 0x5A;
                                            return {0, 1};
                                        }
                                        return {0, length};
                                    });
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(0, libusb_open(libusb_double::device(id), &h));
    unsigned char buf[64] = {};
    int n = -1;
    // Before a claim the transfer fails, and the transferred count is set to 0.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_bulk_transfer(h, 0x81, buf, 64, &n, 100));
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, libusb_claim_interface(h, 0));
    EXPECT_EQ(0, libusb_bulk_transfer(h, 0x02, buf, 64, &n, 100));
    EXPECT_EQ(64, n);
    EXPECT_EQ(0, libusb_bulk_transfer(h, 0x81, buf, 64, &n, 250));
    EXPECT_EQ(1, n);
    EXPECT_EQ(0x5A, buf[0]);
    // 0x83 is not an endpoint of the programmer's interface.
    EXPECT_EQ(LIBUSB_ERROR_NOT_FOUND, libusb_bulk_transfer(h, 0x83, buf, 64, &n, 100));
    // Index 2 is the third bulk call, the 250 ms read. The log gives the handle, the endpoint in
    // decimal (0x81 = 129), the length, the time-out and the bytes moved.
    EXPECT_EQ("libusb_bulk_transfer(1, 129, 64, 250, 1) = 0",
              libusb_double::call_texts({"libusb_bulk_transfer"})[2]);
    libusb_double::unplug(id);
    // After the unplug, transfers on the still-open handle fail with NO_DEVICE.
    EXPECT_EQ(LIBUSB_ERROR_NO_DEVICE, libusb_bulk_transfer(h, 0x81, buf, 64, &n, 100));
    libusb_close(h);
    // Closing the handle drops the last reference to the unplugged device, which frees it.
    EXPECT_TRUE(libusb_double::is_freed(id));
}

TEST_F(libusb_double_test, concurrent_listing_and_plugging_keeps_counts_consistent) {
    libusb_context* ctx = nullptr;
    ASSERT_EQ(0, libusb_init(&ctx));
    // The lister holds references through its lists while the main thread plugs and unplugs 50
    // devices. So freeing and counting must stay consistent across the two threads.
    std::thread lister([ctx] {
        for (int i = 0; i < 200; ++i) {
            libusb_device** list = nullptr;
            ssize_t n = libusb_get_device_list(ctx, &list);
            for (ssize_t k = 0; k < n; ++k) {
                libusb_device_descriptor d{};
                libusb_get_device_descriptor(list[k], &d);
            }
            libusb_free_device_list(list, 1);
        }
    });
    for (int i = 0; i < 50; ++i)
        libusb_double::unplug(libusb_double::plug(libusb_double::programmer(0x20A0, 0x4178)));
    lister.join();
    // Once both sides have finished, no reference and no device may remain.
    EXPECT_EQ(0, libusb_double::total_held_references());
    EXPECT_EQ(0, libusb_double::live_devices());
    libusb_exit(ctx);
}

} // namespace
