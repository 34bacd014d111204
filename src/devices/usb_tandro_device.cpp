/*
 * Implements the USB side that the programmer models share: init() checks and sets up the device,
 * followed by opening and closing, packet exchanges, the firmware version and two bulk loops. The
 * required order is init(), then open(), then exchanges. read_bulk_runs() and program_bulk_runs()
 * each keep two runs of transfers and submit the next run before waiting on the current one. The
 * read loop can also start the first command of a read announced through expect_read(), and a
 * later call that matches it takes it over.
 */
#include "devices/usb_tandro_device.h"

#include "tasks/task_controller.h"
#include "usb/usb_device.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr unsigned int CONFIGURATION = 1;
constexpr unsigned int INTERFACE = 0;
constexpr unsigned int INPUT_ENDPOINT = 0x81;
constexpr unsigned int OUTPUT_ENDPOINT = 0x02;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

} // namespace

// data is the early read's own buffer, because the caller's buffer is unknown until the later
// call; packets must match that call's count for a takeover.
struct usb_tandro_device::early_read {
    unsigned int chip = 0;
    unsigned int address = 0;
    unsigned int packets = 0;
    unsigned char command[PACKET_SIZE] = {};
    std::vector<unsigned char> data;
    std::unique_ptr<usb::pending_transfer> out;
    std::unique_ptr<usb::pending_transfer> in;
};

usb_tandro_device::usb_tandro_device(usb::usb_device* usb_device, const usb_tandro_model& m)
    : device(usb_device), model(m), initialised(false), opened(false), version_fetched(false),
      major_version(0), minor_version(0) {}

// Calls off the read started ahead before closing, and swallows errors from close() so that
// destruction cannot throw. The USB device is deleted only once init() has accepted it.
usb_tandro_device::~usb_tandro_device() {
    call_off_early_read();
    if (opened) {
        try {
            close();
        } catch (...) {
        }
    }
    if (initialised)
        delete device;
}

// Repeated calls do nothing. On an id mismatch it throws model.not_identified with initialised
// still false, so the destructor leaves the device alone. For example, a model with
// num_product_ids 1 checks only product_ids[0].
void usb_tandro_device::init() {
    if (initialised)
        return;
    device->init();
    const usb::usb_device::device_description& description = device->get_device_description();
    bool known = false;
    for (unsigned int i = 0; i < model.num_product_ids; ++i)
        known = known || description.product_id == model.product_ids[i];
    if (description.vendor_id != model.vendor_id || !known)
        fail(model.not_identified);
    device->set_timeout(DEFAULT_TIMEOUT_MS);
    device->set_configuration(CONFIGURATION);
    device->set_interface(INTERFACE);
    device->set_input_endpoint(INPUT_ENDPOINT);
    device->set_output_endpoint(OUTPUT_ENDPOINT);
    initialised = true;
}

void usb_tandro_device::check_object_initialised() const {
    if (!initialised)
        fail("ERROR: Object not initialized");
}

void usb_tandro_device::check_initialised_and_open() const {
    if (!initialised)
        fail("Device not initialized");
    if (!opened)
        fail("Device not opened");
}

// A model that gives version_not_ready reports either missing step with that one text; any other
// model gets the two texts of check_initialised_and_open().
void usb_tandro_device::check_ready_for_version() const {
    if (!model.version_not_ready)
        check_initialised_and_open();
    else if (!initialised || !opened)
        fail(model.version_not_ready);
}

bool usb_tandro_device::supports_read_bytes() const {
    return true;
}

bool usb_tandro_device::supports_program_bytes() const {
    return true;
}

bool usb_tandro_device::is_open() const {
    return opened;
}

unsigned int usb_tandro_device::timeout() const {
    check_object_initialised();
    return device->timeout();
}

void usb_tandro_device::set_timeout(unsigned int milliseconds) {
    check_object_initialised();
    device->set_timeout(milliseconds);
}

void usb_tandro_device::open() {
    check_object_initialised();
    if (opened)
        return;
    device->open();
    opened = true;
}

// opened is cleared before device->close(), so a close that throws still leaves the object closed
// and the destructor does not try again.
void usb_tandro_device::close() {
    check_object_initialised();
    if (!opened)
        return;
    call_off_early_read();
    opened = false;
    device->close();
}

// A packet that does not go out whole is a failed exchange: the programmer
// would wait for the rest, or act on half a command.
void usb_tandro_device::send_run(const unsigned char* data, unsigned int size) {
    // Every send and receive calls this first, so a read started ahead survives only when
    // read_bulk_runs() is the next exchange.
    call_off_early_read();
    if (device->write(data, size) != size)
        fail(model.short_send);
}

void usb_tandro_device::send_program_run(const unsigned char* data, unsigned int packets,
                                         task_controller* controller) {
    // Progress comes only after the whole transfer: for example, packets 3 gives three updates of
    // 64 bytes each.
    send_run(data, packets * PACKET_SIZE);
    for (unsigned int i = 0; i < packets; ++i)
        report_progress(controller, PACKET_SIZE);
}

bool usb_tandro_device::receive(unsigned char* packet) {
    call_off_early_read();
    return device->read(packet, PACKET_SIZE) == PACKET_SIZE;
}

void usb_tandro_device::receive_whole(unsigned char* packet) {
    if (!receive(packet))
        fail("Unexpected number of bytes received");
}

void usb_tandro_device::receive_run(unsigned char* data, unsigned int size) {
    call_off_early_read();
    if (device->read(data, size) != size)
        fail(model.short_bulk_receive);
}

void usb_tandro_device::expect_read(unsigned int chip, unsigned int address,
                                    unsigned int num_bytes) {
    // Only records the hint; the read itself starts inside the next read_bulk_runs(), behind that
    // read's last command.
    expected = {true, chip, address, num_bytes};
}

usb_tandro_device::bulk_read_command usb_tandro_device::bulk_read_command_for(unsigned int) const {
    return {};
}

void usb_tandro_device::call_off_early_read() noexcept {
    // Whatever was expected no longer follows directly.
    expected = expectation();
    // start_early() always creates both transfers together, so both are discarded here.
    if (!early)
        return;
    early->out->discard();
    early->in->discard();
    early.reset();
}

unsigned int usb_tandro_device::read_bulk_runs(unsigned int chip, unsigned int address,
                                               unsigned char* buffer, unsigned int num_bytes,
                                               task_controller* controller, unsigned char* packet,
                                               const bulk_read_command& command) {
    // A command in flight and the read of its data packets, into buffer or,
    // for a command started ahead, into that one's own buffer.
    struct run {
        unsigned int pos = 0;
        unsigned int packets = 0;
        unsigned char command[PACKET_SIZE] = {};
        unsigned char* into = nullptr;
        std::unique_ptr<usb::pending_transfer> out;
        std::unique_ptr<usb::pending_transfer> in;
    };
    // Read once, so every transfer of this call, including one started ahead, uses the same
    // timeout.
    const unsigned int timeout = device->timeout();
    // Counts the whole packets left, capped per command. For example, 20000 bytes gives 312,
    // capped to 255; 130 bytes gives 2, and the last 2 bytes are not read here.
    const auto packets_at = [](unsigned int left) {
        return std::min(left / PACKET_SIZE, MAX_BULK_PACKETS);
    };
    // The expectation is for the read after this one only.
    const expectation after = expected;
    expected = expectation();
    // With less than one packet, or when already cancelled, 0 is returned, yet the expectation is
    // still used up and any read started ahead is dropped.
    const bool go = num_bytes >= PACKET_SIZE && !cancelled(controller);
    // Where this read was expected, its first command may be on its way.
    std::unique_ptr<early_read> taken;
    // Taken over only when chip, address and packet count all match. Anything else is discarded by
    // the call below, which finds early empty once it has been taken.
    if (go && early && early->chip == chip && early->address == address &&
        early->packets == packets_at(num_bytes))
        taken = std::move(early);
    call_off_early_read();

    // Both command buffers start as the caller's cleared one, and every
    // command writes the same fields: each goes out as if built in packet.
    run runs[2];
    std::memcpy(runs[0].command, packet, PACKET_SIZE);
    std::memcpy(runs[1].command, packet, PACKET_SIZE);
    // The first command of the read expected next, built as that read's own
    // cleared packet would have it, follows the last command of this one
    // (while the data before that are still on the bus).
    const bulk_read_command next =
        after.set && num_bytes % PACKET_SIZE == 0 && after.num_bytes >= PACKET_SIZE
            ? bulk_read_command_for(after.chip)
            : bulk_read_command();
    // Acts only for the run whose data end at num_bytes, which is the last run. next is empty
    // unless this read is whole packets and the expected read has at least one packet.
    const auto start_early = [&](const run& r) {
        if (!next || r.pos + r.packets * PACKET_SIZE != num_bytes)
            return;
        auto e = std::make_unique<early_read>();
        e->chip = after.chip;
        e->address = after.address;
        e->packets = packets_at(after.num_bytes);
        e->data.resize(e->packets * PACKET_SIZE);
        next(e->command, after.address, e->packets);
        e->out = device->submit_write(e->command, PACKET_SIZE, timeout);
        e->in = device->submit_read(e->data.data(), e->packets * PACKET_SIZE, timeout);
        early = std::move(e);
    };
    // Builds the run's command over its copy of the caller's packet and submits the command write
    // and a data read straight into buffer.
    const auto submit = [&](run& r, unsigned int pos) {
        r.pos = pos;
        r.packets = packets_at(num_bytes - pos);
        r.into = buffer + pos;
        command(r.command, address + pos, r.packets);
        r.out = device->submit_write(r.command, PACKET_SIZE, timeout);
        r.in = device->submit_read(r.into, r.packets * PACKET_SIZE, timeout);
        start_early(r);
    };

    unsigned int done = 0;
    if (!go)
        return done;
    unsigned int current = 0;
    // A taken-over run keeps pos 0, but its data land in the early read's buffer and are copied
    // into buffer once they have arrived.
    if (taken) {
        run& r = runs[0];
        r.packets = taken->packets;
        r.into = taken->data.data();
        std::memcpy(r.command, taken->command, PACKET_SIZE);
        r.out = std::move(taken->out);
        r.in = std::move(taken->in);
        start_early(r);
    } else {
        submit(runs[current], 0);
    }
    try {
        for (;;) {
            run& now = runs[current];
            if (now.out->wait() != PACKET_SIZE)
                fail(model.short_send);
            // For example, with num_bytes 40000 the runs end at 16320, 32640 and 40000 (255, 255
            // and 115 packets). With 40010 the last run still ends at 40000 and more turns false,
            // because 10 bytes are less than a packet.
            const unsigned int end = now.pos + now.packets * PACKET_SIZE;
            // The next command goes out behind this one's data.
            const bool more = num_bytes - end >= PACKET_SIZE && !cancelled(controller);
            if (more)
                submit(runs[1 - current], end);
            if (now.in->wait() != now.packets * PACKET_SIZE)
                fail(model.short_bulk_receive);
            now.out.reset();
            now.in.reset();
            if (now.into != buffer + now.pos)
                std::memcpy(buffer + now.pos, now.into, now.packets * PACKET_SIZE);
            std::memcpy(packet, now.command, PACKET_SIZE);
            for (unsigned int i = 0; i < now.packets; ++i) {
                done += PACKET_SIZE;
                report_progress(controller, PACKET_SIZE);
            }
            if (!more)
                return done;
            current = 1 - current;
            if (cancelled(controller)) {
                // Asked to stop while the next run was on its way: it is not
                // counted, and not waited for where it has not started.
                runs[current].out->discard();
                runs[current].in->discard();
                call_off_early_read();
                return done;
            }
        }
    } catch (...) {
        // Any failure also drops the read started ahead, so no later call can take over a read
        // from an aborted sequence.
        call_off_early_read();
        throw;
    }
}

unsigned int usb_tandro_device::program_bulk_runs(unsigned int address, const unsigned char* data,
                                                  unsigned int num_bytes,
                                                  task_controller* controller,
                                                  unsigned char* packet,
                                                  const bulk_program_command& command,
                                                  const bulk_program_answer& check) {
    // A command in flight: the command, its data and the programmer's answer.
    struct run {
        unsigned int pos = 0;
        unsigned int packets = 0;
        unsigned char command[PACKET_SIZE] = {};
        unsigned char answer[PACKET_SIZE] = {};
        std::unique_ptr<usb::pending_transfer> out;
        std::unique_ptr<usb::pending_transfer> data;
        std::unique_ptr<usb::pending_transfer> in;

        // Discards and releases whichever transfers were submitted; it is used only for a run sent
        // ahead when the current run fails.
        void discard() noexcept {
            for (auto* t : {&out, &data, &in}) {
                if (*t)
                    (*t)->discard();
                t->reset();
            }
        }
    };
    // Programming is other traffic, so a read started ahead is dropped before anything is
    // submitted.
    call_off_early_read();
    const unsigned int timeout = device->timeout();
    run runs[2];
    // `over` is what the packet buffer holds when the command is built in it.
    const auto submit = [&](run& r, unsigned int pos, const unsigned char* over) {
        r.pos = pos;
        r.packets = std::min((num_bytes - pos) / PACKET_SIZE, MAX_BULK_PACKETS);
        std::memcpy(r.command, over, PACKET_SIZE);
        // The command writes its own fields over the copied bytes; every other byte keeps what
        // over held.
        command(r.command, address + pos, r.packets);
        r.out = device->submit_write(r.command, PACKET_SIZE, timeout);
        r.data = device->submit_write(data + pos, r.packets * PACKET_SIZE, timeout);
        r.in = device->submit_read(r.answer, PACKET_SIZE, timeout);
    };

    unsigned int done = 0;
    // With less than one packet, or when already cancelled, nothing is sent; bytes past the last
    // whole packet are never programmed here.
    if (num_bytes < PACKET_SIZE || cancelled(controller))
        return done;
    unsigned int current = 0;
    submit(runs[current], 0, packet);
    // Whether the next command can be built ahead: an answer has come, and
    // each answer so far left the buffer as the one before it did.
    bool answered = false;
    bool answers_alike = true;
    for (;;) {
        run& now = runs[current];
        run& next = runs[1 - current];
        const unsigned int end = now.pos + now.packets * PACKET_SIZE;
        // Unlike the read loop, more ignores cancellation, so a run already sent ahead is always
        // finished and counted.
        const bool more = num_bytes - end >= PACKET_SIZE;
        bool ahead = false;
        try {
            // For example, 19200 bytes (300 packets) gives a run of 255 and then a run of 45. The
            // second run is submitted only after the first answer, so sending ahead begins only
            // with a third run.
            if (more && answered && answers_alike && !cancelled(controller)) {
                // packet holds the answer before this one, which this one's
                // is expected to repeat.
                submit(next, end, packet);
                ahead = true;
            }
            // Progress is reported once command and data are out but before the answer is checked,
            // so packets of a rejected answer are still counted.
            if (now.out->wait() != PACKET_SIZE || now.data->wait() != now.packets * PACKET_SIZE)
                fail(model.short_send);
            for (unsigned int i = 0; i < now.packets; ++i) {
                done += PACKET_SIZE;
                report_progress(controller, PACKET_SIZE);
            }
            if (now.in->wait() != PACKET_SIZE)
                fail("Unexpected number of bytes received");
            check(now.answer, now.packets);
        } catch (...) {
            if (ahead)
                next.discard();
            throw;
        }
        now.out.reset();
        now.data.reset();
        now.in.reset();
        std::memcpy(packet, now.answer, PACKET_SIZE);
        answered = true;
        if (ahead) {
            // What the command sent ahead would have been, built over this answer.
            unsigned char expected[PACKET_SIZE];
            std::memcpy(expected, packet, PACKET_SIZE);
            command(expected, address + next.pos, next.packets);
            // A mismatch stops sending ahead for the rest of this call; the command already sent
            // ahead stays as it was sent.
            answers_alike = std::memcmp(expected, next.command, PACKET_SIZE) == 0;
        }
        if (!more)
            return done;
        if (!ahead) {
            // Cancellation is checked only when no run is in flight. A run sent ahead is finished
            // on the next pass, and the loop then stops here because sending ahead also requires
            // that the controller is not cancelled.
            if (cancelled(controller))
                return done;
            submit(next, end, packet);
        }
        current = 1 - current;
    }
}

std::string usb_tandro_device::firmware_version() {
    check_ready_for_version();
    // Fetched once and cached; later calls still check for initialised and open first.
    if (!version_fetched)
        fetch_firmware_version();
    return std::to_string(major_version) + "." + std::to_string(minor_version);
}

void usb_tandro_device::fetch_firmware_version() {
    check_ready_for_version();
    // Cleared before the model fills in its command, so any byte the model leaves alone goes out
    // as zero.
    unsigned char packet[PACKET_SIZE] = {};
    model.build_getversion_command(packet);
    send(packet);
    // A short reply throws and leaves version_fetched false, so the next call asks again.
    receive_whole(packet);
    unsigned char major = 0;
    unsigned char minor = 0;
    model.get_getversion_reply(packet, &major, &minor);
    major_version = major;
    minor_version = minor;
    version_fetched = true;
}

bool usb_tandro_device::cancelled(task_controller* controller) {
    return controller && controller->is_task_cancelled();
}

void usb_tandro_device::report_start(task_controller* controller, unsigned int num_bytes) {
    if (controller)
        controller->on_task_start(static_cast<int>(num_bytes));
}

void usb_tandro_device::report_progress(task_controller* controller, unsigned int n) {
    if (controller)
        controller->on_task_update(TASK_RUNNING, static_cast<int>(n));
}

unsigned int usb_tandro_device::report_end(task_controller* controller, unsigned int done,
                                           unsigned int num_bytes) {
    // For example, done 128 of 130 ends as completed. Done 16320 of 40000 ends as cancelled only
    // while the controller still reports cancellation; otherwise it ends as completed.
    if (controller)
        controller->on_task_end(
            done < num_bytes && controller->is_task_cancelled() ? TASK_CANCELLED : TASK_COMPLETED,
            static_cast<int>(done));
    return done;
}
