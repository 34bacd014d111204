/*
 * Wraps the cartridge and its firmware as a USB device. Incoming OUT packets pass through
 * handle_packet to the firmware, and its queued replies are passed on as IN packets. The device
 * shares the cartridge's clock, powers the cartridge on when built and off when the cartridge is
 * taken after unplugging. It can also turn an incoming packet into an injected failure, swallowing
 * the bulk data that the refused command would have brought. Factory functions build the standard
 * slot layouts, and programmers whose cartridge is either blank or preloaded with synthetic games
 * and a patterned save.
 */
#include "sim/sim_ws_programmer.h"

#include "devices/ws_tandro_messages.h"

#include <map>
#include <mutex>
#include <stdexcept>

sim_usb_device::identity sim_ws_programmer::default_identity(const std::string& serial_number) {
    identity ids;
    ids.vendor_id = VENDOR_ID;
    ids.product_id = PRODUCT_ID;
    ids.manufacturer = "Tandro";
    ids.product = "Wonderswan Pellix";
    ids.serial_number = serial_number;
    return ids;
}

namespace {

// The base class is built from the cartridge's clock before any member, so the null check must sit
// inside that initialiser expression.
const std::shared_ptr<sim_ws_cartridge>& required(const std::shared_ptr<sim_ws_cartridge>& c) {
    if (!c) {
        throw std::invalid_argument("a WonderSwan programmer needs its cartridge");
    }
    return c;
}

} // namespace

sim_ws_programmer::sim_ws_programmer(std::shared_ptr<sim_ws_cartridge> cartridge,
                                     const identity& ids, unsigned char major, unsigned char minor)
    : sim_usb_device(ids, required(cartridge)->clock()), cart(std::move(cartridge)),
      fw(*cart, major, minor) {
    // Puts the cartridge in its powered state with slot 0 selected.
    cart->power_on();
}

sim_ws_programmer::~sim_ws_programmer() = default;

std::shared_ptr<sim_ws_cartridge> sim_ws_programmer::take_cartridge_after_unplug() {
    std::lock_guard<std::recursive_mutex> guard(lock);
    // The cartridge is handed over only after disconnection. It is powered off first, and the
    // programmer keeps its own reference to it.
    if (is_connected())
        throw std::logic_error("the programmer is still plugged in");
    cart->power_off();
    return cart;
}

unsigned int sim_ws_programmer::selected_slot() const {
    std::lock_guard<std::recursive_mutex> guard(lock);
    return cart->selected_slot();
}

void sim_ws_programmer::set_erase_never_ends(bool never_ends) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    cart->flash().set_erase_never_ends(never_ends);
}

void sim_ws_programmer::handle_packet(const unsigned char* packet, unsigned int size) {
    // While data of a refused bulk command is still outstanding, each packet is dropped.
    // take_failure_reply is still called, its result is ignored, and nothing is queued.
    if (discard_packets > 0) {
        // Data of a bulk program that was refused: swallowed unprogrammed.
        --discard_packets;
        take_failure_reply();
        return;
    }
    if (take_failure_reply()) {
        if (fw.expecting_data()) {
            // The current packet is itself one of the awaited data packets, so one fewer is left
            // to discard.
            discard_packets = fw.abandon_data() - 1;
        } else if (size == wsmsg::PACKET_SIZE && (packet[0] == wsmsg::CMD_FLASH_WRITE64XN ||
                                                  packet[0] == wsmsg::CMD_SRAM_WRITE64XN)) {
            // Byte 6 of a refused bulk command is taken as the number of data packets that will
            // follow it.
            discard_packets = packet[6];
        }
        queue_failure_reply();
        return;
    }
    fw.receive(packet, size, replies);
    // Replies go out in the order the firmware queued them.
    while (!replies.empty()) {
        queue_in(replies.front().data(), wsmsg::PACKET_SIZE);
        replies.pop_front();
    }
}

void sim_ws_programmer::build_failure_reply(unsigned char* packet) {
    wsmsg::build_reply_fail(packet);
}

void sim_ws_programmer::reset_protocol() {
    // Drops a half-received bulk program, undelivered replies and any pending discards together,
    // so the next packet is read as a command.
    fw.reset();
    replies.clear();
    discard_packets = 0;
}

// ---- Factories ----

sim_ws_slot_layout sim_ws_layout_8x16m() {
    // 8 slots of 16 MiB fill the 128 MiB flash. The layouts below trade slot count against slot
    // size in the same way, except the last one, which clears the slot-count flag.
    return sim_ws_slot_layout{8, 24, true, true};
}
sim_ws_slot_layout sim_ws_layout_4x16m() {
    return sim_ws_slot_layout{4, 24, true, true};
}
sim_ws_slot_layout sim_ws_layout_4x32m() {
    return sim_ws_slot_layout{4, 25, true, true};
}
sim_ws_slot_layout sim_ws_layout_16x8m() {
    return sim_ws_slot_layout{16, 23, true, true};
}
sim_ws_slot_layout sim_ws_layout_no_slot_count() {
    return sim_ws_slot_layout{8, 24, false, true};
}

namespace {

struct game {
    unsigned char rom_size;
    unsigned char developer_id;
    unsigned char game_id;
    unsigned char save_type;
};

// By slot: sizes 4 MiB, 1 MiB, 512 KiB, 16 MiB, 2 MiB.
const game GAMES[] = {
    {6, 0x01, 0x2A, 0x02}, {3, 0x18, 0x05, 0x00}, {2, 0x01, 0x11, 0x01},
    {9, 0x24, 0x03, 0x03}, {4, 0x0B, 0x40, 0x10},
};

// The number of save bytes preloaded into the SRAM: 32 KiB.
const std::uint32_t SAVE_BYTES = 0x8000;

} // namespace

namespace {

// The images are made once per process: tests build many such cartridges.
std::shared_ptr<const std::vector<unsigned char>> multigame_image(unsigned int slot) {
    // The mutex lets concurrent callers share one image per slot. operator[] inserts an empty
    // entry, which is filled on first use. GAMES[slot] is indexed unchecked, so callers must test
    // holds_game first.
    static std::mutex guard;
    static std::map<unsigned int, std::shared_ptr<const std::vector<unsigned char>>> made;
    std::lock_guard<std::mutex> hold(guard);
    auto& image = made[slot];
    if (!image) {
        const game& g = GAMES[slot];
        sim_ws_footer footer;
        footer.developer_id = g.developer_id;
        footer.minimum_system = 0x01;
        footer.game_id = g.game_id;
        footer.rom_size = g.rom_size;
        footer.save_type = g.save_type;
        // The seed is slot + 1, and the image size comes from the same code that is written into
        // its footer.
        image = std::make_shared<const std::vector<unsigned char>>(
            sim_ws_game_image(sim_ws_rom_size_bytes(g.rom_size), footer, slot + 1));
    }
    return image;
}

bool holds_game(unsigned int slot, const sim_ws_slot_layout& layout) {
    // A game is loaded only where the slot exists and is big enough. Example: with 16 slots of 8
    // MiB, slot 3 stays empty, because its game needs 16 MiB.
    return slot < sizeof(GAMES) / sizeof(GAMES[0]) && slot < layout.num_slots &&
           sim_ws_rom_size_bytes(GAMES[slot].rom_size) <= layout.slot_size();
}

} // namespace

std::vector<unsigned char> sim_ws_multigame_image(unsigned int slot,
                                                  const sim_ws_slot_layout& layout) {
    if (!holds_game(slot, layout)) {
        // Empty when that slot holds no game in this layout.
        return {};
    }
    return *multigame_image(slot);
}

std::unique_ptr<sim_ws_programmer>
sim_ws_make_multigame_programmer(const sim_ws_slot_layout& layout,
                                 const std::string& serial_number) {
    auto cartridge = std::make_shared<sim_ws_cartridge>(layout);
    for (unsigned int slot = 0; slot < layout.num_slots; ++slot) {
        if (holds_game(slot, layout)) {
            cartridge->load_game(slot, *multigame_image(slot));
        }
    }
    std::vector<unsigned char> save(SAVE_BYTES);
    for (std::uint32_t i = 0; i < SAVE_BYTES; ++i) {
        // The pattern varies per byte and per 256-byte page: byte 1 is 0x25, and byte 256 is (9472
        // + 1) & 0xFF = 0x01.
        save[i] = static_cast<unsigned char>((i * 37u + (i >> 8)) & 0xFF);
    }
    // The pattern goes in from SRAM address 0.
    cartridge->sram().load(0, save.data(), SAVE_BYTES);
    return std::make_unique<sim_ws_programmer>(cartridge,
                                               sim_ws_programmer::default_identity(serial_number));
}

std::unique_ptr<sim_ws_programmer> sim_ws_make_blank_programmer(const sim_ws_slot_layout& layout,
                                                                const std::string& serial_number) {
    // Nothing is loaded into the flash or the SRAM.
    return std::make_unique<sim_ws_programmer>(std::make_shared<sim_ws_cartridge>(layout),
                                               sim_ws_programmer::default_identity(serial_number));
}
