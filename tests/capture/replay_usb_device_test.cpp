// Replay: a capture played back as the programmer it was recorded from.
#include "capture/capture_test_rig.h"
#include "capture/replay_device_manager.h"
#include "capture/replay_usb_device.h"
#include "capture/usb_capture.h"
#include "cartridges/cartridge.h"
#include "support/error_of.h"
#include "usb/timeout_exception.h"
#include "verify/write_verification.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The first block records a restore and a backup through the recording device. It closes before
// the capture is flushed, so the programmer and cartridge are gone before the replay reads the
// file.
TEST(replay, an_operation_played_back_gives_what_it_gave_when_recorded) {
    // The replay gets this same string, so each OUT transfer it writes matches what was recorded
    // byte for byte.
    const std::string file = random_bytes(5000, 1);
    std::string backup;
    recorded_programmer r("operation.pcapng");
    {
        std::unique_ptr<tandro_device> programmer = set_up_programmer(r.usb);
        std::unique_ptr<cartridge> cart(programmer->build_cartridge());
        std::istringstream in(file);
        restore_game_data_verified(*cart, in, 0, nullptr, true);
        std::ostringstream out;
        cart->backup_cartridge_game_data(out, 0, nullptr);
        backup = out.str();
    }
    r.capture->flush();
    // The backup can be longer than the 5000 bytes written, so only its start is compared with the
    // file.
    ASSERT_EQ(file, backup.substr(0, file.size()));

    // The registry is built from the capture alone. Device ids, descriptors and transfers all come
    // from the file at r.path.
    replay_device_manager registry(r.path);
    const unsigned int id = registry.get_connected_devices().at(0);
    // These identity values come from the descriptors held in the capture, so they must equal what
    // the recording rig's device reported.
    EXPECT_EQ(0x4256u, registry.get_product_id(id));
    EXPECT_EQ("REC-0001", registry.get_serial_number(id));
    EXPECT_EQ(r.sim->ids().product, registry.get_product_string(id));
    // The device is claimed before its programmer is built from it.
    ASSERT_TRUE(registry.try_claim_device(id));
    std::unique_ptr<cartridge> cart(registry.get_tandro_device(id)->build_cartridge());
    std::istringstream in(file);
    // Replay checks each OUT against the recording, so the same operation with the same file must
    // be repeated; any other data would diverge.
    restore_game_data_verified(*cart, in, 0, nullptr, true);
    std::ostringstream out;
    cart->backup_cartridge_game_data(out, 0, nullptr);
    EXPECT_EQ(backup, out.str());
    // An empty string means the replay reached the end of the capture with no transfer left over.
    EXPECT_EQ("", registry.unfinished());
    // Every transfer logged while recording was consumed by the replay, no more and no fewer.
    EXPECT_EQ(r.log->size(), registry.replay_of(id)->replayed());
}

// Two exchanges recorded: command A and its reply, command B and its reply.
struct two_exchanges {
    // Each fixture records into its own capture file.
    recorded_programmer r{"exchanges.pcapng"};
    // Commands A and B differ in their code byte, and B also at byte 3. This lets a case change
    // exactly that byte.
    std::vector<unsigned char> a = packet_with_code(0x00);
    std::vector<unsigned char> b = packet_with_code(0x01);
    // A single reply buffer serves both reads; its contents are not checked.
    std::vector<unsigned char> reply = std::vector<unsigned char>(64);

    // Records directly through the raw device, so the capture holds four transfers in a known
    // order: OUT A is 1, IN is 2, OUT B is 3 and IN is 4.
    two_exchanges() {
        b[3] = 0x42;
        // The fixture takes ownership of r.usb, so that resetting it ends the device before the
        // capture is flushed.
        std::unique_ptr<usb::usb_device> usb(r.usb);
        usb->init();
        usb->set_configuration(1);
        usb->set_interface(0);
        usb->open();
        usb->write(a.data(), 64);
        usb->read(reply.data(), 64);
        usb->write(b.data(), 64);
        usb->read(reply.data(), 64);
        usb.reset();
        r.capture->flush();
    }
};

// Builds a replay device straight from the loaded capture, without the registry, starting at
// position 0. The shared replay_position lets the test read progress through position(). The 250
// ms timeout is the figure the failure test expects in its timeout messages.
std::unique_ptr<usb::replay_usb_device> replayed(const std::string& path) {
    auto position = std::make_shared<usb::replay_position>(usb::usb_capture::load(path), 0);
    auto usb = std::make_unique<usb::replay_usb_device>(position);
    usb->init();
    usb->set_timeout(250);
    usb->set_configuration(1);
    usb->set_interface(0);
    usb->open();
    return usb;
}

// Each case replays transfers 1 and 2 faithfully, then makes transfer 3 differ from the recorded
// OUT B in a different way.
TEST(replay, the_first_transfer_that_differs_is_named_with_what_was_recorded_and_what_came) {
    two_exchanges x;
    const std::string at3 =
        "the replay of " + x.r.path + " diverged at transfer 3 of bus 1 device 5 (frame 9): ";
    std::vector<unsigned char> b_changed = x.b;
    b_changed[3] = 0x43;
    std::vector<unsigned char> buffer(64);
    const struct {
        const char* what;
        std::function<void(usb::usb_device&)> third;
        std::string error;
    } cases[] = {
        {"a byte differs", [&](usb::usb_device& d) { d.write(b_changed.data(), 64); },
         at3 + "expected OUT of 64 bytes to endpoint 0x02, came OUT of 64 bytes to endpoint "
               "0x02 differing first at byte 3 (expected 0x42, came 0x43)"},
        {"shorter", [&](usb::usb_device& d) { d.write(x.b.data(), 63); },
         at3 + "expected OUT of 64 bytes to endpoint 0x02, came OUT of 63 bytes to endpoint 0x02"},
        {"a read instead", [&](usb::usb_device& d) { d.read(buffer.data(), 64); },
         at3 + "expected OUT of 64 bytes to endpoint 0x02, came IN of 64 bytes from endpoint "
               "0x81"},
    };
    // Each case needs a fresh replay, because a divergence sticks to the replay it happened on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto usb = replayed(x.r.path);
        usb->write(x.a.data(), 64);
        EXPECT_EQ(64u, usb->read(buffer.data(), 64));
        // error_of returns the exception's message, which carries this prefix ahead of the
        // divergence text.
        const std::string error = "a USB error occured: " + c.error;
        EXPECT_EQ(error, error_of([&] { c.third(*usb); }));
        // Nothing goes on after a divergence: the same error, whatever comes.
        EXPECT_EQ(error, error_of([&] { usb->write(x.b.data(), 64); }));
        // unfinished() reports the same divergence text, without the USB error prefix.
        EXPECT_EQ(c.error, usb->position()->unfinished());
    }

    // Stopping after two of the four transfers leaves the replay unfinished, and it names the
    // transfer that would have come next.
    auto usb = replayed(x.r.path);
    usb->write(x.a.data(), 64);
    usb->read(buffer.data(), 64);
    EXPECT_EQ("the replay of " + x.r.path +
                  " ended after transfer 2 of 4 of bus 1 device 5; the next would have been OUT "
                  "of 64 bytes to endpoint 0x02 (frame 9)",
              usb->position()->unfinished());
    usb->write(x.b.data(), 64);
    usb->read(buffer.data(), 64);
    EXPECT_EQ("", usb->position()->unfinished());
    // A fifth transfer runs past the end of the capture. It is numbered 5 and, with no recorded
    // transfer to name, carries no frame.
    EXPECT_EQ("a USB error occured: the replay of " + x.r.path +
                  " diverged at transfer 5 of bus 1 device 5: the capture holds no further "
                  "transfer, came OUT of 64 bytes to endpoint 0x02",
              error_of([&] { usb->write(x.a.data(), 64); }));
}

// Each recorded completion status must raise the same error the live libusb device gives for it.
// The status -121 is the one case that completes normally.
TEST(replay, a_recorded_failure_throws_what_the_libusb_device_throws) {
    const struct {
        std::int32_t status;
        const char* error;
        bool gone;
    } cases[] = {
        {usb::USBMON_RESET, "a USB error occured: operation exceeded timeout: 250 milliseconds",
         false},
        {usb::USBMON_NO_ENTRY, "a USB error occured: operation exceeded timeout: 250 milliseconds",
         false},
        {usb::USBMON_STALL, "a USB error occured: libusb error code -9 (LIBUSB_ERROR_PIPE)", false},
        {usb::USBMON_OVERFLOW, "a USB error occured: libusb error code -8 (LIBUSB_ERROR_OVERFLOW)",
         false},
        {usb::USBMON_PROTOCOL, "a USB error occured: libusb error code -1 (LIBUSB_ERROR_IO)",
         false},
        {usb::USBMON_SHUTDOWN, "a USB error occured: device disconneced mid-operation", true},
        {usb::USBMON_NO_DEVICE, "a USB error occured: device disconneced mid-operation", true},
        {-121, "(no exception)", false}, // a short packet ends a read normally
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        recorded_programmer r("status.pcapng");
        // Only init is recorded through the device; the transfer under test is then written into
        // the capture by hand.
        std::unique_ptr<usb::usb_device> usb(r.usb);
        usb->init();
        usb.reset();
        // An IN transfer of the device that ended with this status.
        r.capture->write(bulk_event(99, 'S', 0x81, usb::USBMON_IN_PROGRESS, 64, 0), nullptr);
        const std::vector<unsigned char> data{1, 2, 3};
        // Only the -121 case reports and captures data, 3 bytes; every other completion carries
        // none.
        const std::uint32_t got = c.status == -121 ? 3 : 0;
        r.capture->write(bulk_event(99, 'C', 0x81, c.status, got, got), data.data());
        r.capture->flush();

        auto replay = replayed(r.path);
        std::vector<unsigned char> buffer(64);
        unsigned int read = 0;
        // read is assigned inside the lambda, so it stays 0 whenever the read throws.
        EXPECT_EQ(c.error, error_of([&] { read = replay->read(buffer.data(), 64); }));
        if (c.status == -121) {
            EXPECT_EQ(3u, read);
            EXPECT_EQ(3, buffer[2]);
        }
        // For the disconnect statuses, later reads and even a reopen after close keep failing the
        // same way.
        if (c.gone) {
            // A device that went away stays away.
            EXPECT_EQ("a USB error occured: device disconneced mid-operation",
                      error_of([&] { replay->read(buffer.data(), 64); }));
            replay->close();
            EXPECT_EQ("a USB error occured: device disconneced mid-operation",
                      error_of([&] { replay->open(); }));
        }
    }
}

TEST(replay, transfers_in_flight_together_replay_in_the_order_they_were_submitted) {
    // A command, then two reads submitted before either completes, the second
    // completing first: as a host that keeps the next read ready records them.
    recorded_programmer r("in_flight.pcapng");
    {
        std::unique_ptr<usb::usb_device> usb(r.usb);
        usb->init();
    }
    // Submits carry the in-progress status and completions carry status 0, as a successful
    // transfer records them.
    auto event = [](std::uint64_t id, char type, std::uint8_t endpoint, std::uint32_t length,
                    std::uint32_t captured) {
        return bulk_event(id, type, endpoint, type == 'S' ? usb::USBMON_IN_PROGRESS : 0, length,
                          captured);
    };
    const std::vector<unsigned char> command = packet_with_code(0x04);
    const std::vector<unsigned char> first(64, 0x11), second(64, 0x22);
    // The command OUT carries its 64 bytes on the submit, and its completion carries none.
    r.capture->write(event(10, 'S', 0x02, 64, 64), command.data());
    r.capture->write(event(10, 'C', 0x02, 64, 0), nullptr);
    // URBs 11 and 12 are both submitted before either completes, and 12 completes first with the
    // 0x22 bytes.
    r.capture->write(event(11, 'S', 0x81, 64, 0), nullptr);
    r.capture->write(event(12, 'S', 0x81, 64, 0), nullptr);
    r.capture->write(event(12, 'C', 0x81, 64, 64), second.data());
    r.capture->write(event(11, 'C', 0x81, 64, 64), first.data());
    r.capture->flush();

    auto usb = replayed(r.path);
    std::vector<unsigned char> buffer(64);
    usb->write(command.data(), 64);
    usb->read(buffer.data(), 64);
    // The first read gets URB 11's data even though its completion was written later: replay
    // follows submission order.
    EXPECT_EQ(first, buffer);
    usb->read(buffer.data(), 64);
    EXPECT_EQ(second, buffer);
    EXPECT_EQ("", usb->position()->unfinished());
}

// One capture holds two programmers, at bus 1 devices 2 and 3, and a bare transfer from device 9.
TEST(replay, the_registry_lists_each_programmer_of_a_capture_and_why_one_cannot_be_used) {
    const std::string path = capture_temp_path("bus.pcapng");
    {
        // Both recording devices share this writer, which closes when the block ends.
        auto capture = std::make_shared<usb::capture_writer>(path);
        set_up_programmer(new usb::recording_usb_device(
            new sim_shared_usb_device(small_pellix("FIRST")), capture, 1, 2));
        set_up_programmer(new usb::recording_usb_device(
            new sim_shared_usb_device(small_pellix("SECOND")), capture, 1, 3));
        // A device seen only by its transfers: plugged in before the capture began.
        usb::usbmon_event e = bulk_event(7, 'S', 0x02, usb::USBMON_IN_PROGRESS, 1, 1);
        // Device 9 appears only through this transfer, so the capture has no descriptor for it.
        e.device = 9;
        const unsigned char byte = 0;
        capture->write(e, &byte);
    }
    replay_device_manager registry(path);
    const std::vector<unsigned int> ids = registry.get_connected_devices();
    // Only the two devices with descriptors are listed, in the order they were recorded.
    ASSERT_EQ(2u, ids.size());
    EXPECT_EQ("FIRST", registry.get_serial_number(ids[0]));
    EXPECT_EQ("SECOND", registry.get_serial_number(ids[1]));
    EXPECT_EQ(SYSTEM_NEO_GEO_POCKET, registry.get_tandro_device(ids[1])->system());
    const std::vector<unusable_device> unusable = registry.get_unusable_devices();
    ASSERT_EQ(1u, unusable.size());
    EXPECT_EQ(path + ": bus 1 device 9 has no device descriptor in the capture (was the capture "
                     "started before the programmer was plugged in?)",
              unusable[0].reason);
    // A capture file does not change, so refreshing lists the same ids again.
    registry.refresh_device_list();
    EXPECT_EQ(ids, registry.get_connected_devices()) << "nothing comes or goes";
    std::remove(path.c_str());
}

TEST(replay, a_file_that_cannot_be_replayed_is_refused_at_once) {
    const std::string path = capture_temp_path("missing.pcapng");
    // The constructor throws at once for a missing file, with the path followed by the system's
    // error text.
    EXPECT_EQ(path + ": No such file or directory",
              error_of([&] { replay_device_manager registry(path); }));
}

} // namespace
