#pragma once

#include "base/system_type.h"
#include "verify/dump_digest.h"

#include <cstdint>
#include <optional>
#include <string>

struct sqlite3;

// One known good dump of a retail cartridge.
struct known_dump {
    std::string name;
    std::string publisher;
    std::string year;
    // Empty when the list gives none.
    std::string serial;
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    std::string sha1;
    // The list it comes from: "ngp", "ngpc", "wswan" or "wscolor".
    std::string list;

    system_type system() const;
};

// The list of known good dumps, "knowngood.db" beside the program (built
// from data/knowngood.sql), opened read-only.
class known_good_list {
public:
    static constexpr const char* FILE_NAME = "knowngood.db";

    // Throws std::runtime_error "Unable to open database" when the file
    // cannot be opened or holds no list of dumps.
    explicit known_good_list(const std::string& path);
    known_good_list(const known_good_list&) = delete;
    known_good_list& operator=(const known_good_list&) = delete;
    ~known_good_list();

    // The dump with this size, CRC-32 and SHA-1 (all three must agree), if
    // known. A system other than SYSTEM_UNKNOWN keeps to that console's lists
    // (Neo Geo Pocket: ngp and ngpc; WonderSwan: wswan and wscolor).
    std::optional<known_dump> find(const dump_digest& digest,
                                   system_type system = SYSTEM_UNKNOWN) const;
    // Entries of one list ("ngp", ...), or of all with an empty name.
    std::uint64_t count(const std::string& list = std::string()) const;

private:
    sqlite3* db;
};
