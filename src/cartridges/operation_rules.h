#pragma once

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"

#include <cstdint>
#include <string>

// The rules that decide which operations the program offers on a cartridge
// and what it asks before flashing one, shared by every front end so that the
// window and the command line refuse and ask alike.

// The six operations on a cartridge.
enum cartridge_operation {
    OPERATION_BACKUP_GAME,
    OPERATION_FLASH_GAME,
    OPERATION_VERIFY_GAME,
    OPERATION_BACKUP_SAVE,
    OPERATION_RESTORE_SAVE,
    OPERATION_VERIFY_SAVE,
};

// Whether an operation is offered on a cartridge of this system and type: on a
// Neo Geo Pocket retail cartridge everything but flashing; on a Neo Geo Pocket
// flash cartridge everything but backing up saves (where a game keeps its
// saves there is unknown); on a WonderSwan cartridge everything; on anything
// else nothing.
bool is_operation_offered(system_type system, cartridge_type type, cartridge_operation operation);

// Why an operation that is not offered is refused (a heading, a blank line
// and the reason); empty for an operation that is offered.
std::string operation_refusal(system_type system, cartridge_type type,
                              cartridge_operation operation);

// How a ROM file fits a Neo Geo Pocket flash cartridge, checked before the
// file is written (slot -1: the whole cartridge).
enum ngp_flash_fit {
    // No question: the file has the size of the slot, or goes to the whole cartridge.
    NGP_FLASH_FITS,
    // Refused: the file is larger than the whole cartridge.
    NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE,
    // Ask whether to write the whole cartridge instead of the slot.
    NGP_FLASH_LARGER_THAN_SLOT,
    // Ask whether to go on: the game may not work in a larger slot.
    NGP_FLASH_SMALLER_THAN_SLOT,
};
ngp_flash_fit check_ngp_flash_fit(const cartridge& cart, int slot, std::uint64_t file_bytes);

// The texts of those outcomes.
extern const char* const NGP_FLASH_TOO_LARGE_TITLE; // "File Too Large"
extern const char* const NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE_TEXT;
extern const char* const NGP_FLASH_LARGER_THAN_SLOT_QUESTION; // title: "File Too Large"
extern const char* const NGP_FLASH_SMALLER_THAN_SLOT_TITLE;   // "Compatibility Warning"
extern const char* const NGP_FLASH_SMALLER_THAN_SLOT_QUESTION;
// Said after a flash or a save restore that was cancelled part way.
extern const char* const OPERATION_ABORTED_TEXT;
