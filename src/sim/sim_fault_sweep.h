#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A sweep of injected faults over the twelve cartridge operations (game
// backup, flash and verify, save backup, restore and verify, on a Neo Geo
// Pocket flash cartridge in the link programmer and on the WonderSwan flash
// cartridge): each fault kind is injected at each USB transfer of a small
// operation (or at a dense sample of them), each time on a fresh emulated
// programmer, and the ending is judged.
//
// The flashes and restores run as the window and the command line run them
// unless told not to: with the read-back of what they wrote.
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

// The operations' names, in table order.
const std::vector<std::string>& sim_sweep_operations();

// Sweeps one operation. positions: the most transfers to inject each fault
// kind at (0: every transfer); a sample keeps the first and last ones and
// spreads the rest evenly.
sim_sweep_row sim_sweep_operation(unsigned int operation, std::uint64_t positions);
