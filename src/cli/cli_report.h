#pragma once

class cli_session;
struct cli_options;

// report FILE: a problem report of this machine and its programmers.
int cli_report(cli_session& session, const cli_options& options);
extern const char* const CLI_REPORT_USAGE;
extern const char* const CLI_REPORT_HELP;
