/*
 * Models the WonderSwan flash cartridge and builds synthetic game images with a valid trailer. The
 * flash is split into equal power-of-two slots, and the slot register maps one of them onto the
 * bus; there is also a save SRAM. The layout is validated before the flash chip is built. Bus
 * accesses and programming runs fold their address into the selected slot by masking with the slot
 * size, and runs that pass the slot's end are split so they wrap to its start. The fixture methods
 * (load_game and the *_contents readers) work on absolute flash positions and ignore the slot
 * register.
 */
#include "sim/sim_ws_cartridge.h"

#include "devices/ws_tandro_messages.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace {

// A null clock is replaced by a fresh one; the flash chip keeps whichever clock results, and
// clock() hands that clock out.
std::shared_ptr<sim_clock> clock_or_new(std::shared_ptr<sim_clock> clock) {
    return clock ? std::move(clock) : std::make_shared<sim_clock>();
}

const sim_ws_slot_layout& checked(const sim_ws_slot_layout& layout) {
    // The exponent range keeps the slot size between 128 KiB and 32 MiB, so slot_size() never
    // shifts by 32 or more.
    if (layout.slot_size_exponent < sim_ws_cartridge::MIN_SLOT_SIZE_EXPONENT ||
        layout.slot_size_exponent > sim_ws_cartridge::MAX_SLOT_SIZE_EXPONENT) {
        throw std::invalid_argument("slot size exponent " +
                                    std::to_string(layout.slot_size_exponent) +
                                    " is outside 17 to 25");
    }
    // The count must fit the single byte of the cartridge-info reply. The 64-bit product avoids
    // overflow, since 255 slots of 2^25 bytes would wrap in 32 bits. Example: 8 slots of 2^24
    // bytes fill the 128 MiB flash exactly and pass; 16 such slots would need 256 MiB and throw.
    if (layout.num_slots == 0 || layout.num_slots > 255 ||
        static_cast<std::uint64_t>(layout.num_slots) * layout.slot_size() >
            sim_ws_cartridge::FLASH_SIZE) {
        throw std::invalid_argument(std::to_string(layout.num_slots) +
                                    " slots of that size do not fit the flash");
    }
    return layout;
}

} // namespace

std::uint32_t sim_ws_rom_size_bytes(unsigned char rom_size) {
    // The codes of footer byte 4 that name an image size; every other code
    // (0, 1, 5, 7, 10 and above) names none.
    static constexpr struct {
        unsigned char code;
        std::uint32_t bytes;
    } sizes[] = {
        {2, 512 * 1024},      {3, 1024 * 1024},     {4, 2 * 1024 * 1024},
        {6, 4 * 1024 * 1024}, {8, 8 * 1024 * 1024}, {9, 16 * 1024 * 1024},
    };
    // Linear search of the table: code 6 yields 4 MiB, while code 5 falls through to 0.
    for (const auto& s : sizes)
        if (s.code == rom_size)
            return s.bytes;
    return 0;
}

std::vector<unsigned char> sim_ws_game_image(std::uint32_t size, const sim_ws_footer& footer,
                                             std::uint32_t seed) {
    // Below 16 bytes the trailer would not fit, and size - 16 would wrap around.
    if (size < 16) {
        throw std::invalid_argument("a game image holds at least its 16-byte trailer");
    }
    std::vector<unsigned char> image(size);
    // The seed is scrambled once. Each loop step then advances a 32-bit xorshift state (shifts 13,
    // 17, 5) and spreads it, low byte first, over four filler bytes.
    std::uint32_t x = seed * 2654435761u + 0x9E3779B9u;
    for (std::uint32_t i = 0; i < size - 16; i += 4) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The inner bound stops the filler at the trailer when size - 16 is not a multiple of 4;
        // with size 18, only bytes 0 and 1 are filled.
        for (std::uint32_t k = 0; k < 4 && i + k < size - 16; ++k) {
            image[i + k] = static_cast<unsigned char>(x >> (8 * k));
        }
    }
    unsigned char* t = image.data() + size - 16;
    // Far jump to the start of the code, then a reserved zero byte.
    const unsigned char jump[6] = {0xEA, 0x00, 0x00, 0x00, 0x40, 0x00};
    std::copy(jump, jump + 6, t);
    const unsigned char f[8] = {footer.developer_id, footer.minimum_system, footer.game_id,
                                footer.game_version, footer.rom_size,       footer.save_type,
                                footer.flags,        footer.rtc_flag};
    std::copy(f, f + 8, t + 6);
    // The sum runs after the trailer is written, so it covers the jump and footer bytes too; only
    // its low 16 bits are kept, stored low byte first.
    std::uint32_t sum = 0;
    for (std::uint32_t i = 0; i < size - 2; ++i) {
        sum += image[i];
    }
    image[size - 2] = static_cast<unsigned char>(sum);
    image[size - 1] = static_cast<unsigned char>(sum >> 8);
    return image;
}

sim_flash_chip_config sim_ws_cartridge::flash_config(const sim_timing& timing) {
    sim_flash_chip_config c;
    c.manufacturer_id = MANUFACTURER_ID;
    c.device_id = DEVICE_ID;
    c.num_bytes = FLASH_SIZE;
    c.blocks = sim_uniform_block_layout(FLASH_SIZE, BLOCK_SIZE);
    c.unlock_address_1 = 0xAAA;
    c.unlock_address_2 = 0x555;
    // Decoding only 12 command-address bits lets the unlock cycles at 0xAAA and 0x555 reach the
    // chip through any slot window.
    c.command_address_bits = 12;
    c.supports_unlock_bypass = true;
    // Byte mode: the word-wide code addresses 0, 1, 2, 3 become 0, 2, 4, 6.
    c.autoselect_address_bits = 8;
    c.manufacturer_id_address = 0;
    c.device_id_address = 2;
    c.block_protection_address = 4;
    c.factory_protection_address = 6;
    c.block_erase_ns = timing.ws_block_erase_ns;
    c.chip_erase_ns = timing.chip_erase_ns;
    c.byte_program_ns = timing.ws_byte_program_ns;
    return c;
}

// Members initialise in declaration order, so checked() throws for a bad layout before the flash
// chip or the SRAM is built.
sim_ws_cartridge::sim_ws_cartridge(const sim_ws_slot_layout& layout,
                                   std::shared_ptr<sim_clock> clock, const sim_timing& timing)
    : slot_layout(checked(layout)),
      flash_chip(flash_config(timing), clock_or_new(std::move(clock))), save_ram(SRAM_SIZE) {}

void sim_ws_cartridge::power_off() {
    flash_chip.power_off();
}

void sim_ws_cartridge::power_on() {
    flash_chip.power_on();
    // The slot register resets with the cartridge's power; the SRAM is left untouched.
    slot = 0;
}

bool sim_ws_cartridge::select_slot(unsigned int new_slot) {
    // On failure the previously selected slot stays in effect.
    if (new_slot >= slot_layout.num_slots) {
        return false;
    }
    slot = new_slot;
    return true;
}

std::uint32_t sim_ws_cartridge::flash_address(std::uint32_t bus_address) const {
    // Masking needs the slot size to be a power of two. Example: with 16 MiB slots and slot 2
    // selected, bus address 0x1000010 keeps offset 0x10 and reaches flash position 0x2000010.
    return slot_base(slot) + (bus_address & (slot_layout.slot_size() - 1));
}

unsigned char sim_ws_cartridge::read(unsigned char memory, std::uint32_t address) {
    // Any memory code other than SRAM goes to the flash; rejecting other codes is left to the
    // caller.
    if (memory == wsmsg::MEMORY_SRAM) {
        return save_ram.read(address);
    }
    return flash_chip.read(flash_address(address));
}

void sim_ws_cartridge::write(unsigned char memory, std::uint32_t address, unsigned char data) {
    if (memory == wsmsg::MEMORY_SRAM) {
        save_ram.write(address, data);
        return;
    }
    flash_chip.write(flash_address(address), data);
}

void sim_ws_cartridge::read_run(unsigned char memory, std::uint32_t address, unsigned char* out,
                                std::uint32_t n) {
    if (memory == wsmsg::MEMORY_SRAM) {
        save_ram.read_run(address, out, n);
        return;
    }
    const std::uint32_t size = slot_layout.slot_size();
    // Each chunk stops at the slot's end, and the next one starts at offset 0. Example: with 128
    // KiB slots, address 0x1FFF0 and n 64 give 16 bytes at offset 0x1FFF0, then 48 bytes from
    // offset 0. A chunk is always at least one byte long, so the loop ends.
    while (n > 0) {
        const std::uint32_t offset = address & (size - 1);
        const std::uint32_t chunk = std::min(n, size - offset);
        flash_chip.read_run(slot_base(slot) + offset, out, chunk);
        address += chunk;
        out += chunk;
        n -= chunk;
    }
}

void sim_ws_cartridge::write_sram_run(std::uint32_t address, const unsigned char* data,
                                      std::uint32_t n) {
    save_ram.write_run(address, data, n);
}

void sim_ws_cartridge::program_flash(std::uint32_t bus_address, const unsigned char* data,
                                     std::uint32_t n) {
    // A run that passes the slot's end goes on at its start, like the bus does.
    const std::uint32_t size = slot_layout.slot_size();
    while (n > 0) {
        const std::uint32_t offset = bus_address & (size - 1);
        const std::uint32_t chunk = std::min(n, size - offset);
        // Each chunk goes through the chip's program path, unlike load_game, which writes by flash
        // position.
        flash_chip.program_run(slot_base(slot) + offset, data, chunk, false);
        bus_address += chunk;
        data += chunk;
        n -= chunk;
    }
}

void sim_ws_cartridge::load_game(unsigned int game_slot, const std::vector<unsigned char>& image) {
    if (game_slot >= slot_layout.num_slots) {
        throw std::invalid_argument("slot " + std::to_string(game_slot) + " does not exist");
    }
    // An empty image passes this check and loads nothing.
    if (image.size() > slot_layout.slot_size()) {
        throw std::invalid_argument("the game is larger than its slot");
    }
    const std::uint32_t n = static_cast<std::uint32_t>(image.size());
    // Placing the image at the slot's top puts its trailer in the slot's last bytes. Example: a
    // 512 KiB image in slot 1 of 16 MiB slots starts at 0x1000000 + 0x1000000 - 0x80000 =
    // 0x1F80000.
    flash_chip.load(slot_base(game_slot) + slot_layout.slot_size() - n, image.data(), n);
}

std::vector<unsigned char> sim_ws_cartridge::flash_contents(std::uint32_t address,
                                                            std::uint32_t n) const {
    std::vector<unsigned char> v(n);
    // Reads by absolute flash position, whatever slot is selected.
    flash_chip.peek_run(address, v.data(), n);
    return v;
}

std::vector<unsigned char> sim_ws_cartridge::slot_contents(unsigned int content_slot) const {
    return flash_contents(slot_base(content_slot), slot_layout.slot_size());
}

std::vector<unsigned char> sim_ws_cartridge::sram_contents(std::uint32_t address,
                                                           std::uint32_t n) const {
    std::vector<unsigned char> v(n);
    save_ram.read_run(address, v.data(), n);
    return v;
}
