#pragma once

#include "base/cartridge_type.h"
#include "cartridges/cartridge_comparison.h"
#include "cartridges/game_metadata.h"
#include "devices/tandro_device.h"

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

class task_controller;
struct cartridge_descriptor;

// The cartridge in a programmer. Slot -1 in the transfers means the whole cartridge.
class cartridge {
public:
    cartridge() = default;
    cartridge(const cartridge&) = delete;
    cartridge& operator=(const cartridge&) = delete;
    virtual ~cartridge();

    virtual system_type system() const = 0;
    virtual cartridge_type type() const = 0;
    virtual const cartridge_descriptor* descriptor() const = 0;
    virtual void init() = 0;
    virtual void backup_cartridge_game_data(std::ostream& out, int slot,
                                            task_controller* controller) = 0;
    virtual void restore_cartridge_game_data(std::istream& in, int slot,
                                             task_controller* controller) = 0;
    virtual bool compare_cartridge_game_data(std::istream& in, int slot,
                                             task_controller* controller) = 0;
    virtual void backup_cartridge_save_data(std::ostream& out, int slot,
                                            task_controller* controller) = 0;
    virtual void restore_cartridge_save_data(std::istream& in, int slot,
                                             task_controller* controller) = 0;
    virtual bool compare_cartridge_save_data(std::istream& in, int slot,
                                             task_controller* controller) = 0;
    virtual unsigned int num_slots() const = 0;
    virtual unsigned int slot_size(int slot) const = 0;
    virtual std::string fetch_game_name(int slot) = 0;

    // ---- What the operations, the checks, the catalogs and the front ends
    // ask of a cartridge besides. The defaults are those of a cartridge of
    // another kind: it reads as it always does, knows only the answers of its
    // comparisons and keeps nothing of its games.

    // How the backups, comparisons and read-backs read the cartridge from now
    // on (read_policy.h). The default changes nothing.
    virtual void set_read_policy(const read_policy& reading);

    // compare_cartridge_game_data (and _save_data) read to the end of the file
    // unless cancelled, so that they tell where and by how many bytes the
    // cartridge differs (cartridge_comparison.h). The default knows only the
    // answer of compare_cartridge_game_data (complete stays false).
    virtual data_comparison compare_game_data_in_full(std::istream& in, int slot,
                                                      task_controller* controller);
    virtual data_comparison compare_save_data_in_full(std::istream& in, int slot,
                                                      task_controller* controller);

    // Where the first difference of a read-back lies when the cartridge
    // cannot tell it.
    static constexpr std::uint64_t UNKNOWN_ADDRESS = ~std::uint64_t{0};
    // Read back after a restore: compares the cartridge with what
    // restore_cartridge_game_data (or _save_data) wrote from `in` into the
    // slot, with the same checks and progress as those (a file the restore
    // would refuse is an error). True when equal (or cancelled before a
    // difference was seen); otherwise false, with *first_difference (unless
    // null) the cartridge address of the first byte that differs. The default
    // compares with compare_cartridge_game_data (or _save_data) and gives
    // UNKNOWN_ADDRESS.
    virtual bool verify_written_game_data(std::istream& in, int slot, task_controller* controller,
                                          std::uint64_t* first_difference);
    virtual bool verify_written_save_data(std::istream& in, int slot, task_controller* controller,
                                          std::uint64_t* first_difference);

    // The Neo Geo Pocket game header of a slot, or the WonderSwan footer, as
    // the cartridge read it when it was built; null where the cartridge keeps
    // none (the defaults). Either may throw for a cartridge that was not
    // initialised or a slot it does not have.
    virtual const ngp_game_metadata* game_header(int slot) const;
    virtual const ws_game_metadata* game_footer(int slot) const;
    // The size of the game in a slot as the cartridge itself states it (a
    // WonderSwan footer's ROM size code); 0 when it states none (the default).
    virtual unsigned int get_game_size(int slot) const;
};
