// Recording: every transfer of a programmer, as the USB monitor shows it.
#include "capture/capture_test_rig.h"
#include "capture/replay_usb_device.h"
#include "capture/usb_capture.h"
#include "capture/usb_descriptors.h"
#include "support/error_of.h"
#include "usb/forwarding_usb_device.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using recorded = recorded_programmer;

TEST(recording_usb_device, writes_each_transfer_as_a_submit_and_a_completion_of_the_usb_monitor) {
    // The clock is in nanoseconds and advances by one on each read, so every event gets a
    // distinct, rising timestamp.
    std::int64_t clock = 1700000000000000000;
    recorded r("transfers.pcapng", [&clock] { return clock++; });
    std::unique_ptr<tandro_device> programmer = set_up_programmer(r.usb);
    programmer->open();
    EXPECT_EQ("1.0", programmer->firmware_version());
    std::vector<unsigned char> bytes(200);
    programmer->read_bytes(0, 0x100, bytes.data(), 200, nullptr); // a bulk read, then byte reads
    programmer->close();
    // Flushed so that events_of sees everything the writer still holds in its buffer.
    r.capture->flush();

    const auto events = events_of(r.path);
    // The control requests of the enumeration and of the strings come first.
    std::size_t first_bulk = 0;
    while (first_bulk < events.size() && events[first_bulk].event.transfer_type != usb::USBMON_BULK)
        ++first_bulk;
    // Each control request is a submit and a completion. Two descriptors plus two requests for
    // each of three strings give 2*(2+6) = 16 events before the first bulk one.
    ASSERT_EQ(2u * (2 + 6), first_bulk) << "device, configuration, and two requests per string";

    // Each submit and the completion with its URB id, in the order submitted
    // (a bulk read's command and reply are in flight together).
    std::set<std::uint64_t> ids;
    std::vector<logged_transfer> seen;
    // For each submit, the matching completion is the next later event with its URB id. Other
    // transfers may lie between them.
    for (std::size_t i = first_bulk; i < events.size(); ++i) {
        if (events[i].event.type != 'S')
            continue;
        SCOPED_TRACE("frame " + std::to_string(events[i].frame));
        const usb::usbmon_event& s = events[i].event;
        std::size_t j = i + 1;
        while (j < events.size() && events[j].event.urb_id != s.urb_id)
            ++j;
        ASSERT_LT(j, events.size()) << "a completion for every submit";
        const usb::usbmon_event& c = events[j].event;
        EXPECT_EQ('C', c.type);
        EXPECT_NE(0u, s.urb_id);
        EXPECT_TRUE(ids.insert(s.urb_id).second) << "URB ids are unique";
        EXPECT_EQ(usb::USBMON_BULK, c.transfer_type);
        EXPECT_EQ(1, s.bus);
        EXPECT_EQ(5, s.device);
        EXPECT_EQ(s.endpoint, c.endpoint);
        EXPECT_EQ(usb::USBMON_IN_PROGRESS, s.status);
        EXPECT_EQ(0, c.status);
        EXPECT_EQ(s.length, c.length);
        // Written as less-than with +1, this means the submit's microsecond time is at most the
        // completion's.
        EXPECT_LT(s.seconds * 1000000 + s.microseconds, c.seconds * 1000000 + c.microseconds + 1);
        // IN data arrives with the completion and OUT data leaves with the submit. The record
        // takes the data from whichever event carries it, for comparison with the transfer log.
        if (s.is_in()) {
            EXPECT_TRUE(events[i].data.empty());
            seen.push_back({true, s.endpoint, s.length, events[j].data});
        } else {
            EXPECT_TRUE(events[j].data.empty());
            seen.push_back({false, s.endpoint, s.length, events[i].data});
        }
    }
    // Every bulk event pairs with exactly one other, so nothing is left unpaired.
    EXPECT_EQ(2 * seen.size(), events.size() - first_bulk);
    // The version, one bulk read of 3 packets (its command and one transfer
    // of 192 bytes), then 8 single bytes.
    EXPECT_EQ(2u + 2 + 8 * 2, seen.size());
    // The log sits below the recorder, so equality means the capture shows exactly what reached
    // the device, in the same order.
    EXPECT_EQ(*r.log, seen);
}

TEST(recording_usb_device, opens_with_the_descriptors_and_strings_that_name_the_programmer) {
    recorded r("descriptors.pcapng");
    std::unique_ptr<tandro_device> programmer = set_up_programmer(r.usb);
    // Destroying the programmer finishes the capture before load reads it back.
    programmer.reset();
    const auto capture = usb::usb_capture::load(r.path);

    ASSERT_EQ(1u, capture->devices.size());
    const usb::captured_device& d = capture->devices[0];
    EXPECT_EQ("bus 1 device 5", d.name());
    const usb::device_descriptor_fields fields = usb::read_device_descriptor(d.device_descriptor);
    EXPECT_EQ(0x20A0u, fields.vendor_id);
    EXPECT_EQ(0x4256u, fields.product_id);
    ASSERT_EQ(1u, d.configurations.size());
    const auto description = usb::description_of(d.device_descriptor, d.configurations);
    const auto& alt = *description->configurations[0]->interfaces[0]->alt_settings[0];
    ASSERT_EQ(2u, alt.num_endpoints);
    EXPECT_EQ(0x81u, alt.endpoints[0]->address);
    EXPECT_EQ(usb::usb_device::ENDPOINT_BULK, alt.endpoints[0]->type);
    EXPECT_EQ(0x02u, alt.endpoints[1]->address);
    EXPECT_EQ(r.sim->ids().manufacturer, usb::text_of_string_descriptor(d.strings.at(1)));
    EXPECT_EQ("REC-0001", usb::text_of_string_descriptor(d.strings.at(3)));
    EXPECT_EQ(usb::language_descriptor(), d.strings.at(0));
    // Control requests go into the descriptors and strings, so the transfers of this device stay
    // empty.
    EXPECT_TRUE(d.transfers.empty()) << "control requests are not among the transfers";

    // Each string as libusb reads it: the first language (4 bytes asked),
    // then the string in it (255 bytes asked).
    const auto events = events_of(r.path);
    const std::array<std::uint8_t, 8> language{0x80, 6, 0, 3, 0, 0, 4, 0};
    const std::array<std::uint8_t, 8> product{0x80, 6, 2, 3, 0x09, 0x04, 255, 0};
    // Submits sit at even indices, so 4 is the first string's language request and 10 is the
    // second string's own request. The latter is for index 2, in the language from bytes 4–5,
    // asking for 255 bytes.
    EXPECT_EQ(language, events[4].event.setup);
    EXPECT_EQ(product, events[10].event.setup);
}

TEST(recording_usb_device, a_failed_transfer_completes_with_the_status_the_kernel_reports) {
    const struct {
        const char* what;
        sim_usb_fault fault;
        bool read;
        std::int32_t status;
        std::uint32_t actual;
        const char* error;
    } cases[] = {
        {"read timed out", SIM_FAULT_TIMEOUT, true, usb::USBMON_RESET, 0,
         "a USB error occured: operation exceeded timeout: 2000 milliseconds"},
        {"write timed out", SIM_FAULT_TIMEOUT, false, usb::USBMON_RESET, 0,
         "a USB error occured: operation exceeded timeout: 2000 milliseconds"},
        {"unplugged", SIM_FAULT_DISCONNECT, true, usb::USBMON_SHUTDOWN, 0,
         "a USB error occured: device disconneced mid-operation"},
        {"short read", SIM_FAULT_SHORT_TRANSFER, true, 0, 32, "(no exception)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorded r("fault.pcapng");
        std::unique_ptr<tandro_device> programmer = set_up_programmer(r.usb);
        r.usb->open();
        const std::vector<unsigned char> command = packet_with_code(0x00);
        std::vector<unsigned char> reply(64);
        // This first write succeeds before the fault is armed, so the faulted call is always the
        // second transfer.
        r.usb->write(command.data(), 64);
        r.sim->arm_fault(c.fault);
        EXPECT_EQ(c.error, error_of([&] {
                      if (c.read)
                          r.usb->read(reply.data(), 64);
                      else
                          r.usb->write(command.data(), 64);
                  }));
        r.usb->close();

        const auto capture = usb::usb_capture::load(r.path);
        const auto& transfers = capture->devices.at(0).transfers;
        ASSERT_EQ(2u, transfers.size());
        const usb::captured_transfer& t = transfers[1];
        EXPECT_TRUE(t.completed);
        EXPECT_EQ(c.read, t.is_in());
        EXPECT_EQ(64u, t.requested);
        EXPECT_EQ(c.status, t.status);
        EXPECT_EQ(c.actual, t.actual);
        // A read records only the bytes that arrived. A write records all 64 bytes it submitted,
        // whatever the outcome.
        EXPECT_EQ(c.read ? c.actual : 64u, t.data.size());
    }
}

TEST(recording_usb_device, a_call_refused_before_the_bus_records_nothing) {
    recorded r("refused.pcapng");
    std::vector<unsigned char> buffer(64);
    // This call fails before the programmer is set up. The second call below fails before it is
    // opened.
    EXPECT_EQ("a USB error occured: object of type sim_usb_device used without being initialized",
              error_of([&] { r.usb->read(buffer.data(), 64); }));
    std::unique_ptr<tandro_device> programmer = set_up_programmer(r.usb);
    const std::uint64_t events = r.capture->events();
    EXPECT_EQ("a USB error occured: an object of type sim_usb_device was used without being opened",
              error_of([&] { r.usb->write(buffer.data(), 64); }));
    EXPECT_EQ("a USB error occured: an object of type sim_usb_device was used without being opened",
              error_of([&] { r.usb->read(buffer.data(), 64, 5); }));
    // Refused calls add no events. The count is taken after set_up_programmer, which records its
    // own enumeration.
    EXPECT_EQ(events, r.capture->events());
}

TEST(recording_usb_device, several_programmers_share_one_capture_from_their_own_threads) {
    const std::string path = capture_temp_path("shared.pcapng");
    auto capture = std::make_shared<usb::capture_writer>(path);
    constexpr int EXCHANGES = 400;
    std::vector<std::thread> threads;
    // Addresses 2 and 3 keep the two programmers apart as separate devices in the one shared
    // writer.
    for (unsigned int address = 2; address <= 3; ++address) {
        threads.emplace_back([capture, address] {
            std::unique_ptr<tandro_device> programmer =
                set_up_programmer(new usb::recording_usb_device(
                    new sim_shared_usb_device(small_pellix()), capture, 1, address));
            programmer->open();
            for (int i = 0; i < EXCHANGES; ++i)
                programmer->read_word(0, static_cast<unsigned int>(i));
            programmer->close();
        });
    }
    for (std::thread& t : threads)
        t.join();
    // This drops the last reference after both threads have joined, which finishes the file.
    capture.reset();

    std::set<std::uint64_t> ids;
    for (const auto& e : events_of(path))
        if (e.event.type == 'S') {
            // URB ids stay unique across both threads, not just within one device.
            EXPECT_TRUE(ids.insert(e.event.urb_id).second);
        }
    const auto loaded = usb::usb_capture::load(path);
    ASSERT_EQ(2u, loaded->devices.size());
    for (const usb::captured_device& d : loaded->devices) {
        SCOPED_TRACE(d.name());
        EXPECT_EQ(0x4256u, usb::read_device_descriptor(d.device_descriptor).product_id);
        ASSERT_EQ(2u * EXCHANGES, d.transfers.size());
        for (std::size_t i = 0; i < d.transfers.size(); ++i) {
            const usb::captured_transfer& t = d.transfers[i];
            ASSERT_TRUE(t.completed);
            // Each read_word is a command write at an even index, followed by its reply read at
            // the next odd index.
            ASSERT_EQ(i % 2 == 1, t.is_in());
            if (!t.is_in()) {
                // Each device's commands in its own order: read-byte of address i / 2.
                ASSERT_EQ(0x01, t.data[0]);
                ASSERT_EQ((i / 2) & 0xFF, t.data[3]);
            }
        }
    }
    std::remove(path.c_str());
}

// Counts the transfers submitted ahead and passes them on as submitted.
class submit_counter : public usb::forwarding_usb_device {
public:
    // `submitted` is held by reference, so the counter it names must outlive this device.
    submit_counter(usb::usb_device* device, int& submitted)
        : usb::forwarding_usb_device(device), submitted(submitted) {}
    std::unique_ptr<usb::pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                       unsigned int ms) override {
        ++submitted;
        return inner->submit_read(data, size, ms);
    }
    std::unique_ptr<usb::pending_transfer>
    submit_write(const unsigned char* data, unsigned int size, unsigned int ms) override {
        ++submitted;
        return inner->submit_write(data, size, ms);
    }

private:
    int& submitted;
};

TEST(recording_usb_device, keeps_reads_in_flight_and_records_them_as_they_happen) {
    // Two bulk runs (255 packets, then 2): the second command and its read
    // are submitted while the first run's data is still on its way.
    const std::string path = capture_temp_path("in_flight.pcapng");
    // 257 packets of 64 bytes, 16448 in all. The read covers them as a run of 255 and a run of 2.
    const std::string content = random_bytes(257 * 64, 7);
    std::string recorded(content.size(), '\0');
    int submitted = 0;
    std::uint64_t before = 0;
    {
        auto sim = small_pellix();
        sim->chip(0)->load(0, reinterpret_cast<const unsigned char*>(content.data()),
                           static_cast<std::uint32_t>(content.size()));
        auto capture = std::make_shared<usb::capture_writer>(path);
        std::unique_ptr<tandro_device> programmer = set_up_programmer(new usb::recording_usb_device(
            new submit_counter(new sim_shared_usb_device(sim), submitted), capture, 1, 5));
        programmer->open();
        before = capture->events();
        programmer->read_bytes(0, 0, reinterpret_cast<unsigned char*>(&recorded[0]),
                               static_cast<unsigned int>(recorded.size()), nullptr);
        programmer->close();
    }
    EXPECT_EQ(content, recorded);
    // Two command writes and two reads, submitted ahead. The recorder passes submits on instead of
    // turning them into blocking calls.
    EXPECT_EQ(4, submitted) << "the device gets the submits themselves";

    std::string order;
    const auto events = events_of(path);
    for (std::size_t i = before; i < events.size(); ++i)
        order += std::string(1, events[i].event.type) + (events[i].event.is_in() ? "I " : "O ");
    // The second command and its read are submitted before the first run's read completes. That
    // read completes before the second command does.
    EXPECT_EQ("SO SI CO SO SI CI CO CI ", order);

    // Played back through the same two runs in flight, it gives the same bytes.
    auto position = std::make_shared<usb::replay_position>(usb::usb_capture::load(path), 0);
    std::unique_ptr<tandro_device> programmer =
        set_up_programmer(new usb::replay_usb_device(position));
    programmer->open();
    std::string replayed(content.size(), '\0');
    programmer->read_bytes(0, 0, reinterpret_cast<unsigned char*>(&replayed[0]),
                           static_cast<unsigned int>(replayed.size()), nullptr);
    EXPECT_EQ(content, replayed);
    EXPECT_EQ("", position->unfinished());
    std::remove(path.c_str());
}

} // namespace
