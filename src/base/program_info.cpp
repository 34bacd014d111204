/*
 * Supplies the version string and the GNU-style `--version` text.
 */
#include "base/program_info.h"

#ifndef NEOTANDRO_VERSION
// Builds that do not define the version get "0".
#define NEOTANDRO_VERSION "0"
#endif

std::string program_version() {
    return NEOTANDRO_VERSION;
}

std::string program_version_text(const std::string& program_name) {
    return program_name + " (NeoTandro) " + program_version() +
           "\n"
           "Copyright (C) 2026 The NeoTandro developers\n"
           "License GPL-3.0-or-later: GNU GPL version 3 or later "
           "<https://gnu.org/licenses/gpl.html>.\n"
           "This is free software: you are free to change and redistribute it.\n"
           "There is NO WARRANTY, to the extent permitted by law.\n";
}
