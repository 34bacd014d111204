#include "devices/ws_tandro_device.h"

#include "cartridges/ws_cartridge.h"
#include "devices/ws_tandro_messages.h"
#include "tasks/task_controller.h"
#include "usb/usb_device.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr unsigned int packet_size = wsmsg::PACKET_SIZE;
constexpr unsigned int max_packets_per_command = 255;

bool is_cancelled(task_controller* controller) {
    return controller && controller->is_task_cancelled();
}

void start(task_controller* controller, unsigned int n) {
    if (controller)
        controller->on_task_start(static_cast<int>(n));
}

void update(task_controller* controller, unsigned int n) {
    if (controller)
        controller->on_task_update(TASK_RUNNING, static_cast<int>(n));
}

// The end of a run that stopped at pos of num_bytes.
unsigned int stop(task_controller* controller, unsigned int pos, unsigned int num_bytes) {
    if (controller) {
        const bool cancelled = pos < num_bytes && controller->is_task_cancelled();
        controller->on_task_end(cancelled ? TASK_CANCELLED : TASK_COMPLETED, static_cast<int>(pos));
    }
    return pos;
}

} // namespace

ws_tandro_device::ws_tandro_device(usb::usb_device* device)
    : usb(device), initialised(false), opened(false), firmware_known(false), firmware_major(0),
      firmware_minor(0), slot_count_valid(false), slot_size_valid(false), slot_count(0),
      slot_size(0) {}

ws_tandro_device::~ws_tandro_device() {
    if (opened) {
        try {
            close();
        } catch (...) {
        }
    }
    if (initialised)
        delete usb;
}

void ws_tandro_device::init() {
    if (initialised)
        return;
    usb->init();
    const auto& description = usb->get_device_description();
    if (description.vendor_id != VENDOR_ID || description.product_id != PRODUCT_ID)
        throw std::runtime_error("USB Device not identified as Tandro");
    usb->set_timeout(DEFAULT_TIMEOUT_MS);
    usb->set_configuration(1);
    usb->set_interface(0);
    usb->set_input_endpoint(0x81);
    usb->set_output_endpoint(0x02);
    initialised = true;
}

void ws_tandro_device::check_initialised_for_setup() const {
    if (!initialised)
        throw std::runtime_error("ERROR: Object not initialized");
}

void ws_tandro_device::check_ready() const {
    if (!initialised)
        throw std::runtime_error("Device not initialized");
    if (!opened)
        throw std::runtime_error("Device not opened");
}

bool ws_tandro_device::is_open() const {
    return opened;
}

unsigned int ws_tandro_device::timeout() const {
    check_initialised_for_setup();
    return usb->timeout();
}

void ws_tandro_device::set_timeout(unsigned int milliseconds) {
    check_initialised_for_setup();
    usb->set_timeout(milliseconds);
}

void ws_tandro_device::open() {
    check_initialised_for_setup();
    if (opened)
        return;
    usb->open();
    opened = true;
}

void ws_tandro_device::close() {
    check_initialised_for_setup();
    if (!opened)
        return;
    opened = false;
    usb->close();
}

bool ws_tandro_device::is_integrated_with_cartridge() const {
    return true;
}

bool ws_tandro_device::test_for_cartridge() {
    return true;
}

system_type ws_tandro_device::system() const {
    return SYSTEM_WONDERSWAN;
}
bool ws_tandro_device::supports_read_bytes() const {
    return true;
}
bool ws_tandro_device::supports_program_bytes() const {
    return true;
}
bool ws_tandro_device::supports_read_num_slots() const {
    return true;
}
bool ws_tandro_device::supports_read_slot_size() const {
    return true;
}
bool ws_tandro_device::supports_switch_slot() const {
    return true;
}

// A packet that does not go out whole is a failed exchange: the programmer
// would wait for the rest, or act on half a command.
void ws_tandro_device::send(const unsigned char* packet) {
    if (usb->write(packet, packet_size) != packet_size)
        throw std::runtime_error("Unexpected number of bytes sent");
}

void ws_tandro_device::receive(unsigned char* packet) {
    if (usb->read(packet, packet_size) != packet_size)
        throw std::runtime_error("Unexpected number of bytes received");
}

std::string ws_tandro_device::firmware_version() {
    check_ready();
    if (!firmware_known)
        fetch_firmware_version();
    return std::to_string(firmware_major) + "." + std::to_string(firmware_minor);
}

void ws_tandro_device::fetch_firmware_version() {
    check_ready();
    unsigned char packet[packet_size] = {};
    wsmsg::build_getversion_command(packet);
    send(packet);
    receive(packet);
    unsigned char major = 0;
    unsigned char minor = 0;
    wsmsg::get_getversion_reply(packet, &major, &minor);
    firmware_major = major;
    firmware_minor = minor;
    firmware_known = true;
}

void ws_tandro_device::fetch_slot_info() {
    check_ready();
    unsigned char packet[packet_size] = {};
    wsmsg::build_getcartinfo_command(packet);
    send(packet);
    receive(packet);
    unsigned char count_flag = 0;
    unsigned char size_flag = 0;
    unsigned char count = 0;
    unsigned char exponent = 0;
    wsmsg::get_getcartinfo_reply(packet, &count_flag, &size_flag, &count, &exponent);
    slot_count_valid = count_flag == 1;
    slot_size_valid = size_flag == 1;
    slot_count = count;
    slot_size = 1u << (exponent % 32);
}

unsigned int ws_tandro_device::read_num_slots() {
    fetch_slot_info();
    return slot_count_valid ? slot_count : 0;
}

unsigned int ws_tandro_device::read_slot_size(unsigned int) {
    fetch_slot_info();
    return slot_size_valid ? slot_size : 0;
}

bool ws_tandro_device::switch_slot(unsigned int slot) {
    check_ready();
    unsigned char packet[packet_size] = {};
    wsmsg::build_set_cartslot_command(packet, static_cast<unsigned char>(slot));
    send(packet);
    receive(packet);
    unsigned char code = 0;
    wsmsg::get_result_reply(packet, &code);
    return code == wsmsg::REPLY_SUCCESS;
}

unsigned int ws_tandro_device::read_word(unsigned int chip, unsigned int address) {
    check_ready();
    unsigned char packet[packet_size] = {};
    wsmsg::build_read8_command(packet, address, static_cast<unsigned char>(chip));
    send(packet);
    receive(packet);
    unsigned int reply_address = 0;
    unsigned char data = 0;
    if (!wsmsg::get_read8_reply(packet, &reply_address, &data))
        throw std::runtime_error("Error occured while attempting to read word");
    return data;
}

void ws_tandro_device::write_word(unsigned int chip, unsigned int address, unsigned int data) {
    check_ready();
    unsigned char packet[packet_size] = {};
    wsmsg::build_write8_command(packet, address, static_cast<unsigned char>(data & 0xFF),
                                static_cast<unsigned char>(chip));
    send(packet);
    receive(packet);
    unsigned char code = 0;
    wsmsg::get_result_reply(packet, &code);
    if (code != wsmsg::REPLY_SUCCESS)
        throw std::runtime_error("Error occured while attempting to write word");
}

unsigned int ws_tandro_device::read_bytes(unsigned int chip, unsigned int address,
                                          unsigned char* buffer, unsigned int num_bytes,
                                          task_controller* controller) {
    check_ready();
    unsigned char packet[packet_size] = {};
    start(controller, num_bytes);
    const auto memory = static_cast<unsigned char>(chip);
    unsigned int pos = 0;
    while (num_bytes - pos >= packet_size) {
        if (is_cancelled(controller))
            break;
        const unsigned int n = std::min((num_bytes - pos) / packet_size, max_packets_per_command);
        wsmsg::build_read64xN_command(packet, address + pos, static_cast<unsigned char>(n), memory);
        send(packet);
        // The N data packets come back-to-back: one bulk call takes them all.
        const unsigned int bytes = n * packet_size;
        if (usb->read(buffer + pos, bytes) != bytes)
            throw std::runtime_error("Unexpected number of bytes received");
        pos += bytes;
        update(controller, bytes);
    }
    while (pos < num_bytes) {
        if (is_cancelled(controller))
            return stop(controller, pos, num_bytes);
        wsmsg::build_read8_command(packet, address + pos, memory);
        send(packet);
        receive(packet);
        unsigned int reply_address = 0;
        unsigned char data = 0;
        if (!wsmsg::get_read8_reply(packet, &reply_address, &data))
            throw std::runtime_error("ERROR");
        buffer[pos] = data;
        pos += 1;
        update(controller, 1);
    }
    return stop(controller, pos, num_bytes);
}

unsigned int ws_tandro_device::program_bytes(unsigned int chip, unsigned int address,
                                             const unsigned char* data, unsigned int num_bytes,
                                             bool, task_controller* controller) {
    check_ready();
    if (chip > 1)
        throw std::invalid_argument("Unexpected chip value " + std::to_string(chip));
    const bool sram = chip == 1;
    unsigned char packet[packet_size] = {};
    start(controller, num_bytes);
    unsigned int pos = 0;

    while (num_bytes - pos >= packet_size) {
        if (is_cancelled(controller))
            break;
        const unsigned int n = std::min((num_bytes - pos) / packet_size, max_packets_per_command);
        if (sram)
            wsmsg::build_sram_write64xN_command(packet, address + pos,
                                                static_cast<unsigned char>(n));
        else
            wsmsg::build_flash_write64xN_command(packet, address + pos,
                                                 static_cast<unsigned char>(n));
        send(packet);
        // A data packet is 64 raw bytes, so the N of them go out as one bulk
        // call straight from the caller's data.
        const unsigned int bytes = n * packet_size;
        if (usb->write(data + pos, bytes) != bytes)
            throw std::runtime_error("Unexpected number of bytes sent");
        update(controller, bytes);
        pos += bytes;
        receive(packet);
        unsigned char code = 0;
        unsigned char count = 0;
        wsmsg::get_write64xN_reply(packet, &code, &count);
        if (code != wsmsg::REPLY_WRITE64XN)
            throw std::runtime_error("Unexpected reply from device");
        if (count != n)
            throw std::runtime_error("Unexpected number of packets processed");
    }

    while (!sram && num_bytes - pos >= wsmsg::MAX_DATA_BYTES) {
        if (is_cancelled(controller))
            break;
        wsmsg::build_flash_write_32_command(packet, address + pos, data + pos);
        send(packet);
        receive(packet);
        unsigned char code = 0;
        wsmsg::get_result_reply(packet, &code);
        if (code != wsmsg::REPLY_SUCCESS)
            throw std::runtime_error("Error occured while attempting to program bytes");
        pos += wsmsg::MAX_DATA_BYTES;
        update(controller, wsmsg::MAX_DATA_BYTES);
    }

    while (pos < num_bytes) {
        if (is_cancelled(controller))
            return stop(controller, pos, num_bytes);
        unsigned int step = 1;
        if (sram) {
            wsmsg::build_write8_command(packet, address + pos, data[pos], wsmsg::MEMORY_SRAM);
        } else {
            step = num_bytes - pos;
            wsmsg::build_flash_write_N_command(packet, address + pos, data + pos,
                                               static_cast<unsigned char>(step));
        }
        send(packet);
        receive(packet);
        unsigned char code = 0;
        wsmsg::get_result_reply(packet, &code);
        if (code != wsmsg::REPLY_SUCCESS) {
            if (controller)
                controller->on_task_end(TASK_FAILED, static_cast<int>(pos));
            throw std::runtime_error("Error occured while attempting to program bytes");
        }
        pos += step;
        update(controller, step);
    }
    if (controller)
        controller->on_task_end(TASK_COMPLETED, static_cast<int>(num_bytes));
    return num_bytes;
}

cartridge* ws_tandro_device::build_cartridge() {
    std::unique_ptr<ws_cartridge> cart(new ws_cartridge(this));
    cart->init();
    return cart.release();
}
