/*
 * Interprets the host's USB packets as the programmer's firmware, running each command against the
 * cartridge and appending reply packets to a queue that the caller supplies. receive splits a
 * transfer into 64-byte pieces and routes each piece to command, or to data_packet while a bulk
 * program still awaits data. The four data_* fields carry that bulk state between calls, and only
 * the bulk commands set it. Addresses arrive as three bytes plus a bit 0, and assemble rebuilds
 * them into 25-bit bus addresses. Commands that send no reply only update the LED, latch and
 * control-line fields that the accessors expose.
 */
#include "sim/sim_ws_firmware.h"

#include "devices/ws_tandro_messages.h"
#include "sim/sim_ws_cartridge.h"

#include <algorithm>
#include <cstring>

namespace {

// The three bytes form bits 1 to 24, and bit0 fills bit 0. Example: high 0x12, middle 0x34, low
// 0x56 and bit0 1 give 0x123456 << 1 | 1 = 0x2468AD.
unsigned int assemble(unsigned char high, unsigned char middle, unsigned char low,
                      unsigned char bit0) {
    return (static_cast<unsigned int>(high) << 16 | static_cast<unsigned int>(middle) << 8 | low)
               << 1 |
           (bit0 & 1u);
}

sim_ws_firmware::packet fresh() {
    sim_ws_firmware::packet p;
    // std::array does not zero its bytes by itself, so the unused bytes of a reply would otherwise
    // be indeterminate.
    p.fill(0);
    return p;
}

void fail(std::deque<sim_ws_firmware::packet>& out) {
    sim_ws_firmware::packet p = fresh();
    wsmsg::build_reply_fail(p.data());
    out.push_back(p);
}

void success(std::deque<sim_ws_firmware::packet>& out) {
    sim_ws_firmware::packet p = fresh();
    wsmsg::build_reply_success(p.data());
    out.push_back(p);
}

bool valid_memory(unsigned char memory) {
    return memory == wsmsg::MEMORY_FLASH || memory == wsmsg::MEMORY_SRAM;
}

} // namespace

sim_ws_firmware::sim_ws_firmware(sim_ws_cartridge& cartridge, unsigned char major,
                                 unsigned char minor)
    : cartridge_(cartridge), major_(major), minor_(minor), eeprom_(EEPROM_SIZE, 0xFF) {}

void sim_ws_firmware::receive(const unsigned char* data, unsigned int size,
                              std::deque<packet>& out) {
    // USB cuts a transfer into full-size packets and a short one at its end.
    unsigned int pos = 0;
    // The do-while handles a zero-length transfer once, as an empty piece. command answers it with
    // failure, or data_packet consumes it as a short packet.
    do {
        const unsigned int n = std::min(size - pos, wsmsg::PACKET_SIZE);
        // The state is checked for every piece, so in a transfer holding a bulk command followed
        // by its data packets, the later pieces are routed as data.
        if (expecting_data()) {
            data_packet(data + pos, n, out);
        } else {
            command(data + pos, n, out);
        }
        pos += n;
    } while (pos < size);
}

unsigned int sim_ws_firmware::abandon_data() {
    // Clearing the done count as well lets the next bulk command start its tally from zero.
    const unsigned int left = data_packets_left_;
    data_packets_left_ = 0;
    data_packets_done_ = 0;
    return left;
}

void sim_ws_firmware::data_packet(const unsigned char* p, unsigned int size,
                                  std::deque<packet>& out) {
    // A short packet is neither written nor counted. It still uses up one awaited packet and one
    // 64-byte address step, so later packets land where they would have.
    if (size == wsmsg::PACKET_SIZE) {
        if (data_to_sram_) {
            cartridge_.write_sram_run(data_address_, p, size);
        } else {
            cartridge_.program_flash(data_address_, p, size);
        }
        ++data_packets_done_;
    }
    data_address_ += wsmsg::PACKET_SIZE;
    // This runs only while packets are awaited, so the decrement cannot wrap. The reply goes out
    // after the last packet and carries the count of full packets.
    if (--data_packets_left_ == 0) {
        packet reply = fresh();
        wsmsg::build_write64xN_reply(reply.data(), static_cast<unsigned char>(data_packets_done_));
        out.push_back(reply);
    }
}

void sim_ws_firmware::command(const unsigned char* p, unsigned int size, std::deque<packet>& out) {
    // Commands always fill a whole packet; a shorter one gets failure without its code byte being
    // looked at.
    if (size != wsmsg::PACKET_SIZE) {
        fail(out);
        return;
    }
    unsigned char high = 0, middle = 0, low = 0, bit0 = 0, memory = 0, n = 0, value = 0;
    packet reply = fresh();
    switch (p[0]) {
    case wsmsg::CMD_GETVERSION:
        wsmsg::build_getversion_reply(reply.data(), major_, minor_);
        out.push_back(reply);
        return;
    case wsmsg::CMD_GETCARTINFO: {
        const sim_ws_slot_layout& layout = cartridge_.layout();
        wsmsg::build_getcartinfo_reply(reply.data(), layout.reports_slot_count ? 1 : 0,
                                       layout.reports_slot_size ? 1 : 0,
                                       static_cast<unsigned char>(layout.num_slots),
                                       static_cast<unsigned char>(layout.slot_size_exponent));
        out.push_back(reply);
        return;
    }
    case wsmsg::CMD_SET_CARTSLOT:
        wsmsg::get_set_cartslot_command(p, &value);
        if (cartridge_.select_slot(value)) {
            success(out);
        } else {
            fail(out);
        }
        return;
    case wsmsg::CMD_READ8:
    case wsmsg::CMD_READ16: {
        wsmsg::get_read_message(p, &high, &middle, &low, &bit0, &memory);
        if (!valid_memory(memory)) {
            fail(out);
            return;
        }
        const unsigned int address = assemble(high, middle, low, bit0);
        // For the byte read, bit0 selects the byte. The word read ignores it and reads the even
        // byte, then the odd one.
        if (p[0] == wsmsg::CMD_READ8) {
            wsmsg::build_read8_reply(reply.data(), high, middle, low, bit0,
                                     cartridge_.read(memory, address));
        } else {
            // The cartridge bus is little-endian: the even byte is the low one.
            const unsigned int even = address & ~1u;
            const unsigned char lo = cartridge_.read(memory, even);
            const unsigned char hi = cartridge_.read(memory, even + 1);
            wsmsg::build_read16_reply(reply.data(), high, middle, low, hi, lo);
        }
        out.push_back(reply);
        return;
    }
    case wsmsg::CMD_WRITE8:
        wsmsg::get_write8_message(p, &high, &middle, &low, &bit0, &value, &memory);
        if (!valid_memory(memory)) {
            fail(out);
            return;
        }
        cartridge_.write(memory, assemble(high, middle, low, bit0), value);
        success(out);
        return;
    case wsmsg::CMD_WRITE16: {
        unsigned char data_high = 0, data_low = 0;
        wsmsg::get_write16_message(p, &high, &middle, &low, &data_high, &data_low, &memory);
        if (!valid_memory(memory)) {
            fail(out);
            return;
        }
        // A word write always starts at the even address, whatever bit 0 the packet carried.
        const unsigned int even = assemble(high, middle, low, 0);
        cartridge_.write(memory, even, data_low);
        cartridge_.write(memory, even + 1, data_high);
        success(out);
        return;
    }
    case wsmsg::CMD_READ64XN: {
        wsmsg::get_read64xN_message(p, &high, &middle, &low, &bit0, &n, &memory);
        if (!valid_memory(memory)) {
            fail(out);
            return;
        }
        unsigned int address = assemble(high, middle, low, bit0);
        // An n of zero sends nothing. Each packet reads 64 successive addresses, and for flash,
        // read_run wraps inside the selected slot.
        for (unsigned int k = 0; k < n; ++k) {
            packet data;
            cartridge_.read_run(memory, address, data.data(), wsmsg::PACKET_SIZE);
            address += wsmsg::PACKET_SIZE;
            out.push_back(data);
        }
        return;
    }
    case wsmsg::CMD_FLASH_WRITE_32: {
        const unsigned char* data =
            wsmsg::get_flash_write_32_command(p, &high, &middle, &low, &bit0);
        // The whole 32-byte payload is programmed; no count is read from the packet and no memory
        // code is checked.
        cartridge_.program_flash(assemble(high, middle, low, bit0), data, wsmsg::MAX_DATA_BYTES);
        success(out);
        return;
    }
    case wsmsg::CMD_FLASH_WRITE_N: {
        const unsigned char* data =
            wsmsg::get_flash_write_N_command(p, &high, &middle, &low, &bit0, &n);
        if (n > wsmsg::MAX_DATA_BYTES) {
            fail(out);
            return;
        }
        cartridge_.program_flash(assemble(high, middle, low, bit0), data, n);
        success(out);
        return;
    }
    case wsmsg::CMD_FLASH_WRITE64XN:
    case wsmsg::CMD_SRAM_WRITE64XN:
        if (p[0] == wsmsg::CMD_FLASH_WRITE64XN) {
            wsmsg::get_flash_write64xN_message(p, &high, &middle, &low, &bit0, &n);
        } else {
            wsmsg::get_sram_write64xN_message(p, &high, &middle, &low, &bit0, &n);
        }
        data_to_sram_ = p[0] == wsmsg::CMD_SRAM_WRITE64XN;
        data_address_ = assemble(high, middle, low, bit0);
        data_packets_left_ = n;
        data_packets_done_ = 0;
        // With no data packets to come, data_packet would never send the final reply, so it is
        // sent here with a count of 0.
        if (n == 0) {
            wsmsg::build_write64xN_reply(reply.data(), 0);
            out.push_back(reply);
        }
        return;
    case wsmsg::CMD_EEPROM_WRITE_N: {
        const unsigned char* data = wsmsg::get_eeprom_write_N_command(p, &high, &middle, &low, &n);
        // EEPROM addresses are the plain 24-bit value, without the bit-0 shift used for bus
        // addresses.
        const unsigned int address =
            static_cast<unsigned int>(high) << 16 | static_cast<unsigned int>(middle) << 8 | low;
        // Testing the address first keeps EEPROM_SIZE - address from wrapping. Example: address
        // 0xFFF0 with n 32 fails, because only 16 bytes remain.
        if (n > wsmsg::MAX_DATA_BYTES || address > EEPROM_SIZE || n > EEPROM_SIZE - address) {
            fail(out);
            return;
        }
        std::memcpy(eeprom_.data() + address, data, n);
        success(out);
        return;
    }
    case wsmsg::CMD_BLINK_LED:
        wsmsg::get_blink_led_message(p, &led_value_);
        ++led_blinks_;
        return;
    case wsmsg::CMD_SET_UNSET_LINES: {
        unsigned char set = 0, unset = 0;
        wsmsg::get_set_unset_lines_command(p, &set, &unset);
        control_lines_ = static_cast<unsigned char>((control_lines_ | set) & ~unset);
        return;
    }
    case wsmsg::CMD_SET_ADDR:
        wsmsg::get_set_addr_message(p, &high, &middle, &low, &bit0);
        latched_address_ = assemble(high, middle, low, bit0);
        return;
    case wsmsg::CMD_SET_DATA16: {
        unsigned char data_high = 0, data_low = 0;
        wsmsg::get_set_data16_message(p, &data_high, &data_low);
        // The word is high byte first: data_high 0x12 and data_low 0x34 latch 0x1234.
        latched_data_ = static_cast<unsigned short>(data_high << 8 | data_low);
        return;
    }
    default:
        fail(out);
        return;
    }
}
