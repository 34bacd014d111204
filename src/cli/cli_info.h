#pragma once

class cli_session;
struct cli_options;

// info: the cartridge in the programmer, its chips, slots, games and save memory.
int cli_info(cli_session& session, const cli_options& options);
extern const char* const CLI_INFO_USAGE;
extern const char* const CLI_INFO_HELP;
