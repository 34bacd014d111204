#pragma once

#include "sim/sim_clock.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

struct sim_flash_block {
    std::uint32_t base_address = 0;
    std::uint32_t num_bytes = 0;
};

// Everything that tells one flash part from another. The command state
// machine itself is the same for all of them.
struct sim_flash_chip_config {
    unsigned char manufacturer_id = 0x98;
    unsigned char device_id = 0x2F;
    std::uint32_t num_bytes = 0;
    // In address order, covering 0 .. num_bytes - 1 without gaps.
    std::vector<sim_flash_block> blocks;
    // Indexes into `blocks` of the blocks that are neither erased nor programmed.
    std::vector<unsigned int> protected_blocks;
    unsigned char factory_protection = 0x85;

    // Command cycles: the two unlock addresses, compared on their low
    // `command_address_bits` bits (the chip ignores the upper address lines).
    std::uint32_t unlock_address_1 = 0x5555;
    std::uint32_t unlock_address_2 = 0x2AAA;
    unsigned int command_address_bits = 15;
    bool supports_unlock_bypass = true;

    // Autoselect codes, by the low `autoselect_address_bits` bits of the read
    // address. A code address of NO_CODE is not answered (reads 0x00).
    static constexpr std::uint32_t NO_CODE = 0xFFFFFFFF;
    unsigned int autoselect_address_bits = 8;
    std::uint32_t manufacturer_id_address = 0;
    std::uint32_t device_id_address = 1;
    std::uint32_t factory_protection_address = 3;
    // Read at (block base) | this address, 0x01 when the block is protected.
    std::uint32_t block_protection_address = 2;

    std::uint64_t block_erase_ns = 700000000;
    std::uint64_t chip_erase_ns = 11000000000ULL;
    std::uint64_t byte_program_ns = 9000;
};

// A byte-wide flash chip on an emulated cartridge bus. Programming only
// clears bits; an erase takes its modelled time, during which every read
// returns a toggling status byte and commands are ignored. Storage is sparse:
// a block is allocated on its first programmed byte and freed by its erase.
class sim_flash_chip {
public:
    // Throws std::invalid_argument when the block layout does not cover the chip.
    sim_flash_chip(const sim_flash_chip_config& config, std::shared_ptr<sim_clock> clock);
    sim_flash_chip(const sim_flash_chip&) = delete;
    sim_flash_chip& operator=(const sim_flash_chip&) = delete;
    ~sim_flash_chip();

    const sim_flash_chip_config& config() const { return cfg; }
    std::uint32_t size() const { return cfg.num_bytes; }
    // The clock is shared with the programmer the chip sits in.
    void set_clock(std::shared_ptr<sim_clock> clock);
    const std::shared_ptr<sim_clock>& clock() const { return clk; }

    // One bus cycle each. Addresses wrap at the chip size.
    unsigned char read(std::uint32_t address);
    void write(std::uint32_t address, unsigned char data);

    // Fast paths with exactly the effect of the bus cycles they stand for.
    // n reads of successive addresses:
    void read_run(std::uint32_t address, unsigned char* out, std::uint32_t n);
    // What a programmer's firmware does to program a run of bytes: either the
    // full sequence (unlock, 0xA0, address <- data) per byte, or unlock
    // bypass once, the two-cycle bypass program per byte, and the bypass exit.
    // The clock advances by the program time of each programmed byte.
    void program_run(std::uint32_t address, const unsigned char* data, std::uint32_t n,
                     bool bypass);

    // State as the outside world could see it.
    bool is_erasing();
    bool in_autoselect() const { return mode == MODE_AUTOSELECT; }
    bool in_bypass() const { return mode == MODE_BYPASS; }
    bool is_protected(unsigned int block) const;
    unsigned int block_index(std::uint32_t address) const;

    // Power, as a cartridge pulled from its programmer loses it. A chip
    // without power keeps its array and nothing else: an erase under way is
    // cut off part way (the share of the block that its elapsed time covers
    // reads erased, from the block's start; the rest keeps its old bytes;
    // an erase that would never end counts as stuck half way), and a command
    // sequence half entered, autoselect and unlock bypass are gone. A byte
    // program ends inside the bus cycle that starts it, so none is ever cut
    // off. After power_on() the chip reads its array. Both may be called
    // again without harm.
    void power_off();
    void power_on();
    bool is_powered() const { return powered; }

    // Faults: every erase started from now on never ends (until cleared).
    void set_erase_never_ends(bool never_ends) { erase_never_ends = never_ends; }
    // Protect or unprotect a block from now on.
    void set_protected(unsigned int block, bool is_protected);
    // A worn cell: from now on the bits of mask at address never program
    // (they keep reading 1 whatever is written; an erase still sets them).
    // A mask of 0 mends the byte.
    void set_stuck_bits(std::uint32_t address, unsigned char mask);
    // A dirty contact, as array reads see it. The next read of address
    // answers its byte with every bit inverted, once. Every read of a byte in
    // [first, first + n) answers another value than its array holds and than
    // the byte's previous read gave (a contact that never settles), until
    // cleared with n = 0.
    void misread_once(std::uint32_t address);
    void set_unsettled(std::uint32_t first, std::uint32_t n);

    // Raw access to the contents for tests and fixtures; no bus cycles, no time.
    unsigned char peek(std::uint32_t address) const;
    void peek_run(std::uint32_t address, unsigned char* out, std::uint32_t n) const;
    void poke(std::uint32_t address, unsigned char data);
    void load(std::uint32_t address, const unsigned char* data, std::uint32_t n);
    void fill(std::uint32_t address, std::uint32_t n, unsigned char value);
    // Bytes of storage held for programmed blocks.
    std::uint64_t allocated_bytes() const;

    // The contents by erase block, for keeping them between runs: the
    // block's bytes, or null while the block holds no storage (it reads as
    // erased). No bus cycles, no time.
    unsigned int num_blocks() const { return static_cast<unsigned int>(cfg.blocks.size()); }
    const unsigned char* block_contents(unsigned int block) const;
    // Puts back a block's contents (its num_bytes bytes), or makes it blank
    // and frees its storage for null. Protection does not apply.
    void set_block_contents(unsigned int block, const unsigned char* data);
    // Bus cycles seen so far (reads and writes), fast paths included.
    std::uint64_t bus_reads() const { return reads; }
    std::uint64_t bus_writes() const { return writes; }

private:
    enum chip_mode { MODE_READ, MODE_AUTOSELECT, MODE_BYPASS };
    enum command_step {
        STEP_IDLE,
        STEP_UNLOCK_1,
        STEP_UNLOCK_2,
        STEP_PROGRAM,
        STEP_ERASE_SETUP,
        STEP_ERASE_UNLOCK_1,
        STEP_ERASE_UNLOCK_2,
        STEP_BYPASS_PROGRAM,
        STEP_BYPASS_RESET,
    };

    bool is_command_address(std::uint32_t address, std::uint32_t command_address) const;
    void finish_erase_if_due();
    void start_erase(int block, std::uint64_t duration_ns);
    void erase_block_contents(unsigned int block);
    void cut_erase_short();
    void program(std::uint32_t address, unsigned char data);
    void invalid_command();
    unsigned char autoselect_code(std::uint32_t address) const;
    unsigned char* block_storage(unsigned int block); // allocates
    const unsigned char* block_storage_if_any(unsigned int block) const;
    std::uint32_t wrap(std::uint32_t address) const;

    sim_flash_chip_config cfg;
    std::shared_ptr<sim_clock> clk;
    std::vector<bool> protection;
    std::vector<std::unique_ptr<std::vector<unsigned char>>> storage;

    chip_mode mode = MODE_READ;
    command_step step = STEP_IDLE;
    bool erasing = false;
    int erase_target = -1; // block index, -1 for the whole chip
    std::uint64_t erase_start_ns = 0;
    std::uint64_t erase_end_ns = 0;
    std::uint64_t erase_duration_ns = 0;
    bool erase_never_ends = false;
    bool powered = true;
    std::map<std::uint32_t, unsigned char> stuck_bits; // by address
    // Reads of a dirty contact.
    void disturb(std::uint32_t address, unsigned char* out, std::uint32_t n);
    std::set<std::uint32_t> misreads; // addresses still to misread
    std::uint32_t unsettled_first = 0;
    std::vector<unsigned char> unsettled_reads; // reads so far, by byte of the region
    bool toggle = false;
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
};

// Layouts of the known parts.
// Neo Geo Pocket: 64 KiB blocks, the top 64 KiB split 32/8/8/16 KiB.
std::vector<sim_flash_block> sim_ngp_block_layout(unsigned int num_blocks);
// WonderSwan: uniform 128 KiB blocks.
std::vector<sim_flash_block> sim_uniform_block_layout(std::uint32_t num_bytes,
                                                      std::uint32_t block_bytes);
