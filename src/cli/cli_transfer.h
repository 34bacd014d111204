#pragma once

#include "cartridges/operation_rules.h"

class cli_session;
struct cli_options;

// backup-rom, flash-rom, verify-rom, backup-save, restore-save, verify-save:
// one operation on the cartridge in the programmer, with FILE.
int cli_transfer(cli_session& session, const cli_options& options);

// The cartridge operation a transfer command runs.
cartridge_operation cli_operation_of(int command);

extern const char* const CLI_BACKUP_ROM_USAGE;
extern const char* const CLI_BACKUP_ROM_HELP;
extern const char* const CLI_FLASH_ROM_USAGE;
extern const char* const CLI_FLASH_ROM_HELP;
extern const char* const CLI_VERIFY_ROM_USAGE;
extern const char* const CLI_VERIFY_ROM_HELP;
extern const char* const CLI_BACKUP_SAVE_USAGE;
extern const char* const CLI_BACKUP_SAVE_HELP;
extern const char* const CLI_RESTORE_SAVE_USAGE;
extern const char* const CLI_RESTORE_SAVE_HELP;
extern const char* const CLI_VERIFY_SAVE_USAGE;
extern const char* const CLI_VERIFY_SAVE_HELP;
