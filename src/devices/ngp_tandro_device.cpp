/*
 * Runs the Neo Geo Pocket programmers' side of the shared USB programmer code. Every exchange
 * builds one 64-byte packet with the ngpmsg builders, sends it, reads one reply packet into the
 * same buffer and checks it with the ngpmsg parsers, throwing std::runtime_error on any mismatch.
 * read_bytes and program_bytes split a range into bulk runs of 64-byte packets and finish the
 * remainder in smaller commands, reporting start, progress and end to an optional task controller
 * and stopping early when it is cancelled. Cartridge probing and building go to the cartridge kind
 * for this system.
 */
#include "devices/ngp_tandro_device.h"

#include "devices/cartridge_kinds.h"
#include "devices/ngp_tandro_messages.h"
#include "tasks/task_controller.h"
#include "usb/usb_device.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr unsigned int PACKET = ngpmsg::PACKET_SIZE;
// A bulk command moves at most 255 packets of 64 bytes.
constexpr unsigned int MAX_PACKETS = 255;

// Describes the programmer to the shared base: the vendor id, the link and integrated product ids,
// the error texts it raises, and the get-version builder and parser it uses to check the device it
// was given.
const usb_tandro_model MODEL = {
    ngp_tandro_device::VENDOR_ID,
    {ngp_tandro_device::PRODUCT_LINK, ngp_tandro_device::PRODUCT_INTEGRATED},
    2,
    "USB Device not identified as Neo Tandro",
    "Unexpected number of bytes sent to USB device",
    "Unexpected number of bytes received from USB device",
    "ERROR",
    ngpmsg::build_getversion_command,
    ngpmsg::get_getversion_reply,
};

// Marked noreturn so that callers can end a branch with it and need no return value after it.
[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

} // namespace

ngp_tandro_device::ngp_tandro_device(usb::usb_device* device) : usb_tandro_device(device, MODEL) {}

system_type ngp_tandro_device::system() const {
    return SYSTEM_NEO_GEO_POCKET;
}

// The description is only known once the USB device has been initialised.
bool ngp_tandro_device::is_integrated_with_cartridge() const {
    return is_initialised() && usb().get_device_description().product_id == PRODUCT_INTEGRATED;
}

// The integrated product carries its own flash cartridge, so it reports one without probing the
// bus; only the link programmer asks the cartridge kind to test its slot.
bool ngp_tandro_device::test_for_cartridge() {
    if (!is_initialised())
        fail("Device not initialized");
    if (is_integrated_with_cartridge())
        return true;
    return cartridge_kind_of(SYSTEM_NEO_GEO_POCKET).test_for_cartridge(this);
}

cartridge* ngp_tandro_device::build_cartridge() {
    return cartridge_kind_of(SYSTEM_NEO_GEO_POCKET).build(this);
}

// One read command yields one data byte; the address echoed in the reply is parsed but not
// compared, and the returned word is just that byte widened to unsigned int.
unsigned int ngp_tandro_device::read_word(unsigned int chip, unsigned int address) {
    check_initialised_and_open();
    unsigned char packet[PACKET] = {};
    ngpmsg::build_read_command(packet, address, static_cast<unsigned char>(chip));
    send(packet);
    unsigned int echoed = 0;
    unsigned char data = 0;
    if (!receive(packet) || !ngpmsg::get_read_reply(packet, &echoed, &data))
        fail("Error occured when reading word from device");
    return data;
}

void ngp_tandro_device::write_word(unsigned int chip, unsigned int address, unsigned int data) {
    check_initialised_and_open();
    unsigned char packet[PACKET] = {};
    ngpmsg::build_write_command(packet, address, static_cast<unsigned char>(data),
                                static_cast<unsigned char>(chip));
    send(packet);
    unsigned char code = 0;
    // If no reply arrives, code keeps its starting 0, which is not MSG_REPLY_SUCCESS (0x11), so a
    // lost reply fails just like an explicit failure reply.
    if (receive(packet))
        ngpmsg::get_result_reply(packet, &code);
    if (code != ngpmsg::MSG_REPLY_SUCCESS)
        fail("Error occured while attempting to write word to device");
}

unsigned int ngp_tandro_device::read_bytes(unsigned int chip, unsigned int address,
                                           unsigned char* buffer, unsigned int num_bytes,
                                           task_controller* controller) {
    check_initialised_and_open();
    unsigned char packet[PACKET] = {};
    const auto chip_byte = static_cast<unsigned char>(chip);
    report_start(controller, num_bytes);
    // Runs of whole packets, each asked for by a bulk read command.
    unsigned int done = read_bulk_runs(chip, address, buffer, num_bytes, controller, packet,
                                       bulk_read_command_for(chip));
    // The last few bytes one by one.
    while (done < num_bytes) {
        // On cancel, returns early with the bytes read so far, leaving the rest of the buffer
        // untouched.
        if (cancelled(controller))
            return report_end(controller, done, num_bytes);
        // Each remaining byte gets its own read command at address plus its offset, costing one
        // round trip per byte.
        ngpmsg::build_read_command(packet, address + done, chip_byte);
        send(packet);
        unsigned int echoed = 0;
        unsigned char data = 0;
        if (!receive(packet) || !ngpmsg::get_read_reply(packet, &echoed, &data))
            fail("ERROR");
        buffer[done] = data;
        done += 1;
        report_progress(controller, 1);
    }
    return report_end(controller, done, num_bytes);
}

usb_tandro_device::bulk_read_command
ngp_tandro_device::bulk_read_command_for(unsigned int chip) const {
    const auto chip_byte = static_cast<unsigned char>(chip);
    // The chip is captured by value as a byte, so the command builder outlives this call; n is
    // narrowed to a byte for the packet count field.
    return [chip_byte](unsigned char* command, unsigned int at, unsigned int n) {
        ngpmsg::build_read64xN_command(command, at, chip_byte, static_cast<unsigned char>(n));
    };
}

unsigned int ngp_tandro_device::program_bytes(unsigned int chip, unsigned int address,
                                              const unsigned char* data, unsigned int num_bytes,
                                              bool bypass_mode, task_controller* controller) {
    if (!is_initialised() || !is_open())
        fail("ERROR");
    unsigned char packet[PACKET] = {};
    const auto chip_byte = static_cast<unsigned char>(chip);
    const unsigned char bypass = bypass_mode ? 1 : 0;
    std::vector<unsigned char> bulk_data;
    // Sized for the largest run, which is the first one, since later runs are never larger; every
    // run can reuse this buffer. Under 64 bytes it stays empty and the bulk loop never runs.
    if (num_bytes >= PACKET)
        bulk_data.resize(std::min(num_bytes / PACKET, MAX_PACKETS) * PACKET);
    report_start(controller, num_bytes);
    unsigned int done = 0;

    // Runs of whole packets in bulk commands of up to 255 packets.
    while (num_bytes - done >= PACKET) {
        if (cancelled(controller))
            return report_end(controller, done, num_bytes);
        // For 20000 bytes: 312 whole packets remain, so the first run takes 255 (16320 bytes);
        // then 57 packets (3648 bytes) bring done to 19968; the last 32 bytes go to the program-32
        // loop and no program-N piece is left.
        const unsigned int n = std::min((num_bytes - done) / PACKET, MAX_PACKETS);
        ngpmsg::build_flash_write64xN_command(packet, address + done, chip_byte,
                                              static_cast<unsigned char>(n), bypass);
        send(packet);
        // The programmer takes the data packets one by one as it programs.
        unsigned char* const run = bulk_data.data();
        for (unsigned int i = 0; i < n; ++i)
            ngpmsg::build_flash_write64xN_data_packet(run + i * PACKET, data + done + i * PACKET);
        send_program_run(run, n, controller);
        done += n * PACKET;
        unsigned char code = 0;
        unsigned char count = 0;
        // The reply is read only after all data packets of the run have gone out, and must report
        // exactly the packet count asked for, or the run is treated as failed.
        if (!receive(packet))
            fail("Unexpected reply from device");
        ngpmsg::get_flash_write64xN_reply(packet, &code, &count);
        if (code != ngpmsg::MSG_FLASH_WRITE64XN_REPLY)
            fail("Unexpected reply from device");
        if (count != n)
            fail("Unexpected number of packets processed");
    }

    // At most one piece of 32 bytes is left after the bulk commands.
    while (num_bytes - done >= ngpmsg::PROGRAM_MAX_BYTES) {
        if (cancelled(controller))
            return report_end(controller, done, num_bytes);
        // The loop condition guarantees 32 readable bytes at data + done, which program-32 always
        // copies in full.
        ngpmsg::build_flash_write_32_command(packet, address + done, data + done, chip_byte,
                                             bypass);
        send(packet);
        unsigned char code = 0;
        if (receive(packet))
            ngpmsg::get_result_reply(packet, &code);
        if (code != ngpmsg::MSG_REPLY_SUCCESS)
            fail("Error occured while attempting to program bytes");
        done += ngpmsg::PROGRAM_MAX_BYTES;
        report_progress(controller, ngpmsg::PROGRAM_MAX_BYTES);
    }

    if (done < num_bytes) {
        if (cancelled(controller))
            return report_end(controller, done, num_bytes);
        // Both loops above leave fewer than 32 bytes, so n is 1 to 31, inside the 1 to 32 range
        // the program-N builder accepts.
        const unsigned int n = num_bytes - done;
        ngpmsg::build_flash_write_N_command(packet, address + done, data + done, chip_byte,
                                            static_cast<unsigned char>(n), bypass);
        send(packet);
        unsigned char code = 0;
        if (receive(packet))
            ngpmsg::get_result_reply(packet, &code);
        if (code != ngpmsg::MSG_REPLY_SUCCESS) {
            if (controller)
                controller->on_task_end(TASK_FAILED, static_cast<int>(done));
            fail("Error occured while attempting to program bytes");
        }
        report_progress(controller, n);
        done = num_bytes;
    }
    return report_end(controller, done, num_bytes);
}
