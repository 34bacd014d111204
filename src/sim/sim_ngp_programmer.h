#pragma once

#include "devices/programmer_models.h"
#include "sim/sim_flash_chip.h"
#include "sim/sim_timing.h"
#include "sim/sim_usb_device.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One flash chip of a Neo Geo Pocket cartridge, as the cartridge factories take it.
struct sim_ngp_chip_spec {
    // 0xAB 512 KiB (11 blocks), 0x2C 1 MiB (19 blocks), 0x2F 2 MiB (35 blocks);
    // any other id gets the 512 KiB layout.
    unsigned char device_id = 0x2F;
    unsigned char manufacturer_id = 0x98;
    // 0x85 on the maker's flash cartridges; retail cartridges carry others (0x83, ...).
    unsigned char factory_protection = 0x85;
    std::vector<unsigned int> protected_blocks;
};

// The flash part of a Neo Geo Pocket cartridge: command cycles at 0x5555 and
// 0x2AAA (15 address bits), autoselect codes at 0 (manufacturer), 1 (device),
// 3 (factory protection) and block base | 2 (block protection).
sim_flash_chip_config sim_ngp_chip_config(const sim_ngp_chip_spec& spec,
                                          const sim_timing& timing = sim_timing());

// The 64-byte game header at address 0 of each chip.
struct sim_ngp_game_header {
    std::string notice = "COPYRIGHT BY SNK CORPORATION"; // at most 28 bytes are kept
    std::uint32_t startup_address = 0x00200040;
    std::uint16_t game_id = 0x0001;
    unsigned char game_version = 0x00;
    unsigned char compatible_system = 0x10;
    std::string game_name = "SIM GAME"; // at most 12 bytes are kept

    std::array<unsigned char, 64> bytes() const;
};

// A cartridge: one or two flash chips at chip index 0 and 1.
class sim_ngp_cartridge {
public:
    explicit sim_ngp_cartridge(std::vector<std::unique_ptr<sim_flash_chip>> chips);
    ~sim_ngp_cartridge();

    unsigned int num_chips() const { return static_cast<unsigned int>(flash.size()); }
    // Null when the cartridge has no chip at that index.
    sim_flash_chip* chip(unsigned int index) const;
    void set_clock(const std::shared_ptr<sim_clock>& clock);
    // The cartridge's power comes from the programmer it is in: every chip
    // loses it when the cartridge is pulled out (or the programmer
    // unplugged) and comes up as after power-on when it is back.
    void power_off();
    void power_on();

private:
    std::vector<std::unique_ptr<sim_flash_chip>> flash;
};

// An emulated Neo Geo Pocket programmer answering the 64-byte packets of the
// Neo Geo Pocket protocol.
//
// Two products: the "Neo Geo USB Pellix" (0x4256), built into its flash
// cartridge, and the "Neo Geo Tandro" (0x4178), a link programmer whose
// cartridge can be inserted and removed at any time. Bus reads of a chip
// that is not there (no cartridge, or no chip at that index) answer 0x90;
// writes to it are lost.
//
// Exchanges: get-version answers the firmware version; read answers a read
// reply echoing the address and chip; write answers success (0x11); bulk read
// answers N data packets; program-32 and program-N program their bytes and
// then answer success (program-N with a count outside 1..32 answers failure,
// 0x10); bulk program takes N data packets, programs each as it arrives and
// then answers 0x08 with the count. Programming uses the full program
// sequence per byte, or unlock bypass when the command's bypass flag is 1,
// and takes the chips' program time. Blink-LED and SPI answer success; an
// unknown code answers failure. A packet shorter than 64 bytes is dropped.
class sim_ngp_programmer : public sim_usb_device {
public:
    static constexpr unsigned int PRODUCT_PELLIX = NGP_PELLIX_PRODUCT_ID;
    static constexpr unsigned int PRODUCT_TANDRO = NGP_TANDRO_PRODUCT_ID;
    // What the cartridge bus reads where no chip answers.
    static constexpr unsigned char NO_CHIP_BYTE = 0x90;

    // product_id is PRODUCT_PELLIX or PRODUCT_TANDRO. The cartridge may be
    // null for a link programmer (nothing inserted). Its chips are moved to
    // this programmer's clock and powered on.
    sim_ngp_programmer(unsigned int product_id, std::unique_ptr<sim_ngp_cartridge> cartridge,
                       const std::string& serial_number = "SIM0001",
                       std::shared_ptr<sim_clock> clock = nullptr);
    ~sim_ngp_programmer() override;

    bool is_integrated() const { return ids().product_id == PRODUCT_PELLIX; }
    void set_firmware_version(unsigned char major, unsigned char minor);

    // Link programmer only (std::logic_error on the integrated one): insert a
    // cartridge (replacing none: std::logic_error when one is already in) or
    // pull it out; also allowed while the host is talking to the programmer.
    // A pulled cartridge has no power (sim_flash_chip::power_off) and an
    // inserted one is powered on.
    void insert_cartridge(std::unique_ptr<sim_ngp_cartridge> cartridge);
    std::unique_ptr<sim_ngp_cartridge> remove_cartridge();
    bool has_cartridge() const;
    // Takes the cartridge (and so the flash contents) out of an unplugged
    // programmer of either product, so that the same hardware can be plugged
    // in again as a fresh device; an unplugged programmer gives its
    // cartridge no power, so it comes out powered off. std::logic_error while
    // still connected.
    std::unique_ptr<sim_ngp_cartridge> take_cartridge_after_unplug();
    // The inserted cartridge and its chips (null when absent), for tests.
    sim_ngp_cartridge* cartridge() const;
    sim_flash_chip* chip(unsigned int index) const;

    // Commands received, by message code (bulk program data packets not counted).
    std::uint64_t commands_received(unsigned char code) const;

    // A dirty contact: the n-th read command from now (a single read or a
    // bulk read; 1 = the next) finds no chip, as if the cartridge had lost
    // contact for that command alone, and answers NO_CHIP_BYTE in every byte.
    void lose_contact_for_one_read(std::uint64_t nth_read_command = 1);

protected:
    void handle_packet(const unsigned char* packet, unsigned int size) override;
    void build_failure_reply(unsigned char* packet) override;
    void reset_protocol() override;

private:
    void handle_command(const unsigned char* packet);
    void handle_bulk_program_data(const unsigned char* packet);
    void reply(const unsigned char* packet);
    void reply_result(bool success);
    // Counts a read command; true when it is the one without contact.
    bool reading_without_contact();
    unsigned char bus_read(unsigned char chip, std::uint32_t address);
    void bus_write(unsigned char chip, std::uint32_t address, unsigned char data);
    void bus_read_run(unsigned char chip, std::uint32_t address, unsigned char* out,
                      std::uint32_t n);
    void bus_program(unsigned char chip, std::uint32_t address, const unsigned char* data,
                     std::uint32_t n, bool bypass);

    std::unique_ptr<sim_ngp_cartridge> inserted;
    unsigned char version_major = 1;
    unsigned char version_minor = 0;
    std::array<std::uint64_t, 256> command_counts{};
    // Read commands so far, and the one that loses contact (0: none).
    std::uint64_t read_commands = 0;
    std::uint64_t contact_lost_at = 0;

    // A bulk program in progress.
    unsigned int bulk_left = 0;
    unsigned int bulk_done = 0;
    std::uint32_t bulk_address = 0;
    unsigned char bulk_chip = 0;
    bool bulk_bypass = false;
    bool bulk_failing = false;
};

// Factories for tests and the emulated-device registry.
std::unique_ptr<sim_ngp_cartridge>
sim_make_ngp_cartridge(const std::vector<sim_ngp_chip_spec>& chips,
                       const sim_timing& timing = sim_timing());
// A blank flash cartridge of the maker (factory protection 0x85).
std::unique_ptr<sim_ngp_cartridge> sim_make_ngp_flash_cartridge(unsigned char device_id = 0x2F,
                                                                unsigned int num_chips = 2);
// A retail cartridge (factory protection 0x83): every chip holds game bytes
// derived from the header's game id and the header itself at address 0.
std::unique_ptr<sim_ngp_cartridge>
sim_make_ngp_retail_cartridge(const sim_ngp_game_header& header = sim_ngp_game_header(),
                              unsigned char device_id = 0x2C, unsigned int num_chips = 1,
                              unsigned char manufacturer_id = 0x98);
// A "Neo Geo USB Pellix" in its flash cartridge (by default two 2 MiB chips).
std::unique_ptr<sim_ngp_programmer>
sim_make_ngp_pellix(std::unique_ptr<sim_ngp_cartridge> cartridge = nullptr,
                    const std::string& serial_number = "SIM-NGP-PX-0001");
// A "Neo Geo Tandro" link programmer, empty or with a cartridge inserted.
std::unique_ptr<sim_ngp_programmer>
sim_make_ngp_tandro(std::unique_ptr<sim_ngp_cartridge> cartridge = nullptr,
                    const std::string& serial_number = "SIM-NGP-TD-0001");
