#pragma once

#include "base/cartridge_type.h"
#include "devices/tandro_device.h"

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
};
