#include "devices/ngp_tandro_device.h"

#include "cartridges/ngp_cartridge.h"
#include "devices/ngp_tandro_messages.h"
#include "tasks/task_controller.h"
#include "usb/usb_device.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr unsigned int DEFAULT_TIMEOUT_MS = 2000;
constexpr unsigned int CONFIGURATION = 1;
constexpr unsigned int INTERFACE = 0;
constexpr unsigned int INPUT_ENDPOINT = 0x81;
constexpr unsigned int OUTPUT_ENDPOINT = 0x02;
constexpr unsigned int PACKET = ngpmsg::PACKET_SIZE;
// A bulk command moves at most 255 packets of 64 bytes.
constexpr unsigned int MAX_PACKETS = 255;

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

bool cancelled(task_controller* controller) {
    return controller && controller->is_task_cancelled();
}

void update(task_controller* controller, unsigned int n) {
    if (controller)
        controller->on_task_update(TASK_RUNNING, static_cast<int>(n));
}

unsigned int finish(task_controller* controller, unsigned int done, unsigned int total) {
    if (controller)
        controller->on_task_end(done < total && controller->is_task_cancelled() ? TASK_CANCELLED
                                                                                : TASK_COMPLETED,
                                static_cast<int>(done));
    return done;
}

} // namespace

ngp_tandro_device::ngp_tandro_device(usb::usb_device* device)
    : usb(device), initialised(false), opened(false), version_fetched(false), major_version(0),
      minor_version(0) {}

// The USB device becomes ours once init() has accepted it; a device that was
// refused stays with the caller, who still holds it (see build_tandro_device).
ngp_tandro_device::~ngp_tandro_device() {
    if (opened) {
        try {
            close();
        } catch (...) {
        }
    }
    if (initialised)
        delete usb;
}

void ngp_tandro_device::init() {
    if (initialised)
        return;
    usb->init();
    const usb::usb_device::device_description& description = usb->get_device_description();
    if (description.vendor_id != VENDOR_ID ||
        (description.product_id != PRODUCT_LINK && description.product_id != PRODUCT_INTEGRATED))
        fail("USB Device not identified as Neo Tandro");
    usb->set_timeout(DEFAULT_TIMEOUT_MS);
    usb->set_configuration(CONFIGURATION);
    usb->set_interface(INTERFACE);
    usb->set_input_endpoint(INPUT_ENDPOINT);
    usb->set_output_endpoint(OUTPUT_ENDPOINT);
    initialised = true;
}

void ngp_tandro_device::check_object_initialised() const {
    if (!initialised)
        fail("ERROR: Object not initialized");
}

void ngp_tandro_device::check_initialised_and_open() const {
    if (!initialised)
        fail("Device not initialized");
    if (!opened)
        fail("Device not opened");
}

bool ngp_tandro_device::is_open() const {
    return opened;
}

unsigned int ngp_tandro_device::timeout() const {
    check_object_initialised();
    return usb->timeout();
}

void ngp_tandro_device::set_timeout(unsigned int milliseconds) {
    check_object_initialised();
    usb->set_timeout(milliseconds);
}

void ngp_tandro_device::open() {
    check_object_initialised();
    if (opened)
        return;
    usb->open();
    opened = true;
}

void ngp_tandro_device::close() {
    check_object_initialised();
    if (!opened)
        return;
    opened = false;
    usb->close();
}

system_type ngp_tandro_device::system() const {
    return SYSTEM_NEO_GEO_POCKET;
}
bool ngp_tandro_device::supports_read_bytes() const {
    return true;
}
bool ngp_tandro_device::supports_program_bytes() const {
    return true;
}

// The description is only known once the USB device has been initialised.
bool ngp_tandro_device::is_integrated_with_cartridge() const {
    return initialised && usb->get_device_description().product_id == PRODUCT_INTEGRATED;
}

bool ngp_tandro_device::test_for_cartridge() {
    if (!initialised)
        fail("Device not initialized");
    if (is_integrated_with_cartridge())
        return true;
    return ngp_cartridge::test_for_cartridge(this);
}

cartridge* ngp_tandro_device::build_cartridge() {
    std::unique_ptr<ngp_cartridge> built(new ngp_cartridge(this));
    built->init();
    return built.release();
}

void ngp_tandro_device::send(const unsigned char* packet) {
    if (usb->write(packet, PACKET) != PACKET)
        fail("Unexpected number of bytes sent to USB device");
}

bool ngp_tandro_device::receive(unsigned char* packet) {
    return usb->read(packet, PACKET) == PACKET;
}

std::string ngp_tandro_device::firmware_version() {
    if (!initialised || !opened)
        fail("ERROR");
    if (!version_fetched)
        fetch_firmware_version();
    return std::to_string(major_version) + "." + std::to_string(minor_version);
}

void ngp_tandro_device::fetch_firmware_version() {
    if (!initialised || !opened)
        fail("ERROR");
    unsigned char packet[PACKET] = {};
    ngpmsg::build_getversion_command(packet);
    send(packet);
    if (!receive(packet))
        fail("Unexpected number of bytes received");
    unsigned char major = 0;
    unsigned char minor = 0;
    ngpmsg::get_getversion_reply(packet, &major, &minor);
    major_version = major;
    minor_version = minor;
    version_fetched = true;
}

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
    if (controller)
        controller->on_task_start(static_cast<int>(num_bytes));
    unsigned int done = 0;
    while (num_bytes - done >= PACKET) {
        if (cancelled(controller))
            return finish(controller, done, num_bytes);
        const unsigned int n = std::min((num_bytes - done) / PACKET, MAX_PACKETS);
        ngpmsg::build_read64xN_command(packet, address + done, chip_byte,
                                       static_cast<unsigned char>(n));
        send(packet);
        // The N data packets in one bulk transfer call: the same packets on
        // the wire, without a frame of latency for each.
        if (usb->read(buffer + done, n * PACKET) != n * PACKET)
            fail("Unexpected number of bytes received from USB device");
        for (unsigned int i = 0; i < n; ++i) {
            done += PACKET;
            update(controller, PACKET);
        }
    }
    // The last few bytes one by one.
    while (done < num_bytes) {
        if (cancelled(controller))
            return finish(controller, done, num_bytes);
        ngpmsg::build_read_command(packet, address + done, chip_byte);
        send(packet);
        unsigned int echoed = 0;
        unsigned char data = 0;
        if (!receive(packet) || !ngpmsg::get_read_reply(packet, &echoed, &data))
            fail("ERROR");
        buffer[done] = data;
        done += 1;
        update(controller, 1);
    }
    return finish(controller, done, num_bytes);
}

unsigned int ngp_tandro_device::program_bytes(unsigned int chip, unsigned int address,
                                              const unsigned char* data, unsigned int num_bytes,
                                              bool bypass_mode, task_controller* controller) {
    if (!initialised || !opened)
        fail("ERROR");
    unsigned char packet[PACKET] = {};
    const auto chip_byte = static_cast<unsigned char>(chip);
    const unsigned char bypass = bypass_mode ? 1 : 0;
    std::vector<unsigned char> bulk_data;
    if (num_bytes >= PACKET)
        bulk_data.resize(std::min(num_bytes / PACKET, MAX_PACKETS) * PACKET);
    if (controller)
        controller->on_task_start(static_cast<int>(num_bytes));
    unsigned int done = 0;

    // Runs of whole packets in bulk commands of up to 255 packets.
    while (num_bytes - done >= PACKET) {
        if (cancelled(controller))
            return finish(controller, done, num_bytes);
        const unsigned int n = std::min((num_bytes - done) / PACKET, MAX_PACKETS);
        ngpmsg::build_flash_write64xN_command(packet, address + done, chip_byte,
                                              static_cast<unsigned char>(n), bypass);
        send(packet);
        // The data packets go out in one bulk transfer call; the programmer
        // takes them one by one as it programs.
        unsigned char* const run = bulk_data.data();
        for (unsigned int i = 0; i < n; ++i)
            ngpmsg::build_flash_write64xN_data_packet(run + i * PACKET, data + done + i * PACKET);
        if (usb->write(run, n * PACKET) != n * PACKET)
            fail("Unexpected number of bytes sent to USB device");
        for (unsigned int i = 0; i < n; ++i)
            update(controller, PACKET);
        done += n * PACKET;
        unsigned char code = 0;
        unsigned char count = 0;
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
            return finish(controller, done, num_bytes);
        ngpmsg::build_flash_write_32_command(packet, address + done, data + done, chip_byte,
                                             bypass);
        send(packet);
        unsigned char code = 0;
        if (receive(packet))
            ngpmsg::get_result_reply(packet, &code);
        if (code != ngpmsg::MSG_REPLY_SUCCESS)
            fail("Error occured while attempting to program bytes");
        done += ngpmsg::PROGRAM_MAX_BYTES;
        update(controller, ngpmsg::PROGRAM_MAX_BYTES);
    }

    if (done < num_bytes) {
        if (cancelled(controller))
            return finish(controller, done, num_bytes);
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
        update(controller, n);
        done = num_bytes;
    }
    return finish(controller, done, num_bytes);
}
