#pragma once

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"
#include "sim/sim_flash_chip.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_usb_device.h"
#include "sim/sim_ws_cartridge.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class task_controller;

// A sweep of injected faults over cartridge operations: each fault kind is
// injected at each USB transfer of an operation (or at a dense sample of
// them), each time on a fresh emulated programmer, and the ending is judged.
// The runner (sim_sweep) takes any operation on any rig; the standard table
// (sim_sweep_operation) holds the twelve operations of the two front ends:
// game backup, flash and verify, save backup, restore and verify, on a Neo
// Geo Pocket flash cartridge in the link programmer and on the WonderSwan
// flash cartridge. Its flashes and restores run as the window and the
// command line run them: with the read-back of what they wrote; and the
// whole table can be swept with the cartridges reading twice.
//
// A clean ending is either a failure, with an exception that says what went
// wrong, the progress ended failed, the programmer closed and the flash chips
// back in read mode (no erase, autoselect or unlock bypass left behind), or a
// completion with the progress ended completed, the programmer closed and the
// right result: the same file as a run without the fault, the same answer of
// a verify, the same chip contents after a flash or restore (after a
// re-seat, bytes that the written file does not cover may instead be as they
// were before: an erase cut short by the power cut leaves them so). A backup
// or verify never changes the chips' contents. Anything else is unclean and
// is described.
//
// A pulled connection cuts the chips' power, and an erase that never ends
// cannot be stopped by any command; after those the chips are not judged. A
// pulled cartridge loses its power too and comes back as after power-on; it
// is judged once it is back in (one that stays out is pushed back in after
// the operation).
enum sim_sweep_fault {
    SWEEP_TIMEOUT,
    SWEEP_DISCONNECT,
    SWEEP_SHORT_TRANSFER,
    SWEEP_FAILURE_REPLY,
    // Every erase of the operation never ends (one run per operation).
    SWEEP_ERASE_NEVER_ENDS,
    // The cartridge is pulled out of the link programmer before the n-th
    // transfer and stays out (Neo Geo Pocket only: the WonderSwan programmer
    // is built into its cartridge).
    SWEEP_CARTRIDGE_REMOVED,
    // The cartridge is pulled out before the n-th transfer and pushed back in
    // before the next one: a loose contact.
    SWEEP_CARTRIDGE_REINSERTED,
    SWEEP_FAULT_KINDS
};

enum sim_sweep_outcome {
    SWEEP_FAILED_CLEANLY,
    SWEEP_COMPLETED_CORRECTLY,
    // The fault cannot happen there: a failure code in place of a raw data
    // packet, which carries no code and so reads as data; a cartridge pulled
    // from a programmer that has it built in.
    SWEEP_NOT_APPLICABLE,
    // A backup or verify that was wrong only because the cartridge lost
    // contact for the one read command in which the n-th transfer fell and
    // was back for the next: the programmer answers a read of an empty slot
    // with bytes like any others, so the protocol has nothing that tells the
    // host, short of reading everything twice. Counted apart, not as clean.
    SWEEP_UNDETECTABLE,
    SWEEP_UNCLEAN,
    SWEEP_OUTCOMES
};

const char* sim_sweep_fault_name(sim_sweep_fault fault);
const char* sim_sweep_outcome_name(sim_sweep_outcome outcome);

// The four faults of the USB transfers themselves.
const std::vector<sim_sweep_fault>& sim_sweep_transfer_faults();

struct sim_sweep_cell {
    std::uint64_t counts[SWEEP_OUTCOMES] = {};
    // What was unclean, and what undetectable, one line per run (at most a
    // few of each kept).
    std::vector<std::string> unclean;
    std::vector<std::string> undetectable;
};

struct sim_sweep_row {
    std::string operation;
    // USB transfers of the operation without a fault, and how many of them
    // had faults injected.
    std::uint64_t transfers = 0;
    std::uint64_t positions = 0;
    sim_sweep_cell cells[SWEEP_FAULT_KINDS];
};

// ---- the runner -------------------------------------------------------------

class sim_sweep_hook;

// The host stack on a fresh emulated programmer: the programmer object and
// the cartridge it built, with the sweep's hand on every USB transfer.
class sim_sweep_rig {
public:
    sim_sweep_rig(const sim_sweep_rig&) = delete;
    sim_sweep_rig& operator=(const sim_sweep_rig&) = delete;
    virtual ~sim_sweep_rig();

    sim_usb_device& programmer() const { return *sim; }
    tandro_device& device() const { return *host; }
    cartridge& cart() const { return *built; }
    sim_sweep_hook& hook() const { return *hooked; }

    // The flash chips, to be judged after a run.
    virtual std::vector<sim_flash_chip*> flash_chips() = 0;
    // Everything the operations can change, for comparing two rigs.
    virtual std::string contents() = 0;
    virtual void set_erase_never_ends() = 0;
    // False when the cartridge cannot be pulled out.
    virtual bool can_remove_cartridge() const { return false; }
    virtual void remove_cartridge() {}
    virtual void reinsert_cartridge() {}

protected:
    sim_sweep_rig() = default;
    // Puts the hook between the programmer and a host device of the given
    // protocol and builds the cartridge.
    void build(std::shared_ptr<sim_usb_device> programmer, bool ngp);

private:
    std::shared_ptr<sim_usb_device> sim;
    sim_sweep_hook* hooked = nullptr; // owned by the host device
    std::unique_ptr<tandro_device> host;
    std::unique_ptr<cartridge> built;
};

// A Neo Geo Pocket programmer of either product (the link programmer's
// cartridge can be pulled out); its contents are all of its chips.
std::unique_ptr<sim_sweep_rig> sim_sweep_ngp_rig(std::unique_ptr<sim_ngp_programmer> programmer);
// A WonderSwan programmer in its cartridge; its contents are every slot and
// the first 64 KiB of the save memory.
std::unique_ptr<sim_sweep_rig> sim_sweep_ws_rig(std::shared_ptr<sim_ws_cartridge> chips);

// What an operation does, which decides what its right result is.
enum sim_sweep_kind {
    // Reads the cartridge into `output`: the output of the run without a fault.
    SWEEP_BACKUP,
    // Writes the cartridge: the chips as the run without a fault leaves them.
    SWEEP_WRITE,
    // Answers equal (true) or different: the answer of the run without a fault.
    SWEEP_VERIFY,
    // Reads the cartridge (builds it, names a game); any result that comes
    // with a clean ending is right.
    SWEEP_PROBE,
};

struct sim_swept_operation {
    std::string name;
    sim_sweep_kind kind = SWEEP_PROBE;
    // A fresh rig for every run.
    std::function<std::unique_ptr<sim_sweep_rig>()> make_rig;
    // Runs the operation: a backup fills `output`, a verify returns its answer.
    std::function<bool(sim_sweep_rig&, task_controller*, std::string& output)> run;
    // A write: the bytes of sim_sweep_rig::contents() that its file covers,
    // as (offset, length).
    std::vector<std::pair<std::size_t, std::size_t>> covers;
    // Whether it reports progress to its controller (building a cartridge
    // does not), so that its final status can be judged.
    bool reports_progress = true;
    // Whether the flash chips must be back in read mode after any ending.
    bool chips_judged = true;
    // Looked at after every run: what is wrong with the rig, or nothing.
    std::function<std::string(sim_sweep_rig&)> afterwards;
};

// One judged run.
struct sim_sweep_run {
    sim_sweep_fault fault;
    std::uint64_t transfer; // where the fault was injected, 1 = the first
    sim_sweep_outcome outcome;
    // What was wrong (empty for a clean ending), and the error the run ended with.
    std::string why;
    std::string error;
};

// Sweeps one operation with the given faults. positions: the most transfers
// to inject each fault kind at (0: every transfer); a sample keeps the first
// and last ones and spreads the rest evenly. each is told of every run.
// Throws std::logic_error when the operation does not complete without a
// fault, or a verify then answers "different".
sim_sweep_row sim_sweep(const sim_swept_operation& op, const std::vector<sim_sweep_fault>& faults,
                        std::uint64_t positions,
                        const std::function<void(const sim_sweep_run&)>& each = nullptr);

// ---- the twelve operations of the front ends --------------------------------

// The operations' names, in table order.
const std::vector<std::string>& sim_sweep_operations();

// One operation of the table; read_twice: its cartridge reads twice
// (read_policy.h), as with the front ends' "Read twice".
sim_swept_operation sim_sweep_standard_operation(unsigned int operation, bool read_twice);

// Sweeps one operation of the table with every fault kind.
sim_sweep_row sim_sweep_operation(unsigned int operation, std::uint64_t positions,
                                  bool read_twice = false);
