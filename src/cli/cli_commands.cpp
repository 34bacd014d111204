/*
 * Holds the program's fixed table of commands and finds an entry by name or by value.
 * cli_run_command dispatches through the entry's run pointer. The six transfer commands share the
 * one runner cli_transfer, which receives the options and with them the command value.
 */
#include "cli/cli_commands.h"

#include "cli/cli_info.h"
#include "cli/cli_list.h"
#include "cli/cli_report.h"
#include "cli/cli_transfer.h"

#include <array>

namespace {

const std::array<cli_command_entry, 10>& commands() {
    // The table is a function-local static built on first use, so it exists before any lookup
    // whatever the order of static initialisation.
    static const std::array<cli_command_entry, 10> table = {{
        {CLI_COMMAND_HELP, "help", false, nullptr, nullptr, nullptr},
        {CLI_COMMAND_LIST, "list", false, CLI_LIST_USAGE, CLI_LIST_HELP, cli_list},
        {CLI_COMMAND_INFO, "info", false, CLI_INFO_USAGE, CLI_INFO_HELP, cli_info},
        {CLI_COMMAND_BACKUP_ROM, "backup-rom", true, CLI_BACKUP_ROM_USAGE, CLI_BACKUP_ROM_HELP,
         cli_transfer},
        {CLI_COMMAND_FLASH_ROM, "flash-rom", true, CLI_FLASH_ROM_USAGE, CLI_FLASH_ROM_HELP,
         cli_transfer},
        {CLI_COMMAND_VERIFY_ROM, "verify-rom", true, CLI_VERIFY_ROM_USAGE, CLI_VERIFY_ROM_HELP,
         cli_transfer},
        {CLI_COMMAND_BACKUP_SAVE, "backup-save", true, CLI_BACKUP_SAVE_USAGE, CLI_BACKUP_SAVE_HELP,
         cli_transfer},
        {CLI_COMMAND_RESTORE_SAVE, "restore-save", true, CLI_RESTORE_SAVE_USAGE,
         CLI_RESTORE_SAVE_HELP, cli_transfer},
        {CLI_COMMAND_VERIFY_SAVE, "verify-save", true, CLI_VERIFY_SAVE_USAGE, CLI_VERIFY_SAVE_HELP,
         cli_transfer},
        {CLI_COMMAND_REPORT, "report", true, CLI_REPORT_USAGE, CLI_REPORT_HELP, cli_report},
    }};
    return table;
}

} // namespace

const cli_command_entry* find_cli_command(const std::string& name) {
    // A linear search over ten entries, where the first match wins.
    for (const cli_command_entry& entry : commands())
        if (name == entry.name)
            return &entry;
    return nullptr;
}

const cli_command_entry* find_cli_command(cli_command command) {
    for (const cli_command_entry& entry : commands())
        if (entry.command == command)
            return &entry;
    return nullptr;
}

int cli_run_command(cli_session& session, const cli_options& options) {
    const cli_command_entry* entry = find_cli_command(options.command);
    // The help entry has no run pointer, so asking to run it is treated like giving no command, as
    // is a value missing from the table.
    if (!entry || !entry->run)
        throw cli_usage_error("no command given");
    return entry->run(session, options);
}
