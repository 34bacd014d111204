// The Neo Geo Pocket game header, as the cartridge model reads it from the
// first 64 bytes of each chip of an emulated cartridge.
//
// Input: one byte of set-up (bits 0-1 the kind of chip 0, bit 2 a second
// chip, bits 3-4 its kind), then the headers of chip 0 and chip 1 (64 bytes
// each; what the input lacks reads as erased flash).
//
// Checks: the metadata hold the header's fields (written back they give the
// same bytes), the name is at most 12 bytes and ends at the first zero, the
// layout adds up, and bad slots are refused with the documented errors.
#include "fuzz_support.h"

#include "cartridges/cartridge_descriptor.h"

#include <cstdint>
#include <stdexcept>

namespace {

constexpr unsigned int HEADER = 64;
// The header's fields end at 0x30.
constexpr unsigned int FIELDS = 0x30;
const unsigned char KINDS[] = {0xAB, 0x2C, 0x2F, 0xAB};
const unsigned int KIND_BYTES[] = {0x80000, 0x100000, 0x200000, 0x80000};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    const unsigned int num_chips = setup & 4 ? 2 : 1;
    const unsigned int kinds[2] = {setup & 3u, (setup >> 3) & 3u};
    unsigned char headers[2][HEADER];
    std::memset(headers, 0xFF, sizeof headers);
    std::memcpy(headers, data + 1, std::min<size_t>(size - 1, sizeof headers));

    std::vector<sim_ngp_chip_spec> specs(num_chips);
    for (unsigned int c = 0; c < num_chips; ++c)
        specs[c].device_id = KINDS[kinds[c]];
    auto made = sim_make_ngp_pellix(sim_make_ngp_cartridge(specs, fuzz_timing()));
    sim_ngp_programmer& programmer = *made;
    for (unsigned int c = 0; c < num_chips; ++c)
        programmer.chip(c)->load(0, headers[c], HEADER);
    ngp_tandro_device device(made.release());
    device.init();
    std::unique_ptr<ngp_cartridge> cart(static_cast<ngp_cartridge*>(device.build_cartridge()));

    fuzz_check(cart->num_slots() == num_chips, "wrong number of slots");
    const cartridge_descriptor* layout = cart->descriptor();
    uint64_t total = 0;
    for (unsigned int c = 0; c < num_chips; ++c) {
        fuzz_check(cart->slot_size(static_cast<int>(c)) == KIND_BYTES[kinds[c]], "wrong slot size");
        total += KIND_BYTES[kinds[c]];
    }
    fuzz_check(layout->num_bytes == total && cart->slot_size(-1) == total, "sizes do not add up");

    for (int slot = -2; slot <= 2; ++slot) {
        const bool exists = slot >= 0 && slot < static_cast<int>(num_chips);
        const ngp_cartridge::game_metadata* header = nullptr;
        try {
            header = cart->get_game_metadata(slot);
            fuzz_check(exists, "metadata of a slot that does not exist");
        } catch (const std::runtime_error& e) {
            fuzz_check(!exists && std::string(e.what()) == "INVALID SLOT", "metadata refused");
        }
        std::string name;
        try {
            name = cart->fetch_game_name(slot);
            fuzz_check(exists, "name of a slot that does not exist");
        } catch (const std::invalid_argument& e) {
            fuzz_check(!exists && std::string(e.what()) == "Invalid slot number", "name refused");
        }
        fuzz_check(!device.is_open(), "device left open");
        if (!exists)
            continue;

        const unsigned char* bytes = headers[slot];
        unsigned char again[HEADER] = {};
        header->write_to_data_array(again);
        fuzz_check(std::memcmp(again, bytes, FIELDS) == 0, "header fields do not round-trip");
        fuzz_check(header->notice[28] == '\0' && header->game_name[12] == '\0',
                   "unterminated header text");
        const char* stored = reinterpret_cast<const char*>(bytes + 0x24);
        fuzz_check(name == std::string(stored, strnlen(stored, 12)), "wrong game name");
        ngp_cartridge::game_metadata copy;
        copy.read_from_data_array(again);
        fuzz_check(copy.startup_address == header->startup_address &&
                       copy.game_id == header->game_id &&
                       copy.game_version == header->game_version &&
                       copy.compatible_system == header->compatible_system,
                   "header fields differ after a round trip");
    }
    return 0;
}
