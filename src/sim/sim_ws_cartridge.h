#pragma once

#include "sim/sim_clock.h"
#include "sim/sim_flash_chip.h"
#include "sim/sim_sram.h"
#include "sim/sim_timing.h"

#include <cstdint>
#include <memory>
#include <vector>

// How the WonderSwan programmer divides its cartridge's flash into slots, and
// what it says about them in its cartridge-info reply.
struct sim_ws_slot_layout {
    // Slots of equal size 2^slot_size_exponent bytes. Slot i occupies the flash
    // from i * slot size upwards; num_slots * slot size must fit the flash.
    unsigned int num_slots = 8;
    unsigned int slot_size_exponent = 24;
    // Flags of the cartridge-info reply (bytes 1 and 2): whether the number of
    // slots and the slot size it reports are valid.
    bool reports_slot_count = true;
    bool reports_slot_size = true;

    std::uint32_t slot_size() const { return std::uint32_t(1) << slot_size_exponent; }
};

// The 10-byte footer at the end of a WonderSwan game image.
struct sim_ws_footer {
    unsigned char developer_id = 0x01;
    unsigned char minimum_system = 0x01;
    unsigned char game_id = 0x01;
    unsigned char game_version = 0x00;
    unsigned char rom_size = 0x02;
    unsigned char save_type = 0x00;
    unsigned char flags = 0x04;
    unsigned char rtc_flag = 0x00;
};

// A game image of `size` bytes (at least 16) with pseudo-random contents drawn
// from `seed`, ending in the last 16 bytes of a real image: the start-up jump,
// a zero byte, the footer, and the 16-bit sum of every byte but the last two
// (stored low byte first).
std::vector<unsigned char> sim_ws_game_image(std::uint32_t size, const sim_ws_footer& footer,
                                             std::uint32_t seed);
// The image size that a footer's ROM size code stands for; 0 for a code without one.
std::uint32_t sim_ws_rom_size_bytes(unsigned char rom_size);

// The WonderSwan flash cartridge behind the programmer: one byte-wide flash chip
// of 128 MiB in 1024 blocks of 128 KiB (command addresses 0xAAA and 0x555, ids
// 0xC2 and 0x7E at addresses 0 and 2 in autoselect), stored sparsely, and a
// battery-backed save SRAM of 4 MiB.
//
// Slot window: the programmer maps one slot at a time onto the cartridge bus
// (slot 0 after power-up). A flash bus address a reaches the flash at
//     selected slot * slot size + (a mod slot size):
// the mapper drives the address lines from the slot size upwards from its slot
// register and ignores the bus's own lines there. So inside the selected slot
// the bus addresses run from 0 to the slot size - 1, and an address given as a
// flash position (slot base + offset, as the host's block erase does) reaches
// the same byte as the offset alone. The command addresses 0xAAA and 0x555 are
// decoded on their low 12 bits and so work in every slot. Bus addresses are at
// most 25 bits wide, so a slot is at most 32 MiB.
//
// SRAM bus addresses wrap at the SRAM size (its upper address lines are not
// decoded). Nothing here takes a lock: use the programmer's lock (or no
// concurrent transfers) when touching the cartridge from another thread.
class sim_ws_cartridge {
public:
    static constexpr std::uint32_t FLASH_SIZE = 0x8000000;
    static constexpr std::uint32_t BLOCK_SIZE = 0x20000;
    static constexpr std::uint32_t SRAM_SIZE = 0x400000;
    static constexpr unsigned char MANUFACTURER_ID = 0xC2;
    static constexpr unsigned char DEVICE_ID = 0x7E;
    static constexpr unsigned int MIN_SLOT_SIZE_EXPONENT = 17;
    static constexpr unsigned int MAX_SLOT_SIZE_EXPONENT = 25;

    // The chip configuration: the WonderSwan flash with the given timing.
    static sim_flash_chip_config flash_config(const sim_timing& timing = sim_timing());

    // Throws std::invalid_argument for a layout that the flash or the bus cannot hold.
    explicit sim_ws_cartridge(const sim_ws_slot_layout& layout,
                              std::shared_ptr<sim_clock> clock = nullptr,
                              const sim_timing& timing = sim_timing());
    sim_ws_cartridge(const sim_ws_cartridge&) = delete;
    sim_ws_cartridge& operator=(const sim_ws_cartridge&) = delete;

    const sim_ws_slot_layout& layout() const { return slot_layout; }
    const std::shared_ptr<sim_clock>& clock() const { return flash_chip.clock(); }
    sim_flash_chip& flash() { return flash_chip; }
    const sim_flash_chip& flash() const { return flash_chip; }
    sim_sram& sram() { return save_ram; }
    const sim_sram& sram() const { return save_ram; }

    // The cartridge's power comes over USB through the programmer built into
    // it. Unplugged, the flash forgets every command, mode and erase under way
    // (sim_flash_chip::power_off); powered again, it reads its array and the
    // slot register is back at slot 0. The SRAM keeps its contents on its
    // battery.
    void power_off();
    void power_on();

    // The programmer's slot register. Selecting a slot that does not exist
    // returns false and changes nothing.
    bool select_slot(unsigned int slot);
    unsigned int selected_slot() const { return slot; }
    std::uint32_t slot_base(unsigned int slot) const { return slot * slot_layout.slot_size(); }
    // The flash position that a flash bus address reaches in the selected slot.
    std::uint32_t flash_address(std::uint32_t bus_address) const;

    // Bus cycles as the programmer performs them; memory 0 = flash, 1 = SRAM.
    unsigned char read(unsigned char memory, std::uint32_t address);
    void write(unsigned char memory, std::uint32_t address, unsigned char data);
    // n reads or writes of successive bus addresses, with the same effect as
    // the single cycles (a run that passes the slot's end goes on at its start).
    void read_run(unsigned char memory, std::uint32_t address, unsigned char* out, std::uint32_t n);
    void write_sram_run(std::uint32_t address, const unsigned char* data, std::uint32_t n);
    // The programmer's flash programming of n bytes from a bus address, byte by
    // byte with the full program sequence. The clock advances by the program time.
    void program_flash(std::uint32_t bus_address, const unsigned char* data, std::uint32_t n);

    // Fixtures and checks, by flash position; no bus cycles and no time.
    // A game goes to the top of its slot, so that its footer ends the slot.
    void load_game(unsigned int slot, const std::vector<unsigned char>& image);
    std::vector<unsigned char> flash_contents(std::uint32_t flash_address, std::uint32_t n) const;
    std::vector<unsigned char> slot_contents(unsigned int slot) const;
    std::vector<unsigned char> sram_contents(std::uint32_t address, std::uint32_t n) const;

private:
    sim_ws_slot_layout slot_layout;
    sim_flash_chip flash_chip;
    sim_sram save_ram;
    unsigned int slot = 0;
};
