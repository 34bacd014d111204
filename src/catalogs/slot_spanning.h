#pragma once

#include <string>

class cartridge;
class game_catalog;

// A game larger than its slot runs on into the next slot. Before an operation
// on one slot of a multi-slot cartridge the program looks, through the game
// catalog, at the game in that slot and at the game in the slot before it
// (slot 0's is the last one), so that it can warn about a flash that would
// break the previous game, or offer the whole cartridge for a backup or a
// comparison of a game that spans slots.
struct slot_spanning {
    // The slot before the operation's slot; -1 when the rule does not apply
    // (the whole cartridge, or a cartridge with one slot).
    int previous_slot = -1;
    // The previous slot's game is known, the operation's slot's game is not,
    // and the previous game is larger than its slot.
    bool previous_spills_over = false;
    // Its name, for the question.
    std::string previous_game;
    // The operation's slot's game is known, the previous one's is not, and
    // the game is larger than its slot.
    bool this_spills_over = false;

    bool either_spills_over() const { return previous_spills_over || this_spills_over; }
};

// The rule for an operation on `slot` (-1: the whole cartridge). Only the
// catalog and the cartridge's layout are read; no device is touched.
slot_spanning check_slot_spanning(cartridge& cart, game_catalog& catalog, int slot);

// The question before flashing to a slot whose previous game spills over
// (title "Confirm", Yes or Cancel).
std::string spanning_flash_question(const slot_spanning& spanning);
// The questions before backing up or comparing a slot while either game spills
// over (title "Confirm", Yes or No; Yes takes the whole cartridge).
extern const char* const SPANNING_BACKUP_QUESTION;
extern const char* const SPANNING_VERIFY_QUESTION;
extern const char* const SPANNING_TITLE;
