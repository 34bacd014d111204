/*
 * Decides which cartridge operations are offered, how a Neo Geo Pocket ROM file fits a flash
 * cartridge, and which texts go with those outcomes. operation_refusal builds on
 * is_operation_offered, so the two never disagree about what is refused.
 */
#include "cartridges/operation_rules.h"

#include "cartridges/cartridge_descriptor.h"

const char* const NGP_FLASH_TOO_LARGE_TITLE = "File Too Large";
const char* const NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE_TEXT =
    "The selected file is too large to fit on this cartridge.";
const char* const NGP_FLASH_LARGER_THAN_SLOT_QUESTION =
    "The selected file is too large to fit in the selected slot. Overwrite entire cartridge?";
const char* const NGP_FLASH_SMALLER_THAN_SLOT_TITLE = "Compatibility Warning";
const char* const NGP_FLASH_SMALLER_THAN_SLOT_QUESTION =
    "The selected file is smaller than the selected slot on this cartridge. There is a chance "
    "that the game will not work as expected due to hardware differences. Continue?";
const char* const OPERATION_ABORTED_TEXT =
    "Operation aborted: cartridge may be in an unplayable state.";

// The cartridge type matters only for the Neo Geo Pocket: a WonderSwan cartridge of any type is
// offered every operation, and any other system none.
bool is_operation_offered(system_type system, cartridge_type type, cartridge_operation operation) {
    switch (system) {
    case SYSTEM_NEO_GEO_POCKET:
        if (type == CARTRIDGE_OFFICIAL)
            return operation != OPERATION_FLASH_GAME;
        if (type == CARTRIDGE_PELLIX)
            return operation != OPERATION_BACKUP_SAVE;
        return false;
    case SYSTEM_WONDERSWAN:
        return true;
    default:
        return false;
    }
}

std::string operation_refusal(system_type system, cartridge_type type,
                              cartridge_operation operation) {
    if (is_operation_offered(system, type, operation))
        return std::string();
    // Only these two refusals get a reason of their own; every other refused case, such as an
    // unknown type or system, falls through to the generic text.
    if (system == SYSTEM_NEO_GEO_POCKET && operation == OPERATION_FLASH_GAME &&
        type == CARTRIDGE_OFFICIAL)
        return "Unable to flash data to cartridge.\n\nBecause of the cartridge type, this "
               "software is unable to overwrite the data stored on this cartridge.";
    if (system == SYSTEM_NEO_GEO_POCKET && operation == OPERATION_BACKUP_SAVE &&
        type == CARTRIDGE_PELLIX)
        return "Unable to backup save game data.\n\nBecause of the cartridge type, this "
               "software is unable to detect where the game save data is stored.";
    return "Unrecognized Cartridge.\n\nThis software is unable to work with this cartridge.";
}

ngp_flash_fit check_ngp_flash_fit(const cartridge& cart, int slot, std::uint64_t file_bytes) {
    const cartridge_descriptor* layout = cart.descriptor();
    // With no descriptor the cartridge counts as holding 0 bytes, so any non-empty file is refused
    // as too large, while an empty file still goes on to the slot checks.
    const std::uint64_t whole = layout ? layout->num_bytes : 0;
    if (file_bytes > whole)
        return NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE;
    if (slot == -1)
        return NGP_FLASH_FITS;
    const std::uint64_t slot_bytes = cart.slot_size(slot);
    // The file is weighed against the slot alone: a 0x100000-byte file for a 0x200000-byte slot
    // gives NGP_FLASH_SMALLER_THAN_SLOT. The whole-cartridge case has already returned.
    if (file_bytes > slot_bytes)
        return NGP_FLASH_LARGER_THAN_SLOT;
    if (file_bytes < slot_bytes)
        return NGP_FLASH_SMALLER_THAN_SLOT;
    return NGP_FLASH_FITS;
}
