#pragma once

class cli_session;
struct cli_options;

// list: every connected programmer, then those plugged in but not usable.
int cli_list(cli_session& session, const cli_options& options);
extern const char* const CLI_LIST_USAGE;
extern const char* const CLI_LIST_HELP;
