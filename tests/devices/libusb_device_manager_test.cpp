#include "devices/libusb_device_manager.h"

#include "devices/tandro_device.h"
#include "support/change_watch.h"
#include "support/libusb_double.h"
#include "usb/forwarding_usb_device.h"
#include "usb/libusb_usb_device.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

const uint16_t maker = 0x20A0;

// A USB device that passes everything to the real one and can run a test's
// action in the middle of discovery, while the pass holds the registry's locks.
class hooked_usb_device : public usb::forwarding_usb_device {
public:
    hooked_usb_device(usb::usb_device* inner, std::function<void()> on_serial_read)
        : usb::forwarding_usb_device(inner), on_serial_read(std::move(on_serial_read)) {}

    std::string get_serial_number() override {
        if (on_serial_read)
            on_serial_read();
        return inner->get_serial_number();
    }

private:
    std::function<void()> on_serial_read;
};

class hooked_manager : public libusb_device_manager {
public:
    // The thread starts only once this object is whole: a pass started from
    // the base constructor would race with the writes that make it a
    // hooked_manager (the thread's virtual calls read what they write).
    hooked_manager() : libusb_device_manager(without_refresh_thread()) { start_auto_refresh(); }
    ~hooked_manager() override { stop_auto_refresh_and_wait(); }

    std::function<void()> on_serial_read;

protected:
    usb::usb_device* make_usb_device(libusb_device* device) override {
        return new hooked_usb_device(libusb_device_manager::make_usb_device(device),
                                     on_serial_read);
    }
};

class libusb_device_manager_test : public ::testing::Test {
protected:
    void SetUp() override { libusb_double::reset(); }
    void TearDown() override {
        manager.reset();
        // Everything the registry took from the library has been given back.
        EXPECT_EQ(0, libusb_double::total_held_references());
        EXPECT_EQ(0, libusb_double::open_handles());
        EXPECT_EQ(0, libusb_double::outstanding_device_lists());
        EXPECT_EQ(0, libusb_double::outstanding_config_descriptors());
        EXPECT_EQ(0, libusb_double::live_contexts());
        libusb_double::reset();
    }

    // A registry whose own thread is stopped, so that each test runs its passes itself.
    hooked_manager& make_manager() {
        manager.reset(new hooked_manager);
        manager->stop_auto_refresh_and_wait();
        return *manager;
    }

    std::unique_ptr<hooked_manager> manager;
};

using ids = std::vector<unsigned int>;
using strings = std::vector<std::string>;

// The names of the logged calls of the given functions, in order.
strings function_names(const std::vector<libusb_double::call>& calls,
                       const std::set<std::string>& functions) {
    strings names;
    for (const auto& c : calls)
        if (functions.count(c.function))
            names.push_back(c.function);
    return names;
}

// The threads of this process.
int thread_count() {
    int n = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks))
            n += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return n;
}

TEST_F(libusb_device_manager_test, supported_products) {
    struct {
        unsigned int vendor, product;
        bool supported;
    } cases[] = {
        {maker, 0x4178, true},  {maker, 0x4256, true},   {maker, 0x4252, true},
        {maker, 0x4257, false}, {maker, 0x4253, false},  {maker, 0x417C, false},
        {maker, 0x4250, false}, {0x20A1, 0x4256, false}, {0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.supported, libusb_device_manager::is_supported(c.vendor, c.product))
            << std::hex << c.vendor << ":" << c.product;
}

TEST_F(libusb_device_manager_test, new_programmers_are_listed_with_ids_and_strings_read_once) {
    hooked_manager& registry = make_manager();
    libusb_double::plug(libusb_double::programmer(maker, 0x4178, "Maker", "Link", "L1"));
    libusb_double::plug(libusb_double::programmer(maker, 0x4257, "Maker", "Other", "X"));
    libusb_double::plug(libusb_double::programmer(0x1234, 0x4256, "Else", "Thing", "Y"));
    libusb_double::plug(libusb_double::programmer(maker, 0x4256, "Maker", "NGP cart", "P1"));
    libusb_double::plug(libusb_double::programmer(maker, 0x4252, "Maker", "WS cart", ""));
    EXPECT_TRUE(registry.get_connected_devices().empty());

    registry.refresh_device_list();
    ASSERT_EQ((ids{0, 1, 2}), registry.get_connected_devices());
    struct {
        unsigned int product;
        const char* name;
        const char* serial;
        system_type system;
        bool integrated;
    } expected[] = {
        {0x4178, "Link", "L1", SYSTEM_NEO_GEO_POCKET, false},
        {0x4256, "NGP cart", "P1", SYSTEM_NEO_GEO_POCKET, true},
        {0x4252, "WS cart", "", SYSTEM_WONDERSWAN, true},
    };
    for (unsigned int id = 0; id < 3; ++id) {
        EXPECT_EQ(maker, registry.get_vendor_id(id));
        EXPECT_EQ(expected[id].product, registry.get_product_id(id));
        EXPECT_EQ("Maker", registry.get_manufacturer_string(id));
        EXPECT_EQ(expected[id].name, registry.get_product_string(id));
        EXPECT_EQ(expected[id].serial, registry.get_serial_number(id));
        tandro_device* programmer = registry.get_tandro_device(id);
        ASSERT_NE(nullptr, programmer);
        EXPECT_EQ(expected[id].system, programmer->system());
        EXPECT_EQ(expected[id].integrated, programmer->is_integrated_with_cartridge());
        EXPECT_FALSE(programmer->is_open());
        EXPECT_FALSE(registry.is_device_claimed(id));
    }
    EXPECT_TRUE(registry.get_unusable_devices().empty());

    // Identification comes from the record: no USB traffic, now or on the next pass.
    libusb_double::clear_calls();
    EXPECT_EQ("Link", registry.get_product_string(0));
    EXPECT_EQ(0u, libusb_double::call_count());
    registry.refresh_device_list();
    EXPECT_EQ((ids{0, 1, 2}), registry.get_connected_devices());
    EXPECT_TRUE(
        libusb_double::call_texts({"libusb_open", "libusb_get_string_descriptor_ascii"}).empty());
    EXPECT_EQ(0, libusb_double::open_handles());
}

TEST_F(libusb_device_manager_test, an_unplugged_unclaimed_device_goes_and_its_id_is_not_reused) {
    hooked_manager& registry = make_manager();
    libusb_double::device_spec link = libusb_double::programmer(maker, 0x4178);
    int first = libusb_double::plug(link);
    libusb_double::plug(libusb_double::programmer(maker, 0x4252));
    registry.refresh_device_list();
    ASSERT_EQ((ids{0, 1}), registry.get_connected_devices());

    libusb_double::unplug(first);
    registry.refresh_device_list();
    EXPECT_EQ((ids{1}), registry.get_connected_devices());
    EXPECT_FALSE(registry.is_connected(0));
    EXPECT_TRUE(libusb_double::is_freed(first)); // programmer and every reference gone

    libusb_double::plug(link);
    registry.refresh_device_list();
    EXPECT_EQ((ids{1, 2}), registry.get_connected_devices());
    EXPECT_EQ(0x4178u, registry.get_product_id(2));
}

TEST_F(libusb_device_manager_test, a_claimed_device_stays_until_released_and_the_next_pass) {
    hooked_manager& registry = make_manager();
    int plugged = libusb_double::plug(libusb_double::programmer(maker, 0x4256));
    registry.refresh_device_list();
    EXPECT_TRUE(registry.try_claim_device(0));
    EXPECT_FALSE(registry.try_claim_device(0));
    EXPECT_TRUE(registry.is_device_claimed(0));

    libusb_double::unplug(plugged);
    registry.refresh_device_list();
    EXPECT_TRUE(registry.is_connected(0));
    EXPECT_NE(nullptr, registry.get_tandro_device(0));
    EXPECT_FALSE(libusb_double::is_freed(plugged));

    registry.release_device(0);
    EXPECT_TRUE(registry.is_connected(0));
    EXPECT_TRUE(registry.try_claim_device(0));
    registry.release_device(0);
    registry.refresh_device_list();
    EXPECT_FALSE(registry.is_connected(0));
    EXPECT_TRUE(libusb_double::is_freed(plugged));
}

TEST_F(libusb_device_manager_test, unknown_ids_are_rejected) {
    hooked_manager& registry = make_manager();
    std::vector<std::function<void()>> operations = {
        [&] { registry.get_vendor_id(12345); },
        [&] { registry.get_product_id(12345); },
        [&] { registry.get_manufacturer_string(12345); },
        [&] { registry.get_product_string(12345); },
        [&] { registry.get_serial_number(12345); },
        [&] { registry.get_tandro_device(12345); },
        [&] { registry.is_device_claimed(12345); },
        [&] { registry.try_claim_device(12345); },
        [&] { registry.release_device(12345); },
    };
    for (std::size_t i = 0; i < operations.size(); ++i) {
        try {
            operations[i]();
            ADD_FAILURE() << "operation " << i << " did not throw";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ("Unknown connected device ID 12345", e.what()) << "operation " << i;
        }
    }
    EXPECT_FALSE(registry.is_connected(12345));
}

// A failed listing sees no device: unclaimed records go, claimed ones stay.
TEST_F(libusb_device_manager_test, a_failed_listing_removes_every_unclaimed_device) {
    hooked_manager& registry = make_manager();
    libusb_double::plug(libusb_double::programmer(maker, 0x4256));
    libusb_double::plug(libusb_double::programmer(maker, 0x4252));
    registry.refresh_device_list();
    ASSERT_TRUE(registry.try_claim_device(1));
    libusb_double::fail_call("libusb_get_device_list", LIBUSB_ERROR_NO_MEM);
    registry.refresh_device_list();
    EXPECT_EQ((ids{1}), registry.get_connected_devices());
    registry.release_device(1);
    registry.refresh_device_list();
    // The claimed one keeps its id; the other is new again to the registry.
    EXPECT_EQ((ids{1, 2}), registry.get_connected_devices());
    EXPECT_EQ(0x4256u, registry.get_product_id(2));
}

// Refused access is kept with its reason and tried again on every pass, so a
// fixed access right takes effect without unplugging.
TEST_F(libusb_device_manager_test,
       a_device_refused_for_lack_of_permission_is_reported_and_retried) {
    hooked_manager& registry = make_manager();
    libusb_double::plug(libusb_double::programmer(maker, 0x4178));
    libusb_double::fail_call("libusb_open", LIBUSB_ERROR_ACCESS);
    registry.refresh_device_list();
    EXPECT_TRUE(registry.get_connected_devices().empty());
    std::vector<unusable_device> unusable = registry.get_unusable_devices();
    ASSERT_EQ(1u, unusable.size());
    EXPECT_EQ(maker, unusable[0].vendor_id);
    EXPECT_EQ(0x4178u, unusable[0].product_id);
    EXPECT_TRUE(unusable[0].permission_denied);
    EXPECT_NE(std::string::npos, unusable[0].reason.find("LIBUSB_ERROR_ACCESS"));
    EXPECT_EQ(0, libusb_double::open_handles());

    registry.refresh_device_list();
    EXPECT_EQ((ids{0}), registry.get_connected_devices()); // no id was used up by the failure
    EXPECT_TRUE(registry.get_unusable_devices().empty());
}

// Set-up failures after opening leave no record, no open handle and no lock
// held; such a device is not tried again until it is plugged in anew.
TEST_F(libusb_device_manager_test, a_device_whose_set_up_fails_leaves_nothing_half_made) {
    struct failure {
        const char* name;
        std::function<libusb_double::device_spec()> spec;
        bool throw_on_serial;
        const char* reason_part;
    } failures[] = {
        {"programmer rejects the device",
         [] {
             libusb_double::device_spec spec = libusb_double::programmer(maker, 0x4252);
             spec.configurations[0].value = 2;
             return spec;
         },
         false, "configuration{id: 1} not found"},
        {"string read throws", [] { return libusb_double::programmer(maker, 0x4256); }, true,
         "serial read failed"},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.name);
        hooked_manager& registry = make_manager();
        if (f.throw_on_serial)
            registry.on_serial_read = [count = std::make_shared<int>(0)] {
                if ((*count)++ == 0) // only the first device set up
                    throw std::runtime_error("serial read failed");
            };
        int plugged = libusb_double::plug(f.spec());
        libusb_double::plug(libusb_double::programmer(maker, 0x4178));
        registry.refresh_device_list();

        EXPECT_EQ((ids{0}), registry.get_connected_devices());
        EXPECT_EQ(0x4178u, registry.get_product_id(0));
        std::vector<unusable_device> unusable = registry.get_unusable_devices();
        ASSERT_EQ(1u, unusable.size());
        EXPECT_FALSE(unusable[0].permission_denied);
        EXPECT_NE(std::string::npos, unusable[0].reason.find(f.reason_part)) << unusable[0].reason;
        EXPECT_EQ(0, libusb_double::open_handles());
        EXPECT_EQ(1, libusb_double::held_references(plugged)); // the registry's note of it

        libusb_double::clear_calls();
        registry.refresh_device_list();
        EXPECT_TRUE(libusb_double::call_texts({"libusb_open"}).empty());
        libusb_double::unplug(plugged);
        registry.refresh_device_list();
        EXPECT_TRUE(registry.get_unusable_devices().empty());
        EXPECT_TRUE(libusb_double::is_freed(plugged));
        manager.reset();
        EXPECT_EQ(0, libusb_double::total_held_references());
        libusb_double::reset();
    }
}

// While a pass is setting up a device, the polling query answers at once and
// the blocking ones wait for the pass.
TEST_F(libusb_device_manager_test, the_polling_query_never_waits_for_a_pass) {
    hooked_manager& registry = make_manager();
    libusb_double::plug(libusb_double::programmer(maker, 0x4256));
    registry.refresh_device_list();
    libusb_double::plug(libusb_double::programmer(maker, 0x4252));

    std::promise<void> inside;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    registry.on_serial_read = [&, released] {
        if (!first)
            return;
        first = false;
        inside.set_value();
        released.wait();
    };
    std::future<void> pass =
        std::async(std::launch::async, [&] { registry.refresh_device_list(); });
    inside.get_future().wait();

    ids seen{42};
    EXPECT_FALSE(registry.try_get_connected_devices(seen));
    EXPECT_EQ((ids{42}), seen);
    std::future<bool> waiting =
        std::async(std::launch::async, [&] { return registry.is_connected(1); });
    EXPECT_EQ(std::future_status::timeout, waiting.wait_for(milliseconds(100)));

    release.set_value();
    pass.get();
    EXPECT_TRUE(waiting.get());
    EXPECT_TRUE(registry.try_get_connected_devices(seen));
    EXPECT_EQ((ids{0, 1}), seen);
}

TEST_F(libusb_device_manager_test, a_failed_library_start_leaves_an_empty_registry) {
    libusb_double::fail_call("libusb_init", LIBUSB_ERROR_OTHER);
    hooked_manager& registry = make_manager();
    EXPECT_NE("", registry.get_init_error());
    libusb_double::plug(libusb_double::programmer(maker, 0x4256));
    libusb_double::clear_calls();
    registry.refresh_device_list();
    EXPECT_TRUE(registry.get_connected_devices().empty());
    manager.reset();
    EXPECT_EQ(0u, libusb_double::call_count()); // not listed, nor exited
}

// The registry's own thread finds a device and the destructor stops it, deletes
// every programmer, drops every reference and shuts the library down.
TEST_F(libusb_device_manager_test, the_refresh_thread_finds_devices_and_the_destructor_cleans_up) {
    libusb_double::plug(libusb_double::programmer(maker, 0x4256));
    int claimed = libusb_double::plug(libusb_double::programmer(maker, 0x4252));
    manager.reset(new hooked_manager);
    std::chrono::steady_clock::time_point limit =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (manager->get_connected_devices().size() < 2 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(20));
    ASSERT_EQ((ids{0, 1}), manager->get_connected_devices());
    ASSERT_TRUE(manager->try_claim_device(1));
    manager->get_tandro_device(1)->open();
    libusb_double::unplug(claimed);

    libusb_double::clear_calls();
    manager.reset();
    std::vector<std::string> exits = libusb_double::call_texts({"libusb_exit"});
    EXPECT_EQ(1u, exits.size());
    // TearDown checks that no reference, handle, listing or context is left.
}

// Where the library tells of arrivals and departures, they alone bring the
// passes that list and drop programmers (the periodic pass is only a slow
// safety net, here made an hour long), and every change is news to the
// listener. A claimed programmer found gone is dropped as soon as it is
// released: no news of its departure comes again.
TEST_F(libusb_device_manager_test, with_hotplug_the_registry_follows_the_library_news) {
    libusb_double::set_capability(LIBUSB_CAP_HAS_HOTPLUG, true);
    const int first = libusb_double::plug(libusb_double::programmer(maker, 0x4178));
    manager.reset(new hooked_manager);
    hooked_manager& registry = *manager;
    EXPECT_TRUE(registry.has_hotplug());
    EXPECT_EQ(milliseconds(5000), registry.refresh_period());
    registry.set_refresh_period(std::chrono::hours(1));
    change_watch watch;
    registry.set_change_listener(watch.listener());
    // The first pass, a second after the start, finds what was there.
    ASSERT_TRUE(watch.news_until([&] { return registry.get_connected_devices() == ids{0}; }));

    libusb_double::unplug(first);
    ASSERT_TRUE(watch.news_until([&] { return registry.get_connected_devices().empty(); }));
    const int second = libusb_double::plug(libusb_double::programmer(maker, 0x4252));
    ASSERT_TRUE(watch.news_until([&] { return registry.get_connected_devices() == ids{1}; }));
    EXPECT_EQ(0x4252u, registry.get_product_id(1));

    ASSERT_TRUE(registry.try_claim_device(1));
    const std::uint64_t passes = registry.completed_passes();
    int news = 0;
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        news = watch.calls;
    }
    libusb_double::unplug(second);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (registry.completed_passes() == passes && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(milliseconds(5));
    ASSERT_GT(registry.completed_passes(), passes);
    EXPECT_TRUE(registry.is_connected(1));
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        EXPECT_EQ(news, watch.calls); // nothing changed for the listener
    }
    registry.release_device(1);
    ASSERT_TRUE(watch.news_until([&] { return registry.get_connected_devices().empty(); }));

    // Plugged in again: a new id.
    libusb_double::plug(libusb_double::programmer(maker, 0x4252));
    ASSERT_TRUE(watch.news_until([&] { return registry.get_connected_devices() == ids{2}; }));
    registry.set_change_listener(nullptr);
}

// A programmer refused for lack of access right after its arrival is tried
// again for a while (the system may not have applied its access rule yet):
// one that becomes usable is never reported as unusable. Once the while is
// over, a refusal is reported.
TEST_F(libusb_device_manager_test, a_refusal_right_after_arrival_is_tried_again_before_it_is_told) {
    libusb_double::set_capability(LIBUSB_CAP_HAS_HOTPLUG, true);
    manager.reset(new hooked_manager);
    hooked_manager& registry = *manager;
    registry.set_refresh_period(std::chrono::hours(1));
    registry.set_access_grace(std::chrono::hours(1));
    change_watch watch;
    std::size_t most_unusable = 0;
    watch.on_change = [&] {
        most_unusable = std::max(most_unusable, registry.get_unusable_devices().size());
    };
    registry.set_change_listener(watch.listener());

    libusb_double::fail_call("libusb_open", LIBUSB_ERROR_ACCESS, 1);
    libusb_double::fail_call("libusb_open", LIBUSB_ERROR_ACCESS, 2);
    libusb_double::plug(libusb_double::programmer(maker, 0x4256));
    ASSERT_TRUE(watch.news_until([&] { return registry.get_connected_devices() == ids{0}; }));
    {
        std::lock_guard<std::mutex> lock(watch.mutex);
        EXPECT_EQ(0u, most_unusable);
    }
    EXPECT_GE(libusb_double::call_texts({"libusb_open"}).size(), 3u);

    registry.set_access_grace(milliseconds(0));
    libusb_double::fail_every_call("libusb_open", LIBUSB_ERROR_ACCESS);
    libusb_double::plug(libusb_double::programmer(maker, 0x4252));
    ASSERT_TRUE(watch.news_until([&] { return registry.get_unusable_devices().size() == 1; }));
    EXPECT_TRUE(registry.get_unusable_devices()[0].permission_denied);
    EXPECT_EQ(0x4252u, registry.get_unusable_devices()[0].product_id);
    libusb_double::clear_failures();
    registry.set_change_listener(nullptr);
}

// The library's event thread is woken and joined when the registry goes: no
// thread of the registry is left, its hot-plug callback is gone before the
// library is shut down, and news after that reaches nobody.
TEST_F(libusb_device_manager_test, the_hotplug_thread_is_joined_when_the_registry_goes) {
    libusb_double::set_capability(LIBUSB_CAP_HAS_HOTPLUG, true);
    const int threads = thread_count();
    for (int round = 0; round < 3; ++round) {
        manager.reset(new hooked_manager);
        EXPECT_EQ(threads + 2, thread_count()); // the refresh and the event thread
        // News in flight while the registry goes.
        const int plugged = libusb_double::plug(libusb_double::programmer(maker, 0x4178));
        libusb_double::clear_calls();
        manager.reset();
        EXPECT_EQ(threads, thread_count());
        EXPECT_EQ((strings{"libusb_hotplug_deregister_callback", "libusb_interrupt_event_handler",
                           "libusb_exit"}),
                  function_names(libusb_double::calls(),
                                 {"libusb_hotplug_deregister_callback",
                                  "libusb_interrupt_event_handler", "libusb_exit"}));
        libusb_double::unplug(plugged);
    }
    // Without hot-plug: no event thread, and the one-second period.
    libusb_double::set_capability(LIBUSB_CAP_HAS_HOTPLUG, false);
    manager.reset(new hooked_manager);
    EXPECT_FALSE(manager->has_hotplug());
    EXPECT_EQ(milliseconds(1000), manager->refresh_period());
    EXPECT_EQ(threads + 1, thread_count());
}

} // namespace
