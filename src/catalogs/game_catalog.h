#pragma once

class cartridge;
class game_descriptor;

// Names the game in a slot of a cartridge. Slot -1 (the whole cartridge)
// means slot 0. Returns a new descriptor owned by the caller, or null when the
// game is unknown or cannot be looked up; never throws.
class game_catalog {
public:
    game_catalog() = default;
    game_catalog(const game_catalog&) = delete;
    game_catalog& operator=(const game_catalog&) = delete;
    virtual ~game_catalog();

    virtual game_descriptor* identify_game(cartridge* cartridge, int slot) = 0;
};
