#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class sim_flash_chip;
class sim_sram;
class sim_usb_device;

// Keeps the memories of emulated cartridges in a directory between runs, so
// that what one run writes to an emulated cartridge is there in the next.
//
// Each memory lives in a folder of its own below the directory, named when it
// is attached. The folder holds one file per block (flash) or page (SRAM) that
// has storage, named by the block's first address in eight hexadecimal digits
// and holding exactly the block's bytes; a block without a file is blank. So
// the state is as sparse as the emulated memory: a 128 MiB flash costs only
// the blocks that were ever written. save() writes only the blocks that
// changed since they were loaded or last saved, each through a temporary file
// renamed into place, and removes the files of blocks erased since.
//
// The directory is locked for the life of the store, so two runs never mix
// their writes; a second store on the same directory fails at once.
class sim_state_store {
public:
    // Creates the directory if it is missing and locks it. Throws
    // std::runtime_error naming the problem when it cannot.
    explicit sim_state_store(const std::string& directory);
    sim_state_store(const sim_state_store&) = delete;
    sim_state_store& operator=(const sim_state_store&) = delete;
    ~sim_state_store();

    const std::string& directory() const { return dir; }

    // Puts back the contents saved under `name` (a relative path of plain
    // names, such as "SERIAL/flash0"), replacing the memory's contents; a
    // memory never saved keeps the contents it has. The memory is remembered
    // for save() and must outlive the store or be saved before it goes.
    // Throws std::runtime_error when the saved contents do not fit the memory.
    void attach(const std::string& name, sim_flash_chip& chip);
    void attach(const std::string& name, sim_sram& sram);
    // Attaches every memory of an emulated programmer's cartridge under its
    // serial number: "flash0", "flash1" for the chips of a Neo Geo Pocket
    // cartridge, "flash" and "sram" for a WonderSwan cartridge. The device
    // (and so its cartridge) must stay alive until saved.
    void attach_device(sim_usb_device& device);

    // Writes what changed. Throws std::runtime_error naming the file on failure.
    void save();

    // The names attached so far, in order.
    std::vector<std::string> names() const;

    class memory;

private:
    void attach(const std::string& name, std::unique_ptr<memory> m);

    std::string dir;
    int lock_fd = -1;
    std::vector<std::unique_ptr<memory>> memories;
};
