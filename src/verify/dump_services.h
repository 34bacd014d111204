#pragma once

#include "verify/known_good_list.h"
#include "verify/learned_catalog.h"

#include <memory>
#include <string>
#include <vector>

// What a front end keeps for its whole run to check and learn dumps: the list
// of known good dumps beside the program and the user's learned catalog.
// Neither missing nor damaged files stop it: a list that cannot be opened is
// left out (known_dumps() is null) and warnings() says what happened.
class dump_services {
public:
    // The list is read from program_folder; the learned catalog from
    // learned_path (learned_catalog::default_path() when empty).
    explicit dump_services(const std::string& program_folder,
                           const std::string& learned_path = std::string());
    dump_services(const dump_services&) = delete;
    dump_services& operator=(const dump_services&) = delete;
    ~dump_services();

    const known_good_list* known_dumps() const { return list.get(); }
    learned_catalog& learned() { return *catalog; }
    const learned_catalog& learned() const { return *catalog; }
    // For the user (or the log), one line each.
    std::vector<std::string> warnings() const;

private:
    std::unique_ptr<known_good_list> list;
    std::unique_ptr<learned_catalog> catalog;
    std::string list_warning;
};

// The folder of the running program (from /proc/self/exe), without a
// trailing slash; "." when it cannot be told.
std::string running_program_folder();
