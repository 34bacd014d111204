/*
 * Builds what a run needs to check dumps: the known good list from the program folder (found by
 * running_program_folder) and the learned catalog. A list that fails to open leaves list null plus
 * a warning text. warnings() reports that text before the catalog's own.
 */
#include "verify/dump_services.h"

#include <exception>
#include <unistd.h>

dump_services::dump_services(const std::string& program_folder, const std::string& learned_path) {
    const std::string list_path = program_folder + "/" + known_good_list::FILE_NAME;
    try {
        list.reset(new known_good_list(list_path));
    } catch (const std::exception&) {
        list_warning = "The list of known good dumps (" + list_path +
                       ") cannot be opened; dumps are not checked against it";
    }
    catalog.reset(
        new learned_catalog(learned_path.empty() ? learned_catalog::default_path() : learned_path));
}

dump_services::~dump_services() = default;

std::vector<std::string> dump_services::warnings() const {
    std::vector<std::string> w;
    if (!list_warning.empty())
        w.push_back(list_warning);
    const std::string learned_warning = catalog->warning();
    if (!learned_warning.empty())
        w.push_back(learned_warning);
    return w;
}

std::string running_program_folder() {
    char buffer[4096];
    // readlink adds no terminator, so one byte is held back and the string below is built from
    // exactly n bytes.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return ".";
    const std::string exe(buffer, static_cast<std::size_t>(n));
    const std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // An executable directly under the root, e.g. "/prog", gives "/" rather than an empty folder
    // name.
    return slash == 0 ? "/" : exe.substr(0, slash);
}
