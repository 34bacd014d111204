/*
 * Emulates a USB programmer behind the usb::usb_device interface: it tracks init, open,
 * configuration, interface and endpoint state, throws usb exceptions when a precondition fails,
 * and charges every transfer a modelled time on a sim_clock. Writes are cut into 64-byte packets
 * and passed one at a time to the concrete class's handle_packet, which queues the packets that
 * later reads drain from in_queue. Every transfer that passes its checks goes through take_fault
 * first, so armed faults fire by transfer number. Submitted transfers wait in not_run and run in
 * order inside a wait, while host_ns follows the host's modelled time. State is guarded by the
 * recursive lock; the hold has its own mutex, taken before the lock.
 */
#include "sim/sim_usb_device.h"

#include "usb/disconnected_exception.h"
#include "usb/endpoint_address.h"
#include "usb/exception.h"
#include "usb/not_found_exception.h"
#include "usb/timeout_exception.h"
#include "usb/unconfigured_exception.h"
#include "usb/uninitialized_exception.h"
#include "usb/unopen_exception.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

const char* const CLASS_NAME = "sim_usb_device";
constexpr unsigned int CONFIGURATION_ID = 1;
constexpr unsigned int INTERFACE_ID = 0;
constexpr unsigned int ENDPOINT_IN = 0x81;
constexpr unsigned int ENDPOINT_OUT = 0x02;
constexpr unsigned int PACKET_BYTES = 64;
constexpr unsigned int VENDOR_SPECIFIC_CLASS = 0xFF;

// Builds the one fixed layout the emulation reports: one configuration, one interface and one
// alternate setting holding a bulk IN and a bulk OUT endpoint, all with the file's constants.
std::unique_ptr<usb::usb_device::device_description> make_description(unsigned int vendor,
                                                                      unsigned int product) {
    using dev = usb::usb_device;
    auto description = std::make_unique<dev::device_description>(1);
    description->device_class = VENDOR_SPECIFIC_CLASS;
    description->vendor_id = vendor;
    description->product_id = product;
    auto* configuration = new dev::device_configuration(1);
    description->configurations[0] = configuration;
    configuration->id = CONFIGURATION_ID;
    auto* interface = new dev::device_interface(1);
    configuration->interfaces[0] = interface;
    interface->id = INTERFACE_ID;
    auto* alt = new dev::device_alt_setting(2);
    interface->alt_settings[0] = alt;
    alt->interface_id = INTERFACE_ID;
    alt->id = 0;
    alt->endpoints[0] =
        new dev::device_endpoint{ENDPOINT_IN, dev::ENDPOINT_BULK, dev::DIRECTION_IN};
    alt->endpoints[1] =
        new dev::device_endpoint{ENDPOINT_OUT, dev::ENDPOINT_BULK, dev::DIRECTION_OUT};
    return description;
}

} // namespace

// With no clock given, the device gets a clock of its own, so clk is never null afterwards.
sim_usb_device::sim_usb_device(const identity& ids, std::shared_ptr<sim_clock> clock)
    : id(ids), clk(clock ? std::move(clock) : std::make_shared<sim_clock>()) {}

sim_usb_device::~sim_usb_device() = default;

void sim_usb_device::check_initialized() const {
    if (!initialized)
        throw usb::uninitialized_exception(CLASS_NAME);
}

void sim_usb_device::check_configuration() const {
    if (!configuration_set)
        throw usb::unconfigured_exception("USB configuration");
}

void sim_usb_device::check_interface() const {
    check_configuration();
    if (!interface_set)
        throw usb::unconfigured_exception("USB interface");
}

// The order of the checks decides which exception wins when several preconditions fail:
// uninitialized, then not open, then no configuration, no interface, and last no endpoint of the
// needed direction (address 0 means none chosen).
void sim_usb_device::check_transfer(bool input) const {
    check_initialized();
    if (!opened)
        throw usb::unopen_exception(CLASS_NAME);
    check_interface();
    if (input && input_address == 0)
        throw usb::unconfigured_exception("USB input endpoint");
    if (!input && output_address == 0)
        throw usb::unconfigured_exception("USB output endpoint");
}

void sim_usb_device::check_connected() const {
    if (!connected)
        throw usb::disconnected_exception();
}

// Idempotent: the description is built only on the first call, from the identity given to the
// constructor.
void sim_usb_device::init() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (initialized)
        return;
    description = make_description(id.vendor_id, id.product_id);
    initialized = true;
}

unsigned int sim_usb_device::timeout() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    return timeout_ms;
}

unsigned int sim_usb_device::configuration() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    check_configuration();
    return CONFIGURATION_ID;
}

unsigned int sim_usb_device::interface() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    check_interface();
    return INTERFACE_ID;
}

unsigned int sim_usb_device::input_endpoint() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    check_interface();
    if (input_address == 0)
        throw usb::unconfigured_exception("USB input endpoint");
    return input_address;
}

unsigned int sim_usb_device::output_endpoint() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    check_interface();
    if (output_address == 0)
        throw usb::unconfigured_exception("USB output endpoint");
    return output_address;
}

const usb::usb_device::device_description& sim_usb_device::get_device_description() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    return *description;
}

// A gone device cannot be asked for its strings; the host sees them empty.
std::string sim_usb_device::get_manufacturer_string() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    return connected ? id.manufacturer : std::string();
}

std::string sim_usb_device::get_product_string() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    return connected ? id.product : std::string();
}

std::string sim_usb_device::get_serial_number() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    return connected ? id.serial_number : std::string();
}

void sim_usb_device::set_timeout(unsigned int milliseconds) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    timeout_ms = milliseconds;
}

// Only configuration 1 exists. Choosing it again while it is set keeps the interface choice;
// choosing it after it was cleared also clears the interface, so set_interface must follow.
void sim_usb_device::set_configuration(unsigned int configuration_id) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    if (configuration_id != CONFIGURATION_ID)
        throw usb::not_found_exception("configuration{id: " + std::to_string(configuration_id) +
                                       "}");
    if (configuration_set)
        return;
    configuration_set = true;
    interface_set = false;
}

// The default endpoints are filled in only where none was chosen, so an endpoint picked earlier
// survives choosing the interface again.
void sim_usb_device::set_interface(unsigned int interface_id) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    check_configuration();
    if (interface_id != INTERFACE_ID)
        throw usb::not_found_exception("interface{id: " + std::to_string(interface_id) + "}");
    interface_set = true;
    if (input_address == 0)
        input_address = ENDPOINT_IN;
    if (output_address == 0)
        output_address = ENDPOINT_OUT;
}

void sim_usb_device::set_input_endpoint(unsigned int address) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    check_interface();
    // The shared address check runs before the not-found check, so an address it rejects fails
    // there even before it is compared with the one endpoint.
    usb::check_endpoint_address(address, true);
    if (address != ENDPOINT_IN)
        throw usb::not_found_exception("endpoint{address: " + std::to_string(address) + "}");
    input_address = address;
}

void sim_usb_device::set_output_endpoint(unsigned int address) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    check_interface();
    usb::check_endpoint_address(address, false);
    if (address != ENDPOINT_OUT)
        throw usb::not_found_exception("endpoint{address: " + std::to_string(address) + "}");
    output_address = address;
}

// An already open device returns before the connection check, so opening it again after a
// disconnect does not throw.
void sim_usb_device::open() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    if (opened)
        return;
    check_connected();
    if (access_refused)
        throw usb::exception("libusb error code -3 (LIBUSB_ERROR_ACCESS)");
    // As with the real device, opening without a chosen configuration takes
    // the active one.
    configuration_set = true;
    opened = true;
}

// Needs no initialization; closing a device that is not open does nothing. Queued input is dropped
// and the concrete protocol is reset, so nothing from before reaches the next open.
void sim_usb_device::close() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!opened)
        return;
    opened = false;
    // Closing restores the configuration the device had before; the next
    // open selects it again. Reconfiguring flushes the endpoints.
    configuration_set = false;
    in_queue.clear();
    reset_protocol();
}

// The counter is bumped before the search, so the first transfer is number 1. Example: with
// transfers at 5, arm_fault(f, 2) stores 7; the next transfer becomes 6 and finds nothing, and the
// one after fires f. Only the first match in arming order is taken and erased.
sim_usb_fault sim_usb_device::take_fault() {
    ++transfers;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->transfer == transfers) {
            const sim_usb_fault fault = it->fault;
            faults.erase(it);
            return fault;
        }
    }
    return SIM_FAULT_NONE;
}

std::uint64_t sim_usb_device::call_start_ns(bool input, std::uint64_t bytes,
                                            std::uint64_t submitted_ns) {
    // Rounds up to whole packets: 130 bytes give 3, 64 give 1, and 0 bytes give 0.
    const std::uint64_t packets = (bytes + PACKET_BYTES - 1) / PACKET_BYTES;
    if (input) {
        ++count.calls_in;
        count.packets_in += packets;
        count.bytes_in += bytes;
    } else {
        ++count.calls_out;
        count.packets_out += packets;
        count.bytes_out += bytes;
    }
    // The call waits for its frame, unless the bus is still busy with the
    // transfers before it by then.
    return std::max(clk->now_ns(), submitted_ns + time_model.usb_call_latency_ns);
}

// The clock only moves forward, and only the amount it moves is added to usb_ns, so bus time that
// already passed while the programmer worked is not counted again.
void sim_usb_device::wait_for_bus(std::uint64_t until_ns) {
    const std::uint64_t now = clk->now_ns();
    if (until_ns <= now)
        return;
    count.usb_ns += until_ns - now;
    clk->advance_ns(until_ns - now);
}

// Charges a transfer as one block: its start on the bus plus the wire time of all its bytes. Reads
// and fault replies go this way; writes go through deliver.
void sim_usb_device::account(bool input, std::uint64_t bytes, std::uint64_t submitted_ns) {
    const std::uint64_t start = call_start_ns(input, bytes, submitted_ns);
    wait_for_bus(start + time_model.usb_wire_ns(bytes));
}

void sim_usb_device::deliver(const unsigned char* data, unsigned int size,
                             std::uint64_t submitted_ns) {
    // The programmer takes the packets of a call one at a time, and its
    // endpoint holds one packet: the next comes over the wire while the
    // programmer works on the one before (programming flash, for example),
    // and waits for it when it is slower than the wire.
    std::uint64_t since = call_start_ns(false, size, submitted_ns);
    // Example, 130 bytes: packet 1 (64) arrives at since + wire(64), packet 2 at since +
    // wire(128), and the 2-byte packet 3 at since + wire(130), as long as the handlers keep up
    // with the wire.
    std::uint64_t packets = 0; // on the wire since `since` without a wait
    for (unsigned int offset = 0; offset < size; offset += PACKET_BYTES) {
        const unsigned int n = std::min(PACKET_BYTES, size - offset);
        ++packets;
        const std::uint64_t arrived =
            since + time_model.usb_wire_ns((packets - 1) * PACKET_BYTES + n);
        // Say the handler of packet 1 moved the clock past packet 2's arrival: packet 2 is taken
        // at once, since becomes that moment and the count restarts, so packet 3 then arrives at
        // since + wire(2).
        if (clk->now_ns() > arrived) {
            // The packet waited in the endpoint; the next one follows it
            // onto the wire only now.
            since = clk->now_ns();
            packets = 0;
        }
        wait_for_bus(arrived);
        handle_packet(data + offset, n);
    }
    // A zero-length write hands no packet to the programmer but still waits until its start on the
    // bus.
    if (size == 0)
        wait_for_bus(since);
}

void sim_usb_device::time_out(unsigned int timeout) {
    // The host waited for the whole time-out.
    const std::uint64_t ns = static_cast<std::uint64_t>(timeout) * 1000000ULL;
    count.usb_ns += ns;
    clk->advance_ns(ns);
    throw usb::timeout_exception(timeout);
}

// Records the wall time and the modelled time when a call starts; on destruction it sleeps until
// the wall start plus the modelled time that elapsed. Whether it paces is fixed at construction,
// so switching real time mid-call does not affect the call.
class sim_usb_device::paced_call {
public:
    explicit paced_call(const sim_usb_device& device)
        : clock(device.paced ? device.clk.get() : nullptr) {
        if (!clock)
            return;
        wall = std::chrono::steady_clock::now();
        modelled = clock->now_ns();
    }
    // Also when the call throws: a time-out took its time too.
    ~paced_call() {
        if (!clock)
            return;
        const std::uint64_t now = clock->now_ns();
        if (now > modelled)
            std::this_thread::sleep_until(wall + std::chrono::nanoseconds(now - modelled));
    }
    paced_call(const paced_call&) = delete;
    paced_call& operator=(const paced_call&) = delete;

private:
    const sim_clock* clock;
    std::chrono::steady_clock::time_point wall;
    std::uint64_t modelled = 0;
};

unsigned int sim_usb_device::read(unsigned char* data, unsigned int size) {
    // The order matters: the hold is waited out first, so held time is not paced; pace is built
    // before the guard and so destroyed after it, which makes its sleep happen with the lock
    // released.
    wait_while_held();
    const paced_call pace(*this);
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    return do_read(data, size, timeout_ms, host_now_ns());
}

// No initialization check here; check_transfer in do_read makes it.
unsigned int sim_usb_device::read(unsigned char* data, unsigned int size, unsigned int timeout) {
    wait_while_held();
    const paced_call pace(*this);
    std::lock_guard<std::recursive_mutex> guard(lock);
    return do_read(data, size, timeout, host_now_ns());
}

unsigned int sim_usb_device::do_read(unsigned char* data, unsigned int size, unsigned int timeout,
                                     std::uint64_t submitted_ns) {
    // Preconditions and the connection are checked before take_fault, so a call that fails them
    // does not count as a transfer and fires no armed fault. The SIM_FAULT_TIMEOUT case needs no
    // break because time_out never returns.
    check_transfer(true);
    check_connected();
    const sim_usb_fault fault = take_fault();
    switch (fault) {
    case SIM_FAULT_DISCONNECT:
        // The device stays gone: every later transfer fails in check_connected. Queued input is
        // kept, unlike disconnect().
        connected = false;
        throw usb::disconnected_exception();
    case SIM_FAULT_TIMEOUT:
        ++count.calls_in;
        time_out(timeout);
    case SIM_FAULT_FAILURE_REPLY: {
        // The failure reply stands in for one queued packet, if there is one, and is cut to the
        // buffer size. An empty queue still yields the reply.
        if (!in_queue.empty())
            in_queue.pop_front();
        unsigned char packet[PACKET_BYTES] = {};
        build_failure_reply(packet);
        const unsigned int n = std::min(size, PACKET_BYTES);
        std::memcpy(data, packet, n);
        account(true, n, submitted_ns);
        return n;
    }
    case SIM_FAULT_SHORT_TRANSFER: {
        if (in_queue.empty()) {
            ++count.calls_in;
            time_out(timeout);
        }
        const std::vector<unsigned char>& p = in_queue.front();
        // Half of what would have been copied, the rest of the packet lost: a 64-byte packet read
        // into a 512-byte buffer gives 32 bytes; a 10-byte buffer gives 5.
        const unsigned int n =
            std::min<unsigned int>(size, static_cast<unsigned int>(p.size())) / 2;
        std::memcpy(data, p.data(), n);
        in_queue.pop_front();
        account(true, n, submitted_ns);
        return n;
    }
    case SIM_FAULT_NONE:
        break;
    }

    // A bulk read ends when the buffer is full or a short packet arrives; with
    // nothing more coming it waits out its time-out.
    unsigned int received = 0;
    bool short_packet = false;
    // Example, size 256 with packets of 64, 64 and 10 queued: 138 bytes are read and the short
    // packet ends the call. With only 64 and 64 queued the loop ends at 128 with no short packet,
    // and the read times out. With size 128 and the same two packets the buffer is full and the
    // call returns 128.
    while (received < size && !in_queue.empty()) {
        const std::vector<unsigned char>& p = in_queue.front();
        // A packet larger than the room left is dropped, the bytes already copied are charged, and
        // the call throws. Example: size 100 with two 64-byte packets copies the first, then the
        // second does not fit in 36.
        if (p.size() > size - received) {
            in_queue.pop_front();
            account(true, received, submitted_ns);
            throw usb::exception("libusb error code -8 (LIBUSB_ERROR_OVERFLOW)");
        }
        std::memcpy(data + received, p.data(), p.size());
        received += static_cast<unsigned int>(p.size());
        short_packet = p.size() < PACKET_BYTES;
        in_queue.pop_front();
        if (short_packet)
            break;
    }
    // A time-out throws before account is reached, so the call and the bytes already copied are
    // counted here. A zero-size read never times out.
    if (received < size && !short_packet) {
        ++count.calls_in;
        count.bytes_in += received;
        time_out(timeout);
    }
    account(true, received, submitted_ns);
    return received;
}

unsigned int sim_usb_device::write(const unsigned char* data, unsigned int size) {
    wait_while_held();
    const paced_call pace(*this);
    std::lock_guard<std::recursive_mutex> guard(lock);
    check_initialized();
    return do_write(data, size, timeout_ms, host_now_ns());
}

unsigned int sim_usb_device::write(const unsigned char* data, unsigned int size,
                                   unsigned int timeout) {
    wait_while_held();
    const paced_call pace(*this);
    std::lock_guard<std::recursive_mutex> guard(lock);
    return do_write(data, size, timeout, host_now_ns());
}

unsigned int sim_usb_device::do_write(const unsigned char* data, unsigned int size,
                                      unsigned int timeout, std::uint64_t submitted_ns) {
    check_transfer(false);
    check_connected();
    // The default is the whole write. Timeout delivers nothing; short transfer halves it (64
    // becomes 32, 131 becomes 65); failure reply delivers everything but sets the flag that
    // take_failure_reply hands to the handler.
    unsigned int delivered = size;
    switch (take_fault()) {
    case SIM_FAULT_DISCONNECT:
        connected = false;
        throw usb::disconnected_exception();
    case SIM_FAULT_TIMEOUT:
        ++count.calls_out;
        time_out(timeout);
    case SIM_FAULT_SHORT_TRANSFER:
        delivered = size / 2;
        break;
    case SIM_FAULT_FAILURE_REPLY:
        failure_reply_pending = true;
        break;
    case SIM_FAULT_NONE:
        break;
    }
    deliver(data, delivered, submitted_ns);
    return delivered;
}

// The host's side of a submitted transfer.
class sim_usb_device::submitted_transfer : public usb::pending_transfer {
public:
    // Holds its own shared_ptr to the queued transfer, so the transfer outlives removal from
    // not_run until the handle is done with it.
    submitted_transfer(sim_usb_device& device, std::shared_ptr<queued_transfer> transfer)
        : device(device), transfer(std::move(transfer)) {}
    ~submitted_transfer() override { discard(); }

    // Waiting runs this transfer and every earlier one not yet run. Moving the pointer out makes a
    // second wait throw and the destructor's discard a no-op. finish comes before the rethrow, so
    // the host's time follows a failed transfer too.
    unsigned int wait() override {
        device.wait_while_held();
        const paced_call pace(device);
        std::lock_guard<std::recursive_mutex> guard(device.lock);
        if (!transfer)
            throw usb::exception("transfer already waited for");
        device.run_until(*transfer);
        const std::shared_ptr<queued_transfer> t = std::move(transfer);
        device.finish(t);
        if (t->error)
            std::rethrow_exception(t->error);
        return t->result;
    }

    // Also run from the destructor, so dropping an unwaited handle gives the transfer up. One not
    // yet run is removed from not_run; one that already ran keeps its effects. Both are finished.
    void discard() noexcept override {
        std::lock_guard<std::recursive_mutex> guard(device.lock);
        if (!transfer)
            return;
        if (!transfer->ran) {
            // Not run yet: it never reaches the programmer.
            auto& queue = device.not_run;
            auto it = std::find(queue.begin(), queue.end(), transfer);
            if (it != queue.end())
                queue.erase(it);
        }
        device.finish(transfer);
        transfer.reset();
    }

private:
    sim_usb_device& device;
    std::shared_ptr<queued_transfer> transfer;
};

// Example: with nothing in flight, host_ns 0 and the clock at 5000, the host is at 5000. While
// transfers are unfinished the host's time stays at host_ns, so transfers submitted back to back
// share one submission time.
std::uint64_t sim_usb_device::host_now_ns() const {
    // With nothing in flight the host has waited for everything so far.
    return unfinished == 0 ? std::max(host_ns, clk->now_ns()) : host_ns;
}

std::unique_ptr<usb::pending_transfer>
sim_usb_device::submit(const std::shared_ptr<queued_transfer>& t) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    t->submitted_ns = host_now_ns();
    // The first submission with nothing in flight pins host_ns to the current time, which later
    // submissions reuse.
    if (unfinished == 0)
        host_ns = t->submitted_ns;
    not_run.push_back(t);
    ++unfinished;
    return std::make_unique<submitted_transfer>(*this, t);
}

std::unique_ptr<usb::pending_transfer>
sim_usb_device::submit_read(unsigned char* data, unsigned int size, unsigned int timeout) {
    auto t = std::make_shared<queued_transfer>();
    t->input = true;
    t->in = data;
    t->size = size;
    t->timeout = timeout;
    return submit(t);
}

std::unique_ptr<usb::pending_transfer>
sim_usb_device::submit_write(const unsigned char* data, unsigned int size, unsigned int timeout) {
    auto t = std::make_shared<queued_transfer>();
    t->out = data;
    t->size = size;
    t->timeout = timeout;
    return submit(t);
}

// Each transfer's exception is caught and stored, so one failure does not stop those behind it;
// the waiter gets it from its own transfer. If last already ran, nothing runs.
void sim_usb_device::run_until(const queued_transfer& last) {
    while (!last.ran && !not_run.empty()) {
        const std::shared_ptr<queued_transfer> t = not_run.front();
        not_run.pop_front();
        try {
            t->result = t->input ? do_read(t->in, t->size, t->timeout, t->submitted_ns)
                                 : do_write(t->out, t->size, t->timeout, t->submitted_ns);
        } catch (...) {
            t->error = std::current_exception();
        }
        t->ran = true;
        t->end_ns = clk->now_ns();
    }
}

// host_ns never moves back, and a transfer given up before it ran leaves it alone. The zero check
// keeps the counter from wrapping.
void sim_usb_device::finish(const std::shared_ptr<queued_transfer>& t) {
    if (t->ran)
        host_ns = std::max(host_ns, t->end_ns);
    if (unfinished > 0)
        --unfinished;
}

void sim_usb_device::set_timing(const sim_timing& timing) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    time_model = timing;
}

// paced is atomic and set without the lock, so it can change while a call is in progress; only
// calls whose paced_call is built afterwards follow the new setting.
void sim_usb_device::set_real_time(bool on) {
    paced = on;
}

bool sim_usb_device::real_time() const {
    return paced;
}

sim_usb_counters sim_usb_device::counters() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return count;
}

void sim_usb_device::reset_counters() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    count = sim_usb_counters();
}

bool sim_usb_device::is_open() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return opened;
}

bool sim_usb_device::is_connected() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return connected;
}

void sim_usb_device::set_access_refused(bool refused) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    access_refused = refused;
}

// Queued input is dropped, but the device stays open; later transfers throw at check_connected,
// and open throws unless the device is already open.
void sim_usb_device::disconnect() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    connected = false;
    in_queue.clear();
}

std::uint64_t sim_usb_device::transfer_count() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return transfers;
}

void sim_usb_device::arm_fault(sim_usb_fault fault, std::uint64_t nth_transfer) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (nth_transfer == 0)
        throw std::invalid_argument("faults are armed for the next transfer or a later one");
    // The stored number is absolute, counted from the transfers so far, which is what take_fault
    // compares against.
    faults.push_back({transfers + nth_transfer, fault});
}

// hold_mutex is taken before transfer_count takes the lock, in the same order as wait_while_held.
// Example: with 3 transfers so far, hold_after(2) sets 5; once transfers 4 and 5 have run, the
// next host call waits. Submitted transfers count only once they run.
void sim_usb_device::hold_after(std::uint64_t nth_transfer) {
    if (nth_transfer == 0)
        throw std::invalid_argument("the host is held after the next transfer or a later one");
    std::lock_guard<std::mutex> held(hold_mutex);
    hold_from = transfer_count() + nth_transfer;
    hold_armed = true;
}

// Clearing the flag both frees a waiting caller and stops later calls from being held; the notify
// follows the unlock.
void sim_usb_device::release_hold() {
    {
        std::lock_guard<std::mutex> held(hold_mutex);
        hold_armed = false;
    }
    hold_released.notify_all();
}

bool sim_usb_device::is_holding() const {
    std::lock_guard<std::mutex> held(hold_mutex);
    return host_held;
}

// The device lock is taken only briefly, inside transfer_count, so a held caller keeps no lock but
// hold_mutex, which the wait itself releases.
void sim_usb_device::wait_while_held() {
    std::unique_lock<std::mutex> held(hold_mutex);
    if (!hold_armed || transfer_count() < hold_from)
        return;
    host_held = true;
    hold_released.wait(held, [this] { return !hold_armed; });
    host_held = false;
}

void sim_usb_device::clear_faults() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    faults.clear();
    // Also drops a failure reply that hit a write whose command has not been answered yet.
    failure_reply_pending = false;
}

std::size_t sim_usb_device::pending_in_bytes() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    std::size_t total = 0;
    for (const auto& p : in_queue)
        total += p.size();
    return total;
}

void sim_usb_device::queue_in(const unsigned char* packet, unsigned int size) {
    // Takes no lock itself; handlers call it with the lock already held. The bytes are copied into
    // the queue.
    in_queue.emplace_back(packet, packet + size);
}

// One-shot: the flag is cleared as it is read, so only one command gets the failure reply.
bool sim_usb_device::take_failure_reply() {
    const bool pending = failure_reply_pending;
    failure_reply_pending = false;
    return pending;
}

void sim_usb_device::queue_failure_reply() {
    // The buffer is zeroed before the builder runs, so bytes it does not set go out as zero, and
    // the reply is always a full packet.
    unsigned char packet[PACKET_BYTES] = {};
    build_failure_reply(packet);
    queue_in(packet, PACKET_BYTES);
}
