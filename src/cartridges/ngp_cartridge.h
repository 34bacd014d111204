#pragma once

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_comparison.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

class ngp_chip;
class task_controller;

// A Neo Geo Pocket cartridge: one or two flash chips, one game slot per chip.
class ngp_cartridge : public cartridge {
public:
    // The 64-byte game header at the start of each slot (game_metadata.h).
    using game_metadata = ngp_game_metadata;

    // How many status polls an erase may take before it is given up. Each poll
    // is a USB round trip of at least 2 ms on the programmers, so the default
    // allows a minute, four times the worst-case block erase of the chips.
    static constexpr unsigned int DEFAULT_ERASE_POLL_LIMIT = 30000;

    explicit ngp_cartridge(tandro_device* device);
    ~ngp_cartridge() override;

    // Whether a cartridge answers in the programmer's slot.
    static bool test_for_cartridge(tandro_device* device);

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
    // first difference is counted from the start of the slot (slot -1: of
    // the whole cartridge).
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
    const ngp_game_metadata* game_header(int slot) const override;

    void set_erase_poll_limit(unsigned int polls);
    unsigned int erase_poll_limit() const;

    // The read policy that set_read_policy gave (once, unless told otherwise).
    const read_policy& get_read_policy() const;

private:
    struct chip_range {
        unsigned int first;
        unsigned int end;
    };

    struct chip_reader;

    void check_initialised() const;
    chip_reader reader_of(chip_range range, task_controller* controller);
    data_comparison compare_game(std::istream& in, int slot, task_controller* controller,
                                 comparison_mode mode);
    data_comparison compare_save(std::istream& in, int slot, task_controller* controller,
                                 comparison_mode mode);
    chip_range range_of(int slot) const;
    chip_range input_range(const std::istream& in, int slot) const;
    uint64_t range_bytes(chip_range range) const;
    void build_descriptor();
    void wait_for_erase(ngp_chip& chip, task_controller* controller);
    void write_transfer(chip_range range, task_controller* controller, uint64_t total,
                        const std::function<uint64_t(ngp_chip*&)>& walk);
    void confirm_chips(chip_range range);

    bool initialised;
    tandro_device* device;
    cartridge_descriptor* layout;
    unsigned int chip_count;
    ngp_chip* chips[2];
    std::vector<game_metadata> metadata;
    unsigned int poll_limit;
    read_policy policy;
};
