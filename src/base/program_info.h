#pragma once

#include <string>

// The release both programs belong to, for example "0.1".
std::string program_version();

// What `--version` prints, as GNU programs print it: the program's name and
// version, the copyright, the licence and the absence of warranty.
std::string program_version_text(const std::string& program_name);
