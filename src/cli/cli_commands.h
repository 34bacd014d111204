#pragma once

#include "cartridges/operation_rules.h"

#include <cstdint>
#include <string>

class cartridge;
class cli_session;
struct cli_options;

// The commands; each returns the program's exit status or throws (cli_error,
// cli_interrupted, or an error of the layers below).
int cli_list(cli_session& session, const cli_options& options);
int cli_info(cli_session& session, const cli_options& options);
int cli_transfer(cli_session& session, const cli_options& options);

// The cartridge operation a transfer command runs.
cartridge_operation cli_operation_of(int command);

// What a transfer works on, as its outcome is told.
struct cli_transfer_target {
    unsigned int device_id = 0;
    cartridge* cart = nullptr;
    // -1: the whole cartridge.
    int slot = -1;
    std::string file;
    cartridge_operation operation = OPERATION_BACKUP_GAME;
};

// How a transfer ended, told on standard output unless --quiet; each returns
// the exit status. A backup is reported once FILE holds it.
int cli_report_backup(const cli_options& options, const cli_transfer_target& target,
                      std::uint64_t bytes);
int cli_report_flash(const cli_options& options, const cli_transfer_target& target,
                     std::uint64_t bytes);
int cli_report_comparison(const cli_options& options, const cli_transfer_target& target,
                          bool equal);

// "slot 2", "the entire cartridge".
std::string cli_slot_text(int slot);
// "2 MiB", "512 KiB", "1000 bytes": exact.
std::string cli_size_text(std::uint64_t bytes);
