/*
 * Emulates a USB cartridge programmer's firmware. Fixed-size packets from the host enter through
 * handle_packet. While a bulk program is open, each packet goes to the flash chips as data;
 * otherwise it is decoded as a command, and each answer is queued back through reply. The
 * programmer owns an optional sim_ngp_cartridge of one or two sim_flash_chip objects; it hands
 * them its clock, powers them on when they arrive and off when they leave. The bus helpers look a
 * chip up by index under the recursive lock and answer NO_CHIP bytes when it is absent. Factory
 * functions build chip configurations, blank or game-filled cartridges, and the two programmer
 * models.
 */
#include "sim/sim_ngp_programmer.h"

#include "devices/ngp_tandro_messages.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

constexpr unsigned int PACKET_BYTES = ngpmsg::PACKET_SIZE;
constexpr unsigned char NO_CHIP = sim_ngp_programmer::NO_CHIP_BYTE;
// Message addresses are three bytes, so every address the firmware steps through is kept to 24
// bits and wraps from the top back to 0.
constexpr std::uint32_t ADDRESS_MASK = 0xFFFFFF;

// Joins the three address bytes of a message, high first: 0x12, 0x34, 0x56 give 0x123456.
std::uint32_t address_of(unsigned char high, unsigned char middle, unsigned char low) {
    return (static_cast<std::uint32_t>(high) << 16) | (static_cast<std::uint32_t>(middle) << 8) |
           low;
}

// Chooses the block count handed to sim_ngp_block_layout from the device ID; any ID other than the
// two listed gets the 11-block layout.
unsigned int blocks_for(unsigned char device_id) {
    switch (device_id) {
    case 0x2C:
        return 19;
    case 0x2F:
        return 35;
    default:
        return 11;
    }
}

sim_usb_device::identity make_identity(unsigned int product_id, const std::string& serial_number) {
    // Only the two programmer product IDs are accepted; the product string is picked from the ID,
    // and every other field is fixed apart from the serial number.
    if (product_id != sim_ngp_programmer::PRODUCT_PELLIX &&
        product_id != sim_ngp_programmer::PRODUCT_TANDRO)
        throw std::invalid_argument("not a Neo Geo Pocket programmer: product " +
                                    std::to_string(product_id));
    sim_usb_device::identity id;
    id.vendor_id = PROGRAMMER_VENDOR_ID;
    id.product_id = product_id;
    id.manufacturer = "Pellix (emulated)";
    id.product =
        product_id == sim_ngp_programmer::PRODUCT_PELLIX ? "Neo Geo USB Pellix" : "Neo Geo Tandro";
    id.serial_number = serial_number;
    return id;
}

} // namespace

sim_flash_chip_config sim_ngp_chip_config(const sim_ngp_chip_spec& spec, const sim_timing& timing) {
    sim_flash_chip_config c;
    c.manufacturer_id = spec.manufacturer_id;
    c.device_id = spec.device_id;
    c.blocks = sim_ngp_block_layout(blocks_for(spec.device_id));
    // The chip size is taken as the end of the last block, so the layout covers the chip exactly
    // as the sim_flash_chip constructor requires.
    c.num_bytes = c.blocks.back().base_address + c.blocks.back().num_bytes;
    c.protected_blocks = spec.protected_blocks;
    c.factory_protection = spec.factory_protection;
    c.unlock_address_1 = 0x5555;
    c.unlock_address_2 = 0x2AAA;
    c.command_address_bits = 15;
    c.supports_unlock_bypass = true;
    c.autoselect_address_bits = 8;
    c.manufacturer_id_address = 0;
    c.device_id_address = 1;
    c.factory_protection_address = 3;
    c.block_protection_address = 2;
    c.block_erase_ns = timing.ngp_block_erase_ns;
    c.chip_erase_ns = timing.chip_erase_ns;
    c.byte_program_ns = timing.ngp_byte_program_ns;
    return c;
}

// Builds the 64-byte header with the unwritten bytes left zero: notice in 0x00..0x1B (cut to 28
// bytes), startup address little-endian in 0x1C..0x1F, game ID little-endian in 0x20..0x21,
// version at 0x22, system at 0x23, and the name (cut to 12 bytes) from 0x24. A startup_address of
// 0x00200040 is stored as 40 00 20 00.
std::array<unsigned char, 64> sim_ngp_game_header::bytes() const {
    std::array<unsigned char, 64> h{};
    std::memcpy(h.data(), notice.data(), std::min<std::size_t>(notice.size(), 28));
    for (int i = 0; i < 4; ++i)
        h[0x1C + i] = static_cast<unsigned char>(startup_address >> (8 * i));
    h[0x20] = static_cast<unsigned char>(game_id & 0xFF);
    h[0x21] = static_cast<unsigned char>(game_id >> 8);
    h[0x22] = game_version;
    h[0x23] = compatible_system;
    std::memcpy(h.data() + 0x24, game_name.data(), std::min<std::size_t>(game_name.size(), 12));
    return h;
}

sim_ngp_cartridge::sim_ngp_cartridge(std::vector<std::unique_ptr<sim_flash_chip>> chips)
    : flash(std::move(chips)) {
    // Both the chip count and each pointer are checked here, so the loops in set_clock, power_off
    // and power_on may dereference every element.
    if (flash.empty() || flash.size() > 2)
        throw std::invalid_argument("a Neo Geo Pocket cartridge has one or two chips");
    for (const auto& c : flash)
        if (!c)
            throw std::invalid_argument("a cartridge chip is missing");
}

sim_ngp_cartridge::~sim_ngp_cartridge() = default;

sim_flash_chip* sim_ngp_cartridge::chip(unsigned int index) const {
    return index < flash.size() ? flash[index].get() : nullptr;
}

void sim_ngp_cartridge::set_clock(const std::shared_ptr<sim_clock>& clock) {
    for (const auto& c : flash)
        c->set_clock(clock);
}

void sim_ngp_cartridge::power_off() {
    for (const auto& c : flash)
        c->power_off();
}

void sim_ngp_cartridge::power_on() {
    for (const auto& c : flash)
        c->power_on();
}

sim_ngp_programmer::sim_ngp_programmer(unsigned int product_id,
                                       std::unique_ptr<sim_ngp_cartridge> cartridge,
                                       const std::string& serial_number,
                                       std::shared_ptr<sim_clock> clock)
    : sim_usb_device(make_identity(product_id, serial_number), std::move(clock)),
      inserted(std::move(cartridge)) {
    // An integrated model must come with its cartridge. A cartridge given to either model takes
    // the programmer's clock, read after the base class has been built, and is powered on.
    if (is_integrated() && !inserted)
        throw std::invalid_argument("the Neo Geo USB Pellix is built into its cartridge");
    if (inserted) {
        inserted->set_clock(this->clock());
        inserted->power_on();
    }
}

sim_ngp_programmer::~sim_ngp_programmer() = default;

void sim_ngp_programmer::set_firmware_version(unsigned char major, unsigned char minor) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    version_major = major;
    version_minor = minor;
}

void sim_ngp_programmer::insert_cartridge(std::unique_ptr<sim_ngp_cartridge> cartridge) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // All checks come before ownership is taken; on any throw the passed cartridge is destroyed
    // along with the parameter.
    if (is_integrated())
        throw std::logic_error("the Neo Geo USB Pellix cartridge cannot be changed");
    if (inserted)
        throw std::logic_error("a cartridge is already inserted");
    if (!cartridge)
        throw std::invalid_argument("no cartridge to insert");
    // The clock is set before power-on so that the chips keep time on the programmer's clock from
    // their first cycle.
    cartridge->set_clock(clock());
    cartridge->power_on();
    inserted = std::move(cartridge);
}

std::unique_ptr<sim_ngp_cartridge> sim_ngp_programmer::remove_cartridge() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (is_integrated())
        throw std::logic_error("the Neo Geo USB Pellix cartridge cannot be changed");
    // Powering off cuts short any erase under way and drops half-entered commands, as the chip's
    // power_off describes. Null is returned when no cartridge is inserted.
    if (inserted)
        inserted->power_off();
    return std::move(inserted);
}

std::unique_ptr<sim_ngp_cartridge> sim_ngp_programmer::take_cartridge_after_unplug() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Unlike remove_cartridge, this is allowed for the integrated model as well, but only once the
    // device is no longer connected.
    if (is_connected())
        throw std::logic_error("the programmer is still plugged in");
    if (inserted)
        inserted->power_off();
    return std::move(inserted);
}

bool sim_ngp_programmer::has_cartridge() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inserted != nullptr;
}

sim_ngp_cartridge* sim_ngp_programmer::cartridge() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inserted.get();
}

sim_flash_chip* sim_ngp_programmer::chip(unsigned int index) const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return inserted ? inserted->chip(index) : nullptr;
}

std::uint64_t sim_ngp_programmer::commands_received(unsigned char code) const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // Counts are indexed by the raw command code and include commands answered with an injected
    // failure.
    return command_counts[code];
}

void sim_ngp_programmer::lose_contact_for_one_read(std::uint64_t nth_read_command) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // The threshold is relative to read commands seen so far. With read_commands at 10 and
    // nth_read_command 1, the next read command (the 11th) is the one without contact. With 0, the
    // threshold equals the current count, which the counter has already passed.
    contact_lost_at = read_commands + nth_read_command;
}

bool sim_ngp_programmer::reading_without_contact() {
    // Counts every READ and READ64XN command and reports true for exactly the one whose count hits
    // the threshold.
    return ++read_commands == contact_lost_at;
}

unsigned char sim_ngp_programmer::bus_read(unsigned char chip_index, std::uint32_t address) {
    sim_flash_chip* c = chip(chip_index);
    // An empty slot or missing cartridge answers NO_CHIP without any bus cycle.
    return c ? c->read(address) : NO_CHIP;
}

void sim_ngp_programmer::bus_write(unsigned char chip_index, std::uint32_t address,
                                   unsigned char data) {
    if (sim_flash_chip* c = chip(chip_index))
        c->write(address, data);
}

void sim_ngp_programmer::bus_read_run(unsigned char chip_index, std::uint32_t address,
                                      unsigned char* out, std::uint32_t n) {
    // A missing chip fills the whole run with NO_CHIP.
    if (sim_flash_chip* c = chip(chip_index))
        c->read_run(address, out, n);
    else
        std::memset(out, NO_CHIP, n);
}

void sim_ngp_programmer::bus_program(unsigned char chip_index, std::uint32_t address,
                                     const unsigned char* data, std::uint32_t n, bool bypass) {
    if (sim_flash_chip* c = chip(chip_index))
        c->program_run(address, data, n, bypass);
}

void sim_ngp_programmer::reply(const unsigned char* packet) {
    queue_in(packet, PACKET_BYTES);
}

void sim_ngp_programmer::reply_result(bool success) {
    unsigned char packet[PACKET_BYTES] = {};
    if (success)
        ngpmsg::build_reply_success(packet);
    else
        ngpmsg::build_reply_fail(packet);
    reply(packet);
}

void sim_ngp_programmer::build_failure_reply(unsigned char* packet) {
    ngpmsg::build_reply_fail(packet);
}

void sim_ngp_programmer::reset_protocol() {
    bulk_left = 0;
    bulk_done = 0;
    bulk_failing = false;
}

void sim_ngp_programmer::handle_packet(const unsigned char* packet, unsigned int size) {
    // The firmware acts on whole packets only.
    if (size != PACKET_BYTES)
        return;
    if (bulk_left > 0)
        handle_bulk_program_data(packet);
    else
        handle_command(packet);
}

void sim_ngp_programmer::handle_bulk_program_data(const unsigned char* packet) {
    // After a failure was decided, data packets are still consumed and the address still advances,
    // but nothing is programmed and bulk_done stops counting.
    if (!bulk_failing) {
        bus_program(bulk_chip, bulk_address, packet, PACKET_BYTES, bulk_bypass);
        ++bulk_done;
    }
    // The address wraps at 24 bits between packets.
    bulk_address = (bulk_address + PACKET_BYTES) & ADDRESS_MASK;
    // Only the last data packet of the run produces a reply.
    if (--bulk_left > 0)
        return;
    unsigned char out[PACKET_BYTES] = {};
    // A failure pending now also fails the run, even if none was pending when it started. The
    // success reply carries the number of packets programmed, cut to one byte.
    if (take_failure_reply() || bulk_failing)
        ngpmsg::build_reply_fail(out);
    else
        ngpmsg::build_flash_write64xN_reply(out, static_cast<unsigned char>(bulk_done));
    bulk_failing = false;
    reply(out);
}

void sim_ngp_programmer::handle_command(const unsigned char* packet) {
    const unsigned char code = packet[0];
    // Counted before any failure is injected, so an answered failure still shows up in
    // commands_received.
    ++command_counts[code];
    unsigned char out[PACKET_BYTES] = {};
    unsigned char high = 0, middle = 0, low = 0, chip_index = 0, data = 0, n = 0, bypass = 0;

    if (code == ngpmsg::MSG_FLASH_WRITE64XN) {
        ngpmsg::get_flash_write64xN_message(packet, &high, &middle, &low, &chip_index, &n, &bypass);
        bulk_address = address_of(high, middle, low);
        bulk_chip = chip_index;
        // Bypass is used only when the flag byte is exactly 1; any other value means the full
        // unlock sequence per byte.
        bulk_bypass = bypass == 1;
        bulk_done = 0;
        bulk_left = n;
        // A failure is answered after the data packets have been taken in.
        bulk_failing = take_failure_reply();
        // With no data packets to follow, the bulk run is over at once and is answered here;
        // otherwise the reply waits for the last data packet.
        if (n == 0) {
            if (bulk_failing)
                ngpmsg::build_reply_fail(out);
            else
                ngpmsg::build_flash_write64xN_reply(out, 0);
            bulk_failing = false;
            reply(out);
        }
        return;
    }

    // A pending injected failure replaces the command completely, so the chip sees no bus cycles
    // for it.
    if (take_failure_reply()) {
        queue_failure_reply();
        return;
    }

    switch (code) {
    case ngpmsg::MSG_GETVERSION:
        ngpmsg::build_getversion_reply(out, version_major, version_minor);
        reply(out);
        return;
    case ngpmsg::MSG_READ: {
        ngpmsg::get_read_message(packet, &high, &middle, &low, &chip_index);
        // A read without contact answers NO_CHIP and makes no bus cycle, yet still echoes the
        // address and chip index.
        data = reading_without_contact() ? NO_CHIP
                                         : bus_read(chip_index, address_of(high, middle, low));
        ngpmsg::build_read_reply(out, high, middle, low, data, chip_index);
        reply(out);
        return;
    }
    case ngpmsg::MSG_WRITE:
        ngpmsg::get_write_message(packet, &high, &middle, &low, &data, &chip_index);
        bus_write(chip_index, address_of(high, middle, low), data);
        reply_result(true);
        return;
    case ngpmsg::MSG_READ64XN: {
        ngpmsg::get_read64xN_message(packet, &high, &middle, &low, &chip_index, &n);
        std::uint32_t address = address_of(high, middle, low);
        // Contact is checked once per request, so a lost contact blanks all n packets. With n = 0
        // the check still counts, but no packet is sent.
        const bool no_contact = reading_without_contact();
        for (unsigned int i = 0; i < n; ++i) {
            if (no_contact)
                std::memset(out, NO_CHIP, PACKET_BYTES);
            else
                bus_read_run(chip_index, address, out, PACKET_BYTES);
            reply(out);
            address = (address + PACKET_BYTES) & ADDRESS_MASK;
        }
        return;
    }
    case ngpmsg::MSG_FLASH_WRITE_32: {
        const unsigned char* bytes =
            ngpmsg::get_flash_write_32_command(packet, &high, &middle, &low, &chip_index, &bypass);
        // This command always programs a full PROGRAM_MAX_BYTES bytes, with no length field to
        // check.
        bus_program(chip_index, address_of(high, middle, low), bytes, ngpmsg::PROGRAM_MAX_BYTES,
                    bypass == 1);
        reply_result(true);
        return;
    }
    case ngpmsg::MSG_FLASH_WRITE_N: {
        const unsigned char* bytes = ngpmsg::get_flash_write_N_command(packet, &high, &middle, &low,
                                                                       &chip_index, &n, &bypass);
        // A length outside 1..PROGRAM_MAX_BYTES is refused before any bus cycle.
        if (n == 0 || n > ngpmsg::PROGRAM_MAX_BYTES) {
            reply_result(false);
            return;
        }
        bus_program(chip_index, address_of(high, middle, low), bytes, n, bypass == 1);
        reply_result(true);
        return;
    }
    // These are acknowledged but have no effect on the emulated cartridge.
    case ngpmsg::MSG_BLINK_LED:
    case ngpmsg::MSG_SPI_SEND_RECV:
        reply_result(true);
        return;
    default:
        // Unknown codes are answered with a failure reply and change nothing.
        reply_result(false);
        return;
    }
}

std::unique_ptr<sim_ngp_cartridge>
sim_make_ngp_cartridge(const std::vector<sim_ngp_chip_spec>& chips, const sim_timing& timing) {
    // All chips of a new cartridge share one fresh clock until a programmer replaces it through
    // set_clock. An empty or three-chip list makes the cartridge constructor throw.
    auto clock = std::make_shared<sim_clock>();
    std::vector<std::unique_ptr<sim_flash_chip>> flash;
    for (const sim_ngp_chip_spec& spec : chips)
        flash.push_back(std::make_unique<sim_flash_chip>(sim_ngp_chip_config(spec, timing), clock));
    return std::make_unique<sim_ngp_cartridge>(std::move(flash));
}

std::unique_ptr<sim_ngp_cartridge> sim_make_ngp_flash_cartridge(unsigned char device_id,
                                                                unsigned int num_chips) {
    sim_ngp_chip_spec spec;
    spec.device_id = device_id;
    spec.manufacturer_id = 0x98;
    spec.factory_protection = 0x85;
    // Builds identical blank chips, using the default timing argument from the declaration.
    return sim_make_ngp_cartridge(std::vector<sim_ngp_chip_spec>(num_chips, spec));
}

std::unique_ptr<sim_ngp_cartridge> sim_make_ngp_retail_cartridge(const sim_ngp_game_header& header,
                                                                 unsigned char device_id,
                                                                 unsigned int num_chips,
                                                                 unsigned char manufacturer_id) {
    sim_ngp_chip_spec spec;
    spec.device_id = device_id;
    spec.manufacturer_id = manufacturer_id;
    spec.factory_protection = 0x83;
    auto cartridge = sim_make_ngp_cartridge(std::vector<sim_ngp_chip_spec>(num_chips, spec));
    for (unsigned int i = 0; i < num_chips; ++i) {
        sim_flash_chip* c = cartridge->chip(i);
        // Game bytes that differ per game, per chip and per address.
        std::vector<unsigned char> contents(c->size());
        // Seeds an xorshift32 generator from a constant, the game ID shifted left by 8, and the
        // chip index, so the chips of one cartridge and different games get different bytes.
        std::uint32_t x = 0x9E3779B9u ^ (static_cast<std::uint32_t>(header.game_id) << 8) ^ i;
        for (unsigned char& b : contents) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<unsigned char>(x);
        }
        const auto h = header.bytes();
        // The game header overwrites the first 64 bytes of every chip. load then writes the whole
        // chip without bus cycles or time, ignoring protection.
        std::copy(h.begin(), h.end(), contents.begin());
        c->load(0, contents.data(), c->size());
    }
    return cartridge;
}

std::unique_ptr<sim_ngp_programmer>
sim_make_ngp_pellix(std::unique_ptr<sim_ngp_cartridge> cartridge,
                    const std::string& serial_number) {
    // A Pellix built without a cartridge gets two blank chips of device 0x2F, since that model
    // cannot exist without one.
    if (!cartridge)
        cartridge = sim_make_ngp_flash_cartridge(0x2F, 2);
    return std::make_unique<sim_ngp_programmer>(sim_ngp_programmer::PRODUCT_PELLIX,
                                                std::move(cartridge), serial_number);
}

std::unique_ptr<sim_ngp_programmer>
sim_make_ngp_tandro(std::unique_ptr<sim_ngp_cartridge> cartridge,
                    const std::string& serial_number) {
    // A Tandro may start empty; its cartridge can be inserted later.
    return std::make_unique<sim_ngp_programmer>(sim_ngp_programmer::PRODUCT_TANDRO,
                                                std::move(cartridge), serial_number);
}
