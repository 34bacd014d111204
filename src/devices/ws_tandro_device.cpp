/*
 * Drives the WonderSwan programmer over the shared USB Tandro base. Each operation checks that the
 * device is initialised and open, fills a zeroed 64-byte packet with a wsmsg builder, sends it,
 * waits for a whole reply in the same buffer and decodes it with the matching parser. Long reads
 * and programs pass their whole packets to the base class's bulk helpers through lambdas that
 * build the 64xN commands, then finish the rest here with smaller commands. Slot queries refresh
 * four cached fields on every call.
 */
#include "devices/ws_tandro_device.h"

#include "devices/cartridge_kinds.h"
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

// Gives the base class this programmer's IDs, its failure texts, and the get-version builder and
// parser from wsmsg.
const usb_tandro_model WS_MODEL = {
    ws_tandro_device::VENDOR_ID,
    {ws_tandro_device::PRODUCT_ID, 0},
    1,
    "USB Device not identified as Tandro",
    "Unexpected number of bytes sent",
    "Unexpected number of bytes received",
    nullptr,
    wsmsg::build_getversion_command,
    wsmsg::get_getversion_reply,
};

} // namespace

// Slot info stays invalid and zero until fetch_slot_info runs.
ws_tandro_device::ws_tandro_device(usb::usb_device* device)
    : usb_tandro_device(device, WS_MODEL), slot_count_valid(false), slot_size_valid(false),
      slot_count(0), slot_size(0) {}

bool ws_tandro_device::is_integrated_with_cartridge() const {
    return true;
}

// Reports a cartridge without any USB exchange.
bool ws_tandro_device::test_for_cartridge() {
    return true;
}

system_type ws_tandro_device::system() const {
    return SYSTEM_WONDERSWAN;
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

// A flag counts only when it is exactly 1, so a reply with another code, which the parser turns
// into all 0xFF, marks both invalid. The size is a power of two: exponent 20 gives 1 << 20 =
// 1048576. The modulo keeps the shift below 32, so 0xFF shifts by 31.
void ws_tandro_device::fetch_slot_info() {
    check_initialised_and_open();
    unsigned char packet[packet_size] = {};
    wsmsg::build_getcartinfo_command(packet);
    send(packet);
    receive_whole(packet);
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

// Asks the programmer on every call; 0 means the count is not known.
unsigned int ws_tandro_device::read_num_slots() {
    fetch_slot_info();
    return slot_count_valid ? slot_count : 0;
}

// The slot argument is not used, since the reply carries one size exponent; 0 means the size is
// not known.
unsigned int ws_tandro_device::read_slot_size(unsigned int) {
    fetch_slot_info();
    return slot_size_valid ? slot_size : 0;
}

// The slot goes out as one byte, so 256 is sent as 0; a code other than REPLY_SUCCESS returns
// false instead of throwing.
bool ws_tandro_device::switch_slot(unsigned int slot) {
    check_initialised_and_open();
    unsigned char packet[packet_size] = {};
    wsmsg::build_set_cartslot_command(packet, static_cast<unsigned char>(slot));
    send(packet);
    receive_whole(packet);
    unsigned char code = 0;
    wsmsg::get_result_reply(packet, &code);
    return code == wsmsg::REPLY_SUCCESS;
}

unsigned int ws_tandro_device::read_word(unsigned int chip, unsigned int address) {
    check_initialised_and_open();
    unsigned char packet[packet_size] = {};
    wsmsg::build_read8_command(packet, address, static_cast<unsigned char>(chip));
    send(packet);
    receive_whole(packet);
    unsigned int reply_address = 0;
    unsigned char data = 0;
    if (!wsmsg::get_read8_reply(packet, &reply_address, &data))
        throw std::runtime_error("Error occured while attempting to read word");
    return data;
}

// Only the low byte is sent, so 0x1234 writes 0x34.
void ws_tandro_device::write_word(unsigned int chip, unsigned int address, unsigned int data) {
    check_initialised_and_open();
    unsigned char packet[packet_size] = {};
    wsmsg::build_write8_command(packet, address, static_cast<unsigned char>(data & 0xFF),
                                static_cast<unsigned char>(chip));
    send(packet);
    receive_whole(packet);
    unsigned char code = 0;
    wsmsg::get_result_reply(packet, &code);
    if (code != wsmsg::REPLY_SUCCESS)
        throw std::runtime_error("Error occured while attempting to write word");
}

unsigned int ws_tandro_device::read_bytes(unsigned int chip, unsigned int address,
                                          unsigned char* buffer, unsigned int num_bytes,
                                          task_controller* controller) {
    check_initialised_and_open();
    unsigned char packet[packet_size] = {};
    report_start(controller, num_bytes);
    const auto memory = static_cast<unsigned char>(chip);
    // Runs of whole packets, each asked for by a bulk read command; the N
    // data packets come back-to-back and one transfer takes them all.
    unsigned int pos = read_bulk_runs(
        chip, address, buffer, num_bytes, controller, packet,
        [memory](unsigned char* command, unsigned int at, unsigned int n) {
            wsmsg::build_read64xN_command(command, at, static_cast<unsigned char>(n), memory);
        });
    // Bytes the bulk runs left are read one per read-byte command. Cancellation is checked before
    // each send, so a stop returns the count read so far.
    while (pos < num_bytes) {
        if (cancelled(controller))
            return report_end(controller, pos, num_bytes);
        wsmsg::build_read8_command(packet, address + pos, memory);
        send(packet);
        receive_whole(packet);
        unsigned int reply_address = 0;
        unsigned char data = 0;
        if (!wsmsg::get_read8_reply(packet, &reply_address, &data))
            throw std::runtime_error("ERROR");
        buffer[pos] = data;
        pos += 1;
        report_progress(controller, 1);
    }
    return report_end(controller, pos, num_bytes);
}

// For example, 100 bytes to flash: the bulk step takes 64, one program-32 command takes 32 and one
// program-N command takes the last 4. To SRAM, the bulk step takes 64 and 36 single-byte writes
// follow, since no 32-byte SRAM command is used here.
unsigned int ws_tandro_device::program_bytes(unsigned int chip, unsigned int address,
                                             const unsigned char* data, unsigned int num_bytes,
                                             bool, task_controller* controller) {
    check_initialised_and_open();
    if (chip > 1)
        throw std::invalid_argument("Unexpected chip value " + std::to_string(chip));
    const bool sram = chip == 1;
    unsigned char packet[packet_size] = {};
    report_start(controller, num_bytes);
    unsigned int pos = program_bulk_runs(
        address, data, num_bytes, controller, packet,
        [sram](unsigned char* command, unsigned int at, unsigned int n) {
            if (sram)
                wsmsg::build_sram_write64xN_command(command, at, static_cast<unsigned char>(n));
            else
                wsmsg::build_flash_write64xN_command(command, at, static_cast<unsigned char>(n));
        },
        [](const unsigned char* reply, unsigned int n) {
            unsigned char code = 0;
            unsigned char count = 0;
            // Each run must come back as REPLY_WRITE64XN with a count equal to the n packets sent,
            // or programming throws.
            wsmsg::get_write64xN_reply(reply, &code, &count);
            if (code != wsmsg::REPLY_WRITE64XN)
                throw std::runtime_error("Unexpected reply from device");
            if (count != n)
                throw std::runtime_error("Unexpected number of packets processed");
        });
    // A packet or more still left after the bulk step can only follow a cancellation.
    if (num_bytes - pos >= packet_size)
        return report_end(controller, pos, num_bytes); // cancelled

    // A break on cancellation falls through to the loop below, whose own cancellation check comes
    // before any send.
    while (!sram && num_bytes - pos >= wsmsg::MAX_DATA_BYTES) {
        if (cancelled(controller))
            break;
        wsmsg::build_flash_write_32_command(packet, address + pos, data + pos);
        send(packet);
        receive_whole(packet);
        unsigned char code = 0;
        wsmsg::get_result_reply(packet, &code);
        if (code != wsmsg::REPLY_SUCCESS)
            throw std::runtime_error("Error occured while attempting to program bytes");
        pos += wsmsg::MAX_DATA_BYTES;
        report_progress(controller, wsmsg::MAX_DATA_BYTES);
    }

    while (pos < num_bytes) {
        if (cancelled(controller))
            return report_end(controller, pos, num_bytes);
        // Flash sends the whole remaining tail in one program-N command; SRAM steps one byte per
        // write-byte command.
        unsigned int step = 1;
        if (sram) {
            wsmsg::build_write8_command(packet, address + pos, data[pos], wsmsg::MEMORY_SRAM);
        } else {
            step = num_bytes - pos;
            wsmsg::build_flash_write_N_command(packet, address + pos, data + pos,
                                               static_cast<unsigned char>(step));
        }
        send(packet);
        receive_whole(packet);
        unsigned char code = 0;
        wsmsg::get_result_reply(packet, &code);
        if (code != wsmsg::REPLY_SUCCESS) {
            // The controller hears TASK_FAILED with the bytes done before the exception leaves.
            if (controller)
                controller->on_task_end(TASK_FAILED, static_cast<int>(pos));
            throw std::runtime_error("Error occured while attempting to program bytes");
        }
        pos += step;
        report_progress(controller, step);
    }
    if (controller)
        controller->on_task_end(TASK_COMPLETED, static_cast<int>(num_bytes));
    return num_bytes;
}

cartridge* ws_tandro_device::build_cartridge() {
    return cartridge_kind_of(SYSTEM_WONDERSWAN).build(this);
}
