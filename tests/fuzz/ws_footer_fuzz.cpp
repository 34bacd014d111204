// The WonderSwan footer, as the cartridge model reads it from the top of each
// slot of an emulated flash cartridge, and the game backup it sizes.
//
// Input: one byte of set-up (bits 0-2 the number of slots less one, bit 3
// slots of 256 KiB instead of 128 KiB, bit 4 slot count not reported, bit 5
// slot size not reported, bits 6-7 the slot backed up), then the last 16
// bytes of each slot (what the input lacks reads as erased flash).
//
// Checks: the metadata hold the footer's bytes, the game size follows the
// size code, the name shows bytes 0 and 2, and a slot's backup is the top of
// the slot, as long as the footer says and never more than the slot.
#include "fuzz_support.h"

#include "cartridges/ws_cartridge.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ws_programmer.h"

#include <cstdint>
#include <sstream>
#include <stdexcept>

namespace {

constexpr unsigned int TAIL = 16;
constexpr unsigned int FOOTER = 10;

unsigned int size_of_code(unsigned char code) {
    switch (code) {
    case 2:
        return 0x80000;
    case 3:
        return 0x100000;
    case 4:
        return 0x200000;
    case 6:
        return 0x400000;
    case 8:
        return 0x800000;
    case 9:
        return 0x1000000;
    default:
        return 0;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    sim_ws_slot_layout slots;
    slots.num_slots = (setup & 7u) + 1;
    slots.slot_size_exponent = setup & 8 ? 18 : 17;
    slots.reports_slot_count = !(setup & 16);
    slots.reports_slot_size = !(setup & 32);
    const unsigned int backed_up = setup >> 6;

    auto chips = std::make_shared<sim_ws_cartridge>(slots, nullptr, fuzz_timing());
    std::vector<std::vector<unsigned char>> tails(slots.num_slots,
                                                  std::vector<unsigned char>(TAIL, 0xFF));
    for (unsigned int s = 0; s < slots.num_slots; ++s) {
        const size_t from = 1 + s * TAIL;
        if (from < size)
            std::copy(data + from, data + std::min<size_t>(size, from + TAIL), tails[s].begin());
        chips->load_game(s, tails[s]);
    }
    ws_tandro_device device(new sim_ws_programmer(chips));
    device.init();
    std::unique_ptr<ws_cartridge> cart(static_cast<ws_cartridge*>(device.build_cartridge()));

    const unsigned int seen = slots.reports_slot_count ? slots.num_slots : 0;
    const unsigned int slot_size = slots.reports_slot_size ? slots.slot_size() : 0;
    fuzz_check(cart->num_slots() == seen, "wrong number of slots");
    for (int slot = -1; slot <= static_cast<int>(seen); ++slot) {
        const bool exists = slot >= 0 && slot < static_cast<int>(seen);
        const ws_cartridge::game_metadata* footer = cart->get_game_metadata(slot);
        fuzz_check((footer != nullptr) == exists, "metadata of a slot that does not exist");
        std::string name;
        try {
            name = cart->fetch_game_name(slot);
            fuzz_check(exists && slot_size >= FOOTER, "name of a slot that cannot hold one");
        } catch (const std::exception& e) {
            fuzz_check(!exists || slot_size < FOOTER, std::string("name refused: ") + e.what());
        }
        fuzz_check(!device.is_open(), "device left open");
        if (!exists)
            continue;
        fuzz_check(cart->slot_size(slot) == slot_size, "wrong slot size");
        const unsigned char* bytes = tails[slot].data() + TAIL - FOOTER;
        unsigned char again[FOOTER] = {};
        footer->write_to_data_array(again);
        if (slot_size >= FOOTER) {
            fuzz_check(std::memcmp(again, bytes, FOOTER) == 0, "footer does not round-trip");
            char text[40];
            std::snprintf(text, sizeof text, "Developer: %02x  Game: %02x", bytes[0], bytes[2]);
            fuzz_check(name == text, "wrong game name");
        }
        fuzz_check(cart->get_game_size(slot) == size_of_code(footer->rom_size), "wrong game size");
    }

    if (backed_up < seen && slot_size > 0) {
        std::ostringstream out;
        checking_controller progress;
        cart->backup_cartridge_game_data(out, static_cast<int>(backed_up), &progress);
        unsigned int expected = cart->get_game_size(static_cast<int>(backed_up));
        if (expected == 0 || expected > slot_size)
            expected = slot_size;
        const std::vector<unsigned char> contents = chips->slot_contents(backed_up);
        const std::string backup = out.str();
        fuzz_check(backup.size() == expected, "backup of the wrong size");
        fuzz_check(
            std::equal(backup.begin(), backup.end(), contents.end() - expected,
                       [](char a, unsigned char b) { return static_cast<unsigned char>(a) == b; }),
            "backup is not the top of the slot");
        fuzz_check(progress.ends == 1 && progress.get_task_status() == TASK_COMPLETED,
                   "backup not completed");
        fuzz_check(!device.is_open(), "device left open");
    }
    return 0;
}
