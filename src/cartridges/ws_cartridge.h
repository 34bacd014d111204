#pragma once

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_comparison.h"
#include "cartridges/cartridge_descriptor.h"

#include <cstdint>
#include <functional>
#include <vector>

class tandro_device;
class task_controller;
class ws_rom_chip;
class ws_sram_chip;

// A WonderSwan flash cartridge: one 128 MiB flash in 128 KiB blocks, split by
// the programmer into equal slots (one mapped onto the bus at a time, games at
// the top of their slot), and a 4 MiB save SRAM.
class ws_cartridge : public cartridge {
public:
    // The last 10 bytes of a WonderSwan game image (game_metadata.h).
    using game_metadata = ws_game_metadata;

    // Polls of a running block erase before it is given up. Each poll is two
    // USB round trips of at least 1 ms each, so this waits at least 20 s on
    // the programmer, several times the worst-case erase of a 128 KiB block.
    static constexpr unsigned int max_erase_polls = 10000;
    static constexpr unsigned int save_size = 0x400000;

    explicit ws_cartridge(tandro_device* device);
    ~ws_cartridge() override;

    system_type system() const override;
    cartridge_type type() const override;
    const cartridge_descriptor* descriptor() const override;
    void init() override;
    void backup_cartridge_game_data(std::ostream& out, int slot,
                                    task_controller* controller) override;
    void restore_cartridge_game_data(std::istream& in, int slot,
                                     task_controller* controller) override;
    bool compare_cartridge_game_data(std::istream& in, int slot,
                                     task_controller* controller) override;
    void backup_cartridge_save_data(std::ostream& out, int slot,
                                    task_controller* controller) override;
    void restore_cartridge_save_data(std::istream& in, int slot,
                                     task_controller* controller) override;
    bool compare_cartridge_save_data(std::istream& in, int slot,
                                     task_controller* controller) override;
    unsigned int num_slots() const override;
    unsigned int slot_size(int slot) const override;
    std::string fetch_game_name(int slot) override;

    const game_metadata* get_game_metadata(int slot) const;

    // The project's own part of the interface (cartridge.h). A read-back's
    // first difference is the bus address inside the slot (slot -1: the
    // position in the whole flash; save data: the save memory address).
    void set_read_policy(const read_policy& reading) override;
    data_comparison compare_game_data_in_full(std::istream& in, int slot,
                                              task_controller* controller) override;
    data_comparison compare_save_data_in_full(std::istream& in, int slot,
                                              task_controller* controller) override;
    bool verify_written_game_data(std::istream& in, int slot, task_controller* controller,
                                  uint64_t* first_difference) override;
    bool verify_written_save_data(std::istream& in, int slot, task_controller* controller,
                                  uint64_t* first_difference) override;
    // get_game_metadata(slot).
    const ws_game_metadata* game_footer(int slot) const override;
    // The size that the slot's footer states; 0 for none.
    unsigned int get_game_size(int slot) const override;

    // The read policy that set_read_policy gave (once, unless told otherwise).
    const read_policy& get_read_policy() const;

    static unsigned int calculate_game_size(int rom_size);

    // The steps of init().
    void build_cartridge_destriptor();
    void build_chip_descriptor(unsigned int chip);
    void build_block_descriptor(unsigned int chip, unsigned int block);
    void build_slots_layout();
    void build_game_metadata(int slot);

private:
    // Where a transfer stands: slot, its flash base and size, the bus address
    // inside the slot, and the chip and block that hold the flash position.
    struct walk {
        int slot = 0;
        uint64_t base = 0;
        uint64_t size = 0;
        uint64_t offset = 0;
        unsigned int chip = 0;
        unsigned int block = 0;
    };

    // The cartridge address of where a walk stands: the bus address inside
    // the slot, or for slot -1 the position in the whole flash.
    static uint64_t address_of(const walk& w, int slot);

    void check_initialised() const;
    void check_game_data_layout() const;
    // The placement of a restored file, with the restore's checks in their
    // order: at the top of its slot, or over the whole flash. The restore and
    // its read-back walk from here. Returns the walk at the file's first byte,
    // with its size in *total.
    walk restore_walk(std::istream& in, int slot, task_controller* controller, uint64_t* total);
    data_comparison compare_game(std::istream& in, int slot, task_controller* controller,
                                 comparison_mode mode);
    data_comparison compare_save(std::istream& in, task_controller* controller,
                                 comparison_mode mode);
    uint64_t slot_base(int slot) const;
    unsigned int block_at(uint64_t position) const;
    const cartridge_descriptor::chip_descriptor::block_descriptor* block_of(const walk& w) const;
    unsigned int step_size(const walk& w, uint64_t remaining) const;
    void advance(walk& w, unsigned int n, bool more_follows);
    void map_slot(unsigned int slot);
    void wait_for_erase(task_controller* controller);
    void game_transfer(task_controller* controller, uint64_t total,
                       const std::function<uint64_t()>& walk);

    bool initialised;
    tandro_device* device;
    cartridge_descriptor* layout;
    ws_rom_chip* rom;
    ws_sram_chip* sram;
    std::vector<unsigned int> slot_sizes;
    std::vector<game_metadata> metadata;
    read_policy policy;
};
