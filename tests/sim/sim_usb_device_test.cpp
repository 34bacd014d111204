#include "sim/sim_usb_device.h"

#include "support/host_setup.h"
#include "usb/disconnected_exception.h"
#include "usb/not_found_exception.h"
#include "usb/timeout_exception.h"
#include "usb/unconfigured_exception.h"
#include "usb/uninitialized_exception.h"
#include "usb/unopen_exception.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using packet = std::array<unsigned char, 64>;

// Answers every full packet with the packet plus one in byte 0; a packet
// starting with 0xEE gets no answer; the failure reply is 0x10.
class echo_programmer : public sim_usb_device {
public:
    echo_programmer() : sim_usb_device({0x20A0, 0x4178, "maker", "echo", "0001"}, nullptr) {}

    std::vector<unsigned int> received_sizes;

protected:
    void handle_packet(const unsigned char* p, unsigned int size) override {
        received_sizes.push_back(size);
        if (size != 64 || p[0] == 0xEE)
            return;
        if (take_failure_reply()) {
            queue_failure_reply();
            return;
        }
        packet reply;
        std::copy(p, p + 64, reply.begin());
        reply[0] = static_cast<unsigned char>(reply[0] + 1);
        queue_in(reply.data());
    }
    void build_failure_reply(unsigned char* p) override { p[0] = 0x10; }
};

packet command(unsigned char code) {
    packet p{};
    p[0] = code;
    return p;
}

template <typename E> std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("wrong exception: ") + e.what();
    }
    return "no exception";
}

const std::string USB = "a USB error occured: ";

} // namespace

TEST(sim_usb_device, describes_the_programmers_configuration) {
    echo_programmer d;
    d.init();
    const auto& desc = d.get_device_description();
    EXPECT_EQ(desc.vendor_id, 0x20A0u);
    EXPECT_EQ(desc.product_id, 0x4178u);
    ASSERT_EQ(desc.num_configurations, 1u);
    const auto& config = *desc.configurations[0];
    EXPECT_EQ(config.id, 1u);
    ASSERT_EQ(config.num_interfaces, 1u);
    EXPECT_EQ(config.interfaces[0]->id, 0u);
    const auto& alt = *config.interfaces[0]->alt_settings[0];
    ASSERT_EQ(alt.num_endpoints, 2u);
    EXPECT_EQ(alt.endpoints[0]->address, 0x81u);
    EXPECT_EQ(alt.endpoints[0]->type, usb::usb_device::ENDPOINT_BULK);
    EXPECT_EQ(alt.endpoints[0]->direction, usb::usb_device::DIRECTION_IN);
    EXPECT_EQ(alt.endpoints[1]->address, 0x02u);
    EXPECT_EQ(alt.endpoints[1]->direction, usb::usb_device::DIRECTION_OUT);
    EXPECT_EQ(d.get_manufacturer_string(), "maker");
    EXPECT_EQ(d.get_product_string(), "echo");
    EXPECT_EQ(d.get_serial_number(), "0001");
}

TEST(sim_usb_device, enforces_the_preconditions_in_their_order) {
    echo_programmer d;
    packet p = command(1);
    const std::string uninit = USB + "object of type sim_usb_device used without being initialized";
    EXPECT_EQ(error_of<usb::uninitialized_exception>([&] { d.timeout(); }), uninit);
    EXPECT_EQ(error_of<usb::uninitialized_exception>([&] { d.open(); }), uninit);
    EXPECT_EQ(error_of<usb::uninitialized_exception>([&] { d.read(p.data(), 64); }), uninit);
    EXPECT_EQ(error_of<usb::uninitialized_exception>([&] { d.get_product_string(); }), uninit);

    d.init();
    EXPECT_EQ(error_of<usb::unopen_exception>([&] { d.write(p.data(), 64); }),
              USB + "an object of type sim_usb_device was used without being opened");
    EXPECT_EQ(error_of<usb::unconfigured_exception>([&] { d.configuration(); }),
              USB + "USB configuration not configured");
    EXPECT_EQ(error_of<usb::unconfigured_exception>([&] { d.set_interface(0); }),
              USB + "USB configuration not configured");
    EXPECT_EQ(error_of<usb::not_found_exception>([&] { d.set_configuration(3); }),
              USB + "configuration{id: 3} not found");
    d.set_configuration(1);
    EXPECT_EQ(error_of<usb::unconfigured_exception>([&] { d.interface(); }),
              USB + "USB interface not configured");
    EXPECT_EQ(error_of<usb::unconfigured_exception>([&] { d.set_input_endpoint(0x81); }),
              USB + "USB interface not configured");
    EXPECT_EQ(error_of<usb::not_found_exception>([&] { d.set_interface(1); }),
              USB + "interface{id: 1} not found");
    d.set_interface(0);
    // The interface picks the bulk endpoints by default.
    EXPECT_EQ(d.input_endpoint(), 0x81u);
    EXPECT_EQ(d.output_endpoint(), 0x02u);

    const std::string bad = "Unexpected value ";
    EXPECT_EQ(error_of<std::invalid_argument>([&] { d.set_input_endpoint(256); }),
              bad + "256 for argument 1: expected value between 0 and 255.");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { d.set_input_endpoint(0x91); }),
              bad + "145 for argument 1: invaild endpoint address.");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { d.set_input_endpoint(0x02); }),
              bad + "2 for argument 1: endpoint address does not indicate input.");
    EXPECT_EQ(error_of<std::invalid_argument>([&] { d.set_output_endpoint(0x81); }),
              bad + "129 for argument 1: endpoint address does not indicate output.");
    EXPECT_EQ(error_of<usb::not_found_exception>([&] { d.set_input_endpoint(0x82); }),
              USB + "endpoint{address: 130} not found");
    EXPECT_EQ(error_of<usb::unopen_exception>([&] { d.read(p.data(), 64); }),
              USB + "an object of type sim_usb_device was used without being opened");
}

TEST(sim_usb_device, exchanges_packets_and_models_their_time) {
    echo_programmer d;
    set_up_as_the_host_does(d);
    packet p = command(0x41);
    EXPECT_EQ(d.write(p.data(), 64), 64u);
    packet r{};
    EXPECT_EQ(d.read(r.data(), 64), 64u);
    EXPECT_EQ(r[0], 0x42);

    // Two packets in one write, read back in one call.
    std::array<unsigned char, 128> two{};
    two[0] = 0x01;
    two[64] = 0x02;
    EXPECT_EQ(d.write(two.data(), 128), 128u);
    std::array<unsigned char, 128> back{};
    EXPECT_EQ(d.read(back.data(), 128), 128u);
    EXPECT_EQ(back[0], 0x02);
    EXPECT_EQ(back[64], 0x03);

    const sim_usb_counters c = d.counters();
    EXPECT_EQ(c.calls_out, 2u);
    EXPECT_EQ(c.calls_in, 2u);
    EXPECT_EQ(c.packets_out, 3u);
    EXPECT_EQ(c.packets_in, 3u);
    EXPECT_EQ(c.bytes_out, 192u);
    EXPECT_EQ(c.bytes_in, 192u);
    // 1 ms a call plus 1/19 ms a packet.
    const std::uint64_t one = 1000000 + 52632, two_packets = 1000000 + 105263;
    EXPECT_EQ(d.now_ns(), 2 * one + 2 * two_packets);
    EXPECT_EQ(c.usb_ns, d.now_ns());
    EXPECT_EQ(d.transfer_count(), 4u);
}

// A programmer that works on every packet it takes (programming flash, say)
// for a fixed time; its endpoint meanwhile takes the next packet off the wire.
class busy_programmer : public echo_programmer {
public:
    explicit busy_programmer(std::uint64_t work_ns) : work(work_ns) {}

protected:
    void handle_packet(const unsigned char* p, unsigned int size) override {
        clock()->advance_ns(work);
        echo_programmer::handle_packet(p, size);
    }

private:
    std::uint64_t work;
};

// A write's packets reach the programmer one by one: the wire overlaps its
// work on the packet before, so a call costs its latency plus the longer of
// the wire and the work, and only the part spent waiting counts as bus time.
TEST(sim_usb_device, a_write_overlaps_the_wire_with_the_programmers_work) {
    const sim_timing t;
    const unsigned int packets = 10;
    const std::uint64_t wire = t.usb_wire_ns(packets * 64), one = t.usb_wire_ns(64);
    const struct {
        const char* what;
        std::uint64_t work;
        std::uint64_t total;
    } cases[] = {
        {"no work: latency and wire", 0, t.usb_call_latency_ns + wire},
        {"work shorter than the wire: only the last packet's shows", 30000,
         t.usb_call_latency_ns + wire + 30000},
        {"work longer than the wire: only the first packet's wire shows", 300000,
         t.usb_call_latency_ns + one + packets * 300000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        busy_programmer d(c.work);
        set_up_as_the_host_does(d);
        const std::vector<unsigned char> out(packets * 64, 0xEE);
        EXPECT_EQ(d.write(out.data(), packets * 64), packets * 64);
        EXPECT_EQ(d.received_sizes, std::vector<unsigned int>(packets, 64));
        EXPECT_EQ(d.now_ns(), c.total);
        EXPECT_EQ(d.counters().usb_ns, c.total - packets * c.work);
    }
}

// At the hardware's pace every transfer call lasts its modelled time in wall
// time: a write, a wait for a submitted read, and a call that throws (a
// time-out waits its time out). Otherwise the calls return at once.
TEST(sim_usb_device, at_the_hardwares_pace_a_call_takes_its_modelled_time) {
    for (const bool real_time : {false, true}) {
        SCOPED_TRACE(real_time ? "at the hardware's pace" : "at the machine's pace");
        busy_programmer d(20000000); // 20 ms of work on each packet
        set_up_as_the_host_does(d);
        EXPECT_FALSE(d.real_time());
        d.set_real_time(real_time);
        EXPECT_EQ(d.real_time(), real_time);

        const auto started = std::chrono::steady_clock::now();
        std::vector<unsigned char> out(5 * 64, 1), in(5 * 64);
        EXPECT_EQ(d.write(out.data(), 5 * 64), 5 * 64u);
        EXPECT_EQ(d.submit_read(in.data(), 5 * 64, 2000)->wait(), 5 * 64u);
        d.arm_fault(SIM_FAULT_TIMEOUT);
        packet r{};
        EXPECT_THROW(d.read(r.data(), 64, 100), usb::timeout_exception);
        const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - started;

        const std::chrono::nanoseconds modelled(d.now_ns());
        ASSERT_GT(modelled, std::chrono::milliseconds(200));
        if (real_time)
            EXPECT_GE(took, modelled);
        else
            EXPECT_LT(took, modelled / 2);
    }
}

// Submitted transfers run in order when waited for. One submitted while the
// bus is busy starts when the transfer before it ends, without a latency of
// its own; one submitted after the bus went idle waits for its frame again;
// one given up before it ran never reaches the programmer.
TEST(sim_usb_device, submitted_transfers_overlap_only_while_the_bus_is_busy) {
    echo_programmer d;
    set_up_as_the_host_does(d);
    const sim_timing& t = d.timing();
    const unsigned int run = 40 * 64; // 2.1 ms on the wire, longer than a latency
    std::vector<unsigned char> out1(run, 1), out2(run, 2), in1(run), in2(run);

    auto w1 = d.submit_write(out1.data(), run, 2000);
    auto r1 = d.submit_read(in1.data(), run, 2000);
    EXPECT_EQ(d.transfer_count(), 0u);
    EXPECT_EQ(w1->wait(), run);
    // The next command and its read, while the first one's data are on the bus.
    auto w2 = d.submit_write(out2.data(), run, 2000);
    auto r2 = d.submit_read(in2.data(), run, 2000);
    EXPECT_EQ(r1->wait(), run);
    EXPECT_EQ(w2->wait(), run);
    EXPECT_EQ(r2->wait(), run);
    EXPECT_EQ(in1[0], 2);
    EXPECT_EQ(in2[run - 64], 3);
    EXPECT_EQ(d.now_ns(), t.usb_call_latency_ns + 4 * t.usb_wire_ns(run));
    EXPECT_EQ(d.counters().usb_ns, d.now_ns());
    EXPECT_EQ(d.transfer_count(), 4u);

    // Submitted with the bus idle: a frame's wait again, as a call has.
    std::uint64_t before = d.now_ns();
    auto w3 = d.submit_write(out1.data(), 64, 2000);
    EXPECT_EQ(w3->wait(), 64u);
    EXPECT_EQ(d.now_ns() - before, t.usb_call_ns(64));

    // Given up, or dropped, before it ran: the programmer never sees it.
    const std::size_t seen = d.received_sizes.size();
    before = d.now_ns();
    d.submit_write(out1.data(), 64, 2000)->discard();
    d.submit_read(in1.data(), 64, 2000);
    EXPECT_EQ(d.received_sizes.size(), seen);
    EXPECT_EQ(d.transfer_count(), 5u);
    EXPECT_EQ(d.now_ns(), before);
    EXPECT_EQ(d.pending_in_bytes(), 64u); // the reply to w3, still unread

    // A fault hits the transfer it was armed for; its error comes from wait().
    d.arm_fault(SIM_FAULT_TIMEOUT, 2);
    auto w4 = d.submit_write(out1.data(), 64, 2000);
    auto r4 = d.submit_read(in1.data(), 64, 300);
    EXPECT_EQ(w4->wait(), 64u);
    EXPECT_EQ(error_of<usb::timeout_exception>([&] { r4->wait(); }),
              USB + "operation exceeded timeout: 300 milliseconds");
}

TEST(sim_usb_device, a_read_with_nothing_coming_times_out_at_once) {
    echo_programmer d;
    set_up_as_the_host_does(d);
    packet r{};
    EXPECT_EQ(error_of<usb::timeout_exception>([&] { d.read(r.data(), 64); }),
              USB + "operation exceeded timeout: 2000 milliseconds");
    EXPECT_EQ(d.now_ns(), 2000000000u);
    // A packet short of what was asked for leaves the host waiting too.
    packet p = command(1);
    d.write(p.data(), 64);
    std::array<unsigned char, 128> big{};
    EXPECT_THROW(d.read(big.data(), 128, 10), usb::timeout_exception);
    // Closing flushes what the programmer had queued.
    d.write(p.data(), 64);
    EXPECT_EQ(d.pending_in_bytes(), 64u);
    d.close();
    EXPECT_EQ(d.pending_in_bytes(), 0u);
}

TEST(sim_usb_device, injected_faults_hit_the_chosen_transfer) {
    echo_programmer d;
    set_up_as_the_host_does(d);
    packet p = command(0x20);
    packet r{};

    // Time-out on the second transfer from now, carrying the time-out in force.
    d.arm_fault(SIM_FAULT_TIMEOUT, 2);
    d.write(p.data(), 64);
    try {
        d.read(r.data(), 64, 750);
        FAIL() << "no time-out";
    } catch (const usb::timeout_exception& e) {
        EXPECT_EQ(e.timeout(), 750u);
    }
    // The reply is still queued, as on the device.
    EXPECT_EQ(d.read(r.data(), 64), 64u);

    // A written packet that times out never reaches the programmer.
    d.arm_fault(SIM_FAULT_TIMEOUT);
    EXPECT_THROW(d.write(p.data(), 64), usb::timeout_exception);
    EXPECT_EQ(d.pending_in_bytes(), 0u);

    // Short transfers.
    d.arm_fault(SIM_FAULT_SHORT_TRANSFER);
    EXPECT_EQ(d.write(p.data(), 64), 32u);
    EXPECT_EQ(d.received_sizes.back(), 32u);
    d.write(p.data(), 64);
    d.arm_fault(SIM_FAULT_SHORT_TRANSFER);
    EXPECT_EQ(d.read(r.data(), 64), 32u);
    EXPECT_EQ(d.pending_in_bytes(), 0u);

    // Failure reply, armed on the command or on the read.
    d.arm_fault(SIM_FAULT_FAILURE_REPLY);
    d.write(p.data(), 64);
    d.read(r.data(), 64);
    EXPECT_EQ(r[0], 0x10);
    d.write(p.data(), 64);
    d.arm_fault(SIM_FAULT_FAILURE_REPLY);
    d.read(r.data(), 64);
    EXPECT_EQ(r[0], 0x10);
    EXPECT_EQ(d.pending_in_bytes(), 0u);
    d.write(p.data(), 64);
    d.read(r.data(), 64);
    EXPECT_EQ(r[0], 0x21);

    // Disconnect: gone for good.
    d.arm_fault(SIM_FAULT_DISCONNECT);
    EXPECT_EQ(error_of<usb::disconnected_exception>([&] { d.write(p.data(), 64); }),
              USB + "device disconneced mid-operation");
    EXPECT_FALSE(d.is_connected());
    EXPECT_THROW(d.read(r.data(), 64), usb::disconnected_exception);
    d.close();
    EXPECT_THROW(d.open(), usb::disconnected_exception);
    EXPECT_THROW(d.arm_fault(SIM_FAULT_TIMEOUT, 0), std::invalid_argument);
}

// The host stops at its first call after the chosen transfer, with the
// device free for others to look at, and goes on where it stopped.
TEST(sim_usb_device, a_hold_stops_the_host_after_the_chosen_transfer) {
    echo_programmer d;
    set_up_as_the_host_does(d);
    EXPECT_THROW(d.hold_after(0), std::invalid_argument);
    d.hold_after(2);
    std::atomic<int> calls_done{0};
    std::thread host([&] {
        packet p = command(7);
        packet r{};
        d.write(p.data(), 64);
        ++calls_done;
        d.read(r.data(), 64);
        ++calls_done;
        auto w = d.submit_write(p.data(), 64, 2000);
        w->wait();
        ++calls_done;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!d.is_holding() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(d.is_holding());
    EXPECT_EQ(calls_done.load(), 2);
    EXPECT_EQ(d.transfer_count(), 2u);
    EXPECT_EQ(d.received_sizes.size(), 1u);
    d.release_hold();
    host.join();
    EXPECT_FALSE(d.is_holding());
    EXPECT_EQ(calls_done.load(), 3);
    EXPECT_EQ(d.transfer_count(), 3u);
    EXPECT_EQ(d.pending_in_bytes(), 64u);
}

TEST(sim_timing, models_the_bus_and_the_physical_limit) {
    const sim_timing t;
    EXPECT_EQ(t.usb_call_ns(64), 1052632u);
    EXPECT_EQ(t.usb_call_ns(255 * 64), 1000000u + 13421053u);
    // Calls of single packets move about 61 KB/s; 255-packet calls about 1.1 MB/s.
    EXPECT_NEAR(64e9 / t.usb_call_ns(64), 60800, 100);
    EXPECT_NEAR(16320e9 / t.usb_call_ns(16320), 1.13e6, 0.01e6);
    EXPECT_EQ(t.usb_limit_ns(1216000), 1000000000u);
    // 2 MiB of flash: the bus limit is under 2 s, programming alone takes 18.9 s.
    const std::uint64_t program = 0x200000ULL * t.ngp_byte_program_ns;
    EXPECT_EQ(t.physical_limit_ns(0x200000, program), program);
    EXPECT_EQ(t.physical_limit_ns(0x200000, 0), t.usb_limit_ns(0x200000));
}
