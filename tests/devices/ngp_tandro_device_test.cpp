#include "devices/ngp_tandro_device.h"

#include "devices/ngp_tandro_messages.h"
#include "tasks/task_controller.h"
#include "usb/usb_device.h"

#include <array>
#include <deque>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using packet = std::vector<unsigned char>;

// A USB device that records what the host writes and hands back a script of
// packets, for the exchanges whose replies a real programmer would not give.
class scripted_usb_device : public usb::usb_device {
public:
    scripted_usb_device(unsigned int vendor, unsigned int product, bool* deleted = nullptr)
        : description(0), deleted_flag(deleted) {
        description.vendor_id = vendor;
        description.product_id = product;
    }
    ~scripted_usb_device() override {
        if (deleted_flag)
            *deleted_flag = true;
    }

    void init() override { calls.push_back("init"); }
    unsigned int timeout() const override { return timeout_ms; }
    unsigned int configuration() const override { return 1; }
    unsigned int interface() const override { return 0; }
    unsigned int input_endpoint() const override { return 0x81; }
    unsigned int output_endpoint() const override { return 0x02; }
    const device_description& get_device_description() const override { return description; }
    std::string get_manufacturer_string() override { return ""; }
    std::string get_product_string() override { return ""; }
    std::string get_serial_number() override { return ""; }
    void set_timeout(unsigned int ms) override {
        timeout_ms = ms;
        calls.push_back("timeout " + std::to_string(ms));
    }
    void set_configuration(unsigned int id) override {
        calls.push_back("configuration " + std::to_string(id));
    }
    void set_interface(unsigned int id) override {
        calls.push_back("interface " + std::to_string(id));
    }
    void set_input_endpoint(unsigned int a) override { calls.push_back("in " + std::to_string(a)); }
    void set_output_endpoint(unsigned int a) override {
        calls.push_back("out " + std::to_string(a));
    }
    void open() override { calls.push_back("open"); }
    void close() override { calls.push_back("close"); }
    unsigned int read(unsigned char* data, unsigned int size) override {
        if (replies.empty())
            throw std::logic_error("nothing scripted");
        packet p = replies.front();
        replies.pop_front();
        const unsigned int n = std::min<unsigned int>(size, static_cast<unsigned int>(p.size()));
        std::copy(p.begin(), p.begin() + n, data);
        return n;
    }
    unsigned int read(unsigned char* data, unsigned int size, unsigned int) override {
        return read(data, size);
    }
    unsigned int write(const unsigned char* data, unsigned int size) override {
        written.emplace_back(data, data + size);
        return size;
    }
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int) override {
        return write(data, size);
    }

    packet& reply(unsigned char code) {
        replies.emplace_back(64, 0);
        replies.back()[0] = code;
        return replies.back();
    }

    device_description description;
    bool* deleted_flag;
    unsigned int timeout_ms = 0;
    std::vector<std::string> calls;
    std::deque<packet> replies;
    std::vector<packet> written;
};

template <typename F> std::string error_of(F&& operation) {
    try {
        operation();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no exception)";
}

struct scripted {
    scripted_usb_device* usb = new scripted_usb_device(0x20A0, 0x4178);
    ngp_tandro_device device{usb};

    ngp_tandro_device& opened() {
        device.init();
        device.open();
        return device;
    }
};

} // namespace

TEST(ngp_tandro_device, init_accepts_only_the_two_products_and_configures_in_order) {
    for (unsigned int product : {0x4178u, 0x4256u}) {
        auto* usb = new scripted_usb_device(0x20A0, product);
        ngp_tandro_device device(usb);
        EXPECT_FALSE(device.is_integrated_with_cartridge());
        device.init();
        device.init();
        EXPECT_EQ(usb->calls, (std::vector<std::string>{"init", "timeout 2000", "configuration 1",
                                                        "interface 0", "in 129", "out 2"}));
        EXPECT_EQ(device.is_integrated_with_cartridge(), product == 0x4256);
        EXPECT_EQ(device.system(), SYSTEM_NEO_GEO_POCKET);
        EXPECT_TRUE(device.supports_read_bytes() && device.supports_program_bytes());
        EXPECT_FALSE(device.supports_erase_chip_block() || device.supports_switch_slot());
        EXPECT_EQ(device.timeout(), 2000u);
    }
    for (auto ids : std::vector<std::array<unsigned int, 2>>{{0x20A0, 0x4252}, {0x1234, 0x4178}}) {
        bool deleted = false;
        {
            ngp_tandro_device device(new scripted_usb_device(ids[0], ids[1], &deleted));
            EXPECT_EQ(error_of([&] { device.init(); }), "USB Device not identified as Neo Tandro");
            EXPECT_EQ(error_of([&] { device.open(); }), "ERROR: Object not initialized");
        }
        // The USB device is owned even when it was refused.
        EXPECT_TRUE(deleted);
    }
}

TEST(ngp_tandro_device, operations_check_initialisation_and_open_state) {
    scripted s;
    const std::string not_initialised = "ERROR: Object not initialized";
    EXPECT_EQ(error_of([&] { s.device.timeout(); }), not_initialised);
    EXPECT_EQ(error_of([&] { s.device.set_timeout(5); }), not_initialised);
    EXPECT_EQ(error_of([&] { s.device.close(); }), not_initialised);
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }), "Device not initialized");
    s.device.init();
    unsigned char buffer[64];
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }), "Device not opened");
    EXPECT_EQ(error_of([&] { s.device.write_word(0, 0, 0); }), "Device not opened");
    EXPECT_EQ(error_of([&] { s.device.read_bytes(0, 0, buffer, 64, nullptr); }),
              "Device not opened");
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, buffer, 64, false, nullptr); }), "ERROR");
    EXPECT_EQ(error_of([&] { s.device.firmware_version(); }), "ERROR");
    // No counting: two opens, one close.
    s.device.open();
    s.device.open();
    s.device.close();
    EXPECT_FALSE(s.device.is_open());
    EXPECT_TRUE(s.usb->written.empty());
}

TEST(ngp_tandro_device, firmware_version_is_asked_once) {
    scripted s;
    s.opened();
    packet& r = s.usb->reply(0x00);
    r[1] = 1;
    r[2] = 12;
    EXPECT_EQ(s.device.firmware_version(), "1.12");
    EXPECT_EQ(s.device.firmware_version(), "1.12");
    EXPECT_EQ(s.usb->written.size(), 1u);
    EXPECT_EQ(s.usb->written[0][0], 0x00);

    scripted t;
    t.opened();
    t.usb->replies.push_back(packet(10, 0));
    EXPECT_EQ(error_of([&] { t.device.firmware_version(); }),
              "Unexpected number of bytes received");
}

TEST(ngp_tandro_device, word_access_builds_packets_and_checks_replies) {
    scripted s;
    s.opened();
    packet& r = s.usb->reply(0x03);
    r[4] = 0xC3;
    EXPECT_EQ(s.device.read_word(1, 0x2AAA), 0xC3u);
    const packet& command = s.usb->written.back();
    EXPECT_EQ(packet(command.begin(), command.begin() + 6),
              (packet{0x01, 0x00, 0x2A, 0xAA, 0x00, 0x01}));

    s.usb->reply(0x11);
    s.device.write_word(0, 0x5555, 0x1AA);
    const packet& write = s.usb->written.back();
    EXPECT_EQ(packet(write.begin(), write.begin() + 6),
              (packet{0x02, 0x00, 0x55, 0x55, 0xAA, 0x00}));

    s.usb->reply(0x11);
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }),
              "Error occured when reading word from device");
    s.usb->reply(0x03).resize(5); // a cut-short reply is not taken for data
    EXPECT_EQ(error_of([&] { s.device.read_word(0, 0); }),
              "Error occured when reading word from device");
    s.usb->reply(0x10);
    EXPECT_EQ(error_of([&] { s.device.write_word(0, 0, 0); }),
              "Error occured while attempting to write word to device");
}

TEST(ngp_tandro_device, bulk_program_checks_the_reply_and_its_count) {
    std::vector<unsigned char> data(256, 0x5A);
    scripted s;
    s.opened();
    s.usb->reply(0x08)[6] = 3;
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, data.data(), 256, true, nullptr); }),
              "Unexpected number of packets processed");
    ASSERT_EQ(s.usb->written.size(), 5u);
    EXPECT_EQ(s.usb->written[0][6], 4);
    EXPECT_EQ(s.usb->written[0][8], 1);

    s.usb->reply(0x11)[6] = 4;
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, data.data(), 256, true, nullptr); }),
              "Unexpected reply from device");
}

TEST(ngp_tandro_device, program_n_failure_ends_the_controller_as_failed) {
    std::vector<unsigned char> data(100, 0x11);
    scripted s;
    s.opened();
    s.usb->reply(0x08)[6] = 1;
    s.usb->reply(0x11);
    s.usb->reply(0x10);
    task_controller progress;
    EXPECT_EQ(error_of([&] { s.device.program_bytes(0, 0, data.data(), 100, false, &progress); }),
              "Error occured while attempting to program bytes");
    EXPECT_EQ(progress.get_task_status(), TASK_FAILED);
    EXPECT_EQ(progress.get_task_work_progress(), 96);
    // One bulk command with one data packet, one program-32, one program-N of 4.
    ASSERT_EQ(s.usb->written.size(), 4u);
    EXPECT_EQ(s.usb->written[2][0], 0x05);
    EXPECT_EQ(s.usb->written[3][0], 0x06);
    EXPECT_EQ(s.usb->written[3][7], 4);
    EXPECT_EQ(s.usb->written[3][3], 96);
}

TEST(ngp_tandro_device, bulk_read_refuses_short_packets) {
    scripted s;
    s.opened();
    s.usb->replies.push_back(packet(64, 1));
    s.usb->replies.push_back(packet(32, 2));
    std::vector<unsigned char> buffer(128);
    EXPECT_EQ(error_of([&] { s.device.read_bytes(0, 0, buffer.data(), 128, nullptr); }),
              "Unexpected number of bytes received from USB device");
    s.usb->reply(0x11);
    EXPECT_EQ(error_of([&] { s.device.read_bytes(0, 0, buffer.data(), 1, nullptr); }), "ERROR");
}
