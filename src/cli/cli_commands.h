#pragma once

#include "cartridges/operation_rules.h"
#include "verify/dump_report.h"

#include <cstdint>
#include <optional>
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

// How a transfer ended.
struct cli_transfer_outcome {
    // The bytes written to FILE (a backup) or read from it.
    std::uint64_t bytes = 0;
    // A comparison: whether cartridge and file match.
    bool equal = true;
    // A write: whether what was written was read back and compared equal.
    bool read_back = false;
    // A backup or comparison: the dump's (or the compared file's) size,
    // checksums and verdict; none when they could not be had.
    std::optional<dump_report> dump;
};

// Tells how a transfer ended: on standard output unless --quiet, as one JSON
// document with --json. Returns the exit status. A backup is reported once
// FILE holds it.
int cli_report_transfer(const cli_options& options, const cli_transfer_target& target,
                        const cli_transfer_outcome& outcome);

// "slot 2", "the entire cartridge".
std::string cli_slot_text(int slot);
// "2 MiB", "512 KiB", "1000 bytes": exact.
std::string cli_size_text(std::uint64_t bytes);
