#pragma once

#include "sim/sim_clock.h"
#include "sim/sim_timing.h"
#include "usb/usb_device.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Faults that an emulated programmer can be told to show at a given transfer.
enum sim_usb_fault {
    SIM_FAULT_NONE = 0,
    // The transfer throws usb::timeout_exception with the time-out in force;
    // a written packet does not reach the programmer, a read takes nothing.
    SIM_FAULT_TIMEOUT,
    // The transfer throws usb::disconnected_exception and the device stays gone.
    SIM_FAULT_DISCONNECT,
    // The transfer moves only half of the bytes asked for (a written packet
    // reaches the programmer cut short; the rest of a read packet is lost).
    SIM_FAULT_SHORT_TRANSFER,
    // On a write, the programmer answers that command with its failure code
    // instead of carrying it out; on a read, the packet read is replaced by
    // the failure code.
    SIM_FAULT_FAILURE_REPLY,
};

struct sim_usb_counters {
    std::uint64_t calls_out = 0; // write calls that reached the device
    std::uint64_t calls_in = 0;  // read calls that reached the device
    std::uint64_t packets_out = 0;
    std::uint64_t packets_in = 0;
    std::uint64_t bytes_out = 0;
    std::uint64_t bytes_in = 0;
    // Modelled time the host waited on the bus (wire time that passed while
    // the programmer was busy with an earlier packet is not counted twice).
    std::uint64_t usb_ns = 0;
};

// Base of the emulated programmers: a usb::usb_device with the programmers'
// one configuration (1), interface (0) and bulk endpoints (0x81 in, 0x02
// out), the preconditions and exceptions of the real device, and a modelled
// time for every transfer. Every packet written is handed to the concrete
// programmer's handler, which queues the packets the host will read.
//
// Thread safe: every call takes the device's lock, and so do the programmer
// operations of the concrete classes (inserting a cartridge, for example).
class sim_usb_device : public usb::usb_device {
public:
    struct identity {
        unsigned int vendor_id = 0x20A0;
        unsigned int product_id = 0;
        std::string manufacturer;
        std::string product;
        std::string serial_number;
    };

    ~sim_usb_device() override;

    // usb::usb_device
    void init() override;
    unsigned int timeout() const override;
    unsigned int configuration() const override;
    unsigned int interface() const override;
    unsigned int input_endpoint() const override;
    unsigned int output_endpoint() const override;
    const device_description& get_device_description() const override;
    std::string get_manufacturer_string() override;
    std::string get_product_string() override;
    std::string get_serial_number() override;
    void set_timeout(unsigned int milliseconds) override;
    void set_configuration(unsigned int id) override;
    void set_interface(unsigned int id) override;
    void set_input_endpoint(unsigned int address) override;
    void set_output_endpoint(unsigned int address) override;
    void open() override;
    void close() override;
    unsigned int read(unsigned char* data, unsigned int size) override;
    unsigned int read(unsigned char* data, unsigned int size, unsigned int timeout) override;
    unsigned int write(const unsigned char* data, unsigned int size) override;
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int timeout) override;
    // A submitted transfer runs, in submission order, once it (or one
    // submitted after it) is waited for; until then it costs nothing, and one
    // that is discarded before it ran never reaches the programmer. Its bus
    // time starts when it was submitted plus the call latency, or when the
    // transfer before it ended if that is later: a transfer submitted while
    // the bus is busy pays no latency of its own, and the programmer takes a
    // command only once it has sent the data of the one before.
    std::unique_ptr<usb::pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                       unsigned int timeout) override;
    std::unique_ptr<usb::pending_transfer>
    submit_write(const unsigned char* data, unsigned int size, unsigned int timeout) override;

    // Emulation controls.
    const identity& ids() const { return id; }
    std::shared_ptr<sim_clock> clock() const { return clk; }
    std::uint64_t now_ns() const { return clk->now_ns(); }
    const sim_timing& timing() const { return time_model; }
    void set_timing(const sim_timing& timing);
    // At the hardware's pace: every host transfer call (a read, a write, a
    // wait for a submitted transfer) returns no earlier, in wall time, than
    // the modelled time it took, so that a transfer lasts as long as on the
    // programmer it models. Off (the default), a call returns as soon as the
    // emulation has done its work.
    void set_real_time(bool on);
    bool real_time() const;
    sim_usb_counters counters() const;
    void reset_counters();
    bool is_open() const;
    bool is_connected() const;
    // Unplugs the programmer: every later transfer or open throws
    // usb::disconnected_exception.
    void disconnect();
    // The host's side of a missing access right: while set, opening the
    // device fails as the USB library reports a refused open
    // ("libusb error code -3 (LIBUSB_ERROR_ACCESS)").
    void set_access_refused(bool refused);
    // Transfers (reads and writes) that reached the device so far.
    std::uint64_t transfer_count() const;
    // Arms a fault for the n-th transfer from now (1 = the next one). Several
    // faults may be armed at once.
    void arm_fault(sim_usb_fault fault, std::uint64_t nth_transfer = 1);
    void clear_faults();
    // Holds the host: once `nth_transfer` more transfers (1 = the next one)
    // have reached the programmer, the host's next transfer call (a read, a
    // write, or a wait for a submitted transfer) waits until release_hold(),
    // without keeping the device locked. Lets a test act while an operation
    // is surely under way. One hold at a time; arming another replaces it.
    void hold_after(std::uint64_t nth_transfer);
    void release_hold();
    // True while a host call waits at the hold.
    bool is_holding() const;
    // Bytes the programmer has queued for the host and not yet read.
    std::size_t pending_in_bytes() const;

protected:
    sim_usb_device(const identity& ids, std::shared_ptr<sim_clock> clock);

    // One packet written by the host (normally 64 bytes; shorter when the
    // host wrote less or a transfer was cut short). Called with the lock held.
    virtual void handle_packet(const unsigned char* packet, unsigned int size) = 0;
    // The programmer's failure reply.
    virtual void build_failure_reply(unsigned char* packet) = 0;
    // The device was closed: forget any command that was half received.
    virtual void reset_protocol() {}

    // For the handlers: queue one packet for the host to read.
    void queue_in(const unsigned char* packet, unsigned int size = 64);
    // True, once, when a failure-reply fault hit the command now being handled:
    // the programmer must then answer build_failure_reply() instead.
    bool take_failure_reply();
    void queue_failure_reply();

    mutable std::recursive_mutex lock;

private:
    class submitted_transfer;
    friend class submitted_transfer;
    struct queued_transfer {
        bool input = false;
        unsigned char* in = nullptr;
        const unsigned char* out = nullptr;
        unsigned int size = 0;
        unsigned int timeout = 0;
        // The host's modelled time when it submitted the transfer.
        std::uint64_t submitted_ns = 0;
        bool ran = false;
        unsigned int result = 0;
        std::exception_ptr error;
        // The modelled time at which it ended.
        std::uint64_t end_ns = 0;
    };

    // The host's modelled time: it moves on only while it waits for a transfer.
    std::uint64_t host_now_ns() const;
    std::unique_ptr<usb::pending_transfer> submit(const std::shared_ptr<queued_transfer>& t);
    // Runs the submitted transfers up to and including t, in order.
    void run_until(const queued_transfer& t);
    // The host has waited for t (or given it up): its time follows.
    void finish(const std::shared_ptr<queued_transfer>& t);
    unsigned int do_read(unsigned char* data, unsigned int size, unsigned int timeout,
                         std::uint64_t submitted_ns);
    unsigned int do_write(const unsigned char* data, unsigned int size, unsigned int timeout,
                          std::uint64_t submitted_ns);

    void check_initialized() const;
    void check_configuration() const;
    void check_interface() const;
    void check_transfer(bool input) const;
    void check_connected() const;
    sim_usb_fault take_fault();
    // Counts a call of `bytes` submitted at `submitted_ns` and returns when
    // it starts on the bus.
    std::uint64_t call_start_ns(bool input, std::uint64_t bytes, std::uint64_t submitted_ns);
    // Advances the clock to `until_ns` (if later) as time spent on the bus.
    void wait_for_bus(std::uint64_t until_ns);
    // A transfer of `bytes` submitted at `submitted_ns`: its wait for the bus
    // and its wire time.
    void account(bool input, std::uint64_t bytes, std::uint64_t submitted_ns);
    // A write's packets, handed to the programmer as each arrives.
    void deliver(const unsigned char* data, unsigned int size, std::uint64_t submitted_ns);
    [[noreturn]] void time_out(unsigned int timeout);
    // Called on entry to every host transfer call, before the lock is taken.
    void wait_while_held();
    // A host transfer call at the hardware's pace: made on entry, after the
    // hold and before the lock is taken; at its end, with the lock given
    // back, it waits out what is left of the call's modelled time.
    class paced_call;

    identity id;
    std::shared_ptr<sim_clock> clk;
    sim_timing time_model;
    std::unique_ptr<device_description> description;
    bool initialized = false;
    bool opened = false;
    bool connected = true;
    bool access_refused = false;
    std::atomic<bool> paced{false};
    unsigned int timeout_ms = 0;
    bool configuration_set = false;
    bool interface_set = false;
    unsigned int input_address = 0;  // 0: none chosen
    unsigned int output_address = 0; // 0: none chosen
    std::deque<std::vector<unsigned char>> in_queue;
    sim_usb_counters count;
    std::uint64_t transfers = 0;
    struct armed_fault {
        std::uint64_t transfer;
        sim_usb_fault fault;
    };
    std::vector<armed_fault> faults;
    bool failure_reply_pending = false;

    // The hold; taken before `lock` where both are needed.
    mutable std::mutex hold_mutex;
    std::condition_variable hold_released;
    bool hold_armed = false;
    std::uint64_t hold_from = 0;
    bool host_held = false;

    // Submitted transfers that have not run yet, in order, and those not yet
    // waited for or given up (run or not).
    std::deque<std::shared_ptr<queued_transfer>> not_run;
    unsigned int unfinished = 0;
    std::uint64_t host_ns = 0;
};
