/*
 * Keeps the learned game catalog in a history_store and brings in the JSON catalog file of earlier
 * releases. Construction opens or adopts a store, then import_file reads the file only while the
 * store holds no learned game. Entries the store cannot take stay in the in-memory map unstored.
 * find asks the store first and unstored next, learn writes only to the store, and the public
 * reads and writes take the mutex. learning_game_catalog falls back to this catalog through
 * game_catalog_key_of.
 */
#include "verify/learned_catalog.h"

#include "cartridges/cartridge.h"
#include "catalogs/game_catalog_key.h"
#include "catalogs/game_descriptor.h"
#include "history/history_store.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A file must carry exactly this format text and version, or read_catalog_file reports it as not a
// catalog of this version.
const char* const FORMAT = "neotandro learned catalog";
const int VERSION = 1;
// A catalog far beyond any real collection is not read into memory.
const std::uintmax_t MAX_FILE_BYTES = 16 * 1024 * 1024;

// The file names systems "ngp" and "ws"; any other text reads as SYSTEM_UNKNOWN, which entry_of
// refuses.
system_type system_of(const std::string& name) {
    if (name == "ngp")
        return SYSTEM_NEO_GEO_POCKET;
    if (name == "ws")
        return SYSTEM_WONDERSWAN;
    return SYSTEM_UNKNOWN;
}

// Sixteen hex digits (either case).
bool parse_key(const std::string& text, std::uint64_t& key) {
    if (text.size() != 16)
        return false;
    key = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        // Each digit shifts four bits in, so 16 digits fill the 64-bit key exactly, e.g.
        // "000000000000001F" gives 31.
        key = key << 4 | static_cast<std::uint64_t>(digit);
    }
    return true;
}

// The member of that name, or null.
const json* member(const json& o, const char* name) {
    const auto it = o.find(name);
    return it == o.end() ? nullptr : &*it;
}

// A member that is not there or not of the asked type reads as the fallback
// (the empty text, -1).
std::string text_of(const json& o, const char* name) {
    const json* v = member(o, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

double number_of(const json& o, const char* name, double fallback) {
    const json* v = member(o, name);
    return v && v->is_number() ? v->get<double>() : fallback;
}

// A whole number within int's range (1 and 1.0 alike), else the fallback.
int int_of(const json& o, const char* name, int fallback) {
    const json* v = member(o, name);
    if (!v || !v->is_number())
        return fallback;
    // Unsigned, signed and floating JSON numbers are checked separately so that none is narrowed
    // before its range is known, e.g. 3000000000 and 1.5 both give the fallback.
    if (v->is_number_unsigned())
        return v->get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                   ? static_cast<int>(v->get<std::uint64_t>())
                   : fallback;
    if (v->is_number_integer()) {
        const std::int64_t n = v->get<std::int64_t>();
        return n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()
                   ? static_cast<int>(n)
                   : fallback;
    }
    const double d = v->get<double>();
    if (!(d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()))
        return fallback;
    const int n = static_cast<int>(d);
    // The cast drops any fraction, so for 1.5 the comparison fails and the fallback is returned.
    return n == d ? n : fallback;
}

// Throws on anything that is not a well-formed entry.
learned_game entry_of(const json& o) {
    if (!o.is_object())
        throw std::runtime_error("entry is not an object");
    learned_game g;
    g.system = system_of(text_of(o, "system"));
    const bool ok = parse_key(text_of(o, "key"), g.key);
    // The fallback -1 makes a missing or non-number size fail the range test below.
    const double size = number_of(o, "size", -1);
    const json* name = member(o, "name");
    // Only the name is required; publisher, crc32 and sha1 may be absent and read as empty.
    if (g.system == SYSTEM_UNKNOWN || !ok || !(size >= 0) ||
        size > std::numeric_limits<std::uint32_t>::max() || !name || !name->is_string())
        throw std::runtime_error("malformed entry");
    g.num_bytes = static_cast<std::uint32_t>(size);
    g.name = name->get<std::string>();
    g.publisher = text_of(o, "publisher");
    g.crc32 = text_of(o, "crc32");
    g.sha1 = text_of(o, "sha1");
    return g;
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Renames without replacing a file that took the new name meanwhile.
bool rename_no_replace(const std::string& from, const std::string& to) {
    // RENAME_NOREPLACE makes the call fail when to already exists instead of overwriting it.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system that cannot refuse to replace: the caller has looked.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return !path_exists(to) && std::rename(from.c_str(), to.c_str()) == 0;
}

// Moves a damaged file out of the way under a name no earlier one took.
std::string set_aside(const std::string& path) {
    // Tries path.damaged-1, -2 and so on up to 999, skipping names already taken. The first rename
    // that fails ends the search, and the empty result tells the caller nothing was moved.
    for (int n = 1; n < 1000; ++n) {
        const std::string aside = path + ".damaged-" + std::to_string(n);
        if (path_exists(aside))
            continue;
        if (rename_no_replace(path, aside))
            return aside;
        break;
    }
    return std::string();
}

// Reads a catalog file of earlier releases. problem says why it is not one;
// opened, whether it could be opened at all.
std::map<std::pair<int, std::uint64_t>, learned_game>
read_catalog_file(const std::string& file, std::string& problem, bool& opened) {
    std::string bytes;
    std::error_code ec;
    // Whatever is there but is no file (a folder, say) is not ours to move.
    std::ifstream in;
    // opened stays false for a missing path or a non-regular file, which import_file takes as a
    // file not to move aside.
    if (fs::is_regular_file(file, ec))
        in.open(file, std::ios::binary);
    opened = in.is_open();
    // When file_size fails, ec is set and the size limit is skipped, so the file is still read
    // whole.
    const std::uintmax_t size = opened ? fs::file_size(file, ec) : 0;
    if (!opened)
        problem = "it cannot be opened";
    else if (!ec && size > MAX_FILE_BYTES)
        problem = "it is too large";
    else
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();

    std::map<std::pair<int, std::uint64_t>, learned_game> games;
    if (!problem.empty())
        return games;
    // The non-throwing parse gives a discarded value for malformed JSON instead of an exception.
    const json root = json::parse(bytes, nullptr, false);
    if (root.is_discarded() || !root.is_object())
        problem = "it is not a JSON document";
    else if (text_of(root, "format") != FORMAT || int_of(root, "version", -1) != VERSION ||
             !member(root, "games") || !member(root, "games")->is_array())
        problem = "it is not a learned catalog of this version";
    else {
        try {
            for (const json& v : *member(root, "games")) {
                const learned_game g = entry_of(v);
                // A later entry with the same system and key replaces an earlier one.
                games[{g.system, g.key}] = g;
            }
        } catch (const std::exception& e) {
            // The entry's error text is appended, e.g. "it holds a malformed entry".
            problem = std::string("it holds a ") + e.what();
        }
    }
    // Any problem empties the map, so a partly read file adds no games.
    if (!problem.empty())
        games.clear();
    return games;
}

} // namespace

std::string learned_catalog::default_path() {
    const std::string folder = history_store::default_folder();
    // Empty when history_store finds no data folder; the constructor turns that into store_error.
    return folder.empty() ? std::string() : folder + "/" + FILE_NAME;
}

learned_catalog::learned_catalog(std::string path) : file(std::move(path)) {
    if (file.empty()) {
        store_error = "There is no place to keep the learned game catalog";
        return;
    }
    std::error_code ec;
    // Making the path absolute gives a bare file name a real parent folder (the working
    // directory). If that fails, the path is used as given.
    const fs::path absolute = fs::absolute(file, ec);
    const std::string folder = (ec ? fs::path(file) : absolute).parent_path().string();
    try {
        // When the store cannot be opened, store stays null. The file is still imported into
        // unstored, so find keeps working.
        own_store = std::make_unique<history_store>(folder);
        store = own_store.get();
    } catch (const std::exception& e) {
        store_error = std::string("Unable to write the learned game catalog: ") + e.what();
    }
    import_file();
}

learned_catalog::learned_catalog(history_store& history, std::string path)
    : file(std::move(path)), store(&history) {
    import_file();
}

learned_catalog::~learned_catalog() = default;

void learned_catalog::import_file() {
    try {
        // Once the history holds learned games, the file is left alone.
        if (file.empty() || (store && store->learned_game_count() > 0) || !path_exists(file))
            return;
        std::string problem;
        bool opened = false;
        auto games = read_catalog_file(file, problem, opened);
        if (problem.empty()) {
            std::vector<learned_game> list;
            // The map holds one entry per system and key, so the list handed to the store has no
            // duplicates.
            for (const auto& entry : games)
                list.push_back(entry.second);
            try {
                if (store)
                    store->import_learned_games(list);
                else
                    unstored.swap(games);
            } catch (const std::exception& e) {
                // If the store rejects the import, the games stay readable from unstored.
                unstored.swap(games);
                damage_warning = "The learned game catalog " + file +
                                 " could not be moved into the history: " + e.what();
            }
            return;
        }
        // Only a file that is there but unreadable as a catalog is moved aside;
        // one that cannot be opened at all is left alone.
        const std::string aside = opened ? set_aside(file) : std::string();
        damage_warning = "The learned game catalog " + file + " is damaged (" + problem + ")";
        if (!aside.empty())
            damage_warning += "; it has been set aside as " + aside + " and a new one is started";
        else
            damage_warning += "; its games are not read";
    } catch (const std::exception& e) {
        // Nothing about a catalog may stop the program.
        damage_warning = std::string("The learned game catalog could not be read: ") + e.what();
    }
}

std::string learned_catalog::warning() const {
    std::lock_guard<std::mutex> lock(mutex);
    // The store's own warning, or store_error when there is no store, comes first; damage_warning
    // is joined after it with "; ".
    std::string text = store ? store->warning() : store_error;
    if (!damage_warning.empty())
        text += (text.empty() ? "" : "; ") + damage_warning;
    return text;
}

std::size_t learned_catalog::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    // unstored is filled only when there is no store or the import into it failed, and learn
    // erases from it, so the two counts are summed.
    std::size_t n = unstored.size();
    try {
        if (store)
            n += store->learned_game_count();
    } catch (const std::exception&) {
        // the history cannot be read now: what is known here
    }
    return n;
}

std::optional<learned_game> learned_catalog::find(system_type system, std::uint64_t key) const {
    std::lock_guard<std::mutex> lock(mutex);
    try {
        if (store) {
            // A game found in the store takes precedence over the same key in unstored.
            if (std::optional<learned_game> game = store->find_learned_game(system, key))
                return game;
        }
    } catch (const std::exception&) {
        // the history cannot be read now: what is known here
    }
    const auto it = unstored.find({system, key});
    if (it == unstored.end())
        return std::nullopt;
    return it->second;
}

void learned_catalog::learn(const learned_game& game) {
    // The argument is checked before the lock, so a game without a system throws without touching
    // the store.
    if (game.system != SYSTEM_NEO_GEO_POCKET && game.system != SYSTEM_WONDERSWAN)
        throw std::invalid_argument("A learned game needs a system");
    std::lock_guard<std::mutex> lock(mutex);
    if (!store)
        throw std::runtime_error(store_error);
    store->learn_game(game);
    // The entry is erased only after learn_game returns, so a failed write leaves unstored as it
    // was.
    unstored.erase({game.system, game.key});
}

std::optional<std::uint64_t> game_catalog_key_of(const cartridge& cart, int slot) {
    if (slot == -1)
        slot = 0;
    try {
        // A header is tried before a footer; whichever the cartridge has decides the key function
        // used.
        if (const ngp_game_metadata* header = cart.game_header(slot))
            return ngp_game_catalog_key(*header);
        if (const ws_game_metadata* footer = cart.game_footer(slot))
            return ws_game_catalog_key(*footer);
    } catch (const std::exception&) {
        // not initialised, or no such slot
    }
    return std::nullopt;
}

learning_game_catalog::learning_game_catalog(game_catalog* shipped, const learned_catalog* learned)
    : shipped(shipped), learned(learned) {}

game_descriptor* learning_game_catalog::identify_game(cartridge* cartridge, int slot) {
    if (shipped) {
        // A match in the shipped catalog is returned as is, so the learned catalog only answers
        // for games the shipped one does not know.
        if (game_descriptor* game = shipped->identify_game(cartridge, slot))
            return game;
    }
    if (!learned || !cartridge)
        return nullptr;
    const std::optional<std::uint64_t> key = game_catalog_key_of(*cartridge, slot);
    if (!key)
        return nullptr;
    // The cartridge's own system is part of the lookup key, so an entry learned for the other
    // console never matches.
    const std::optional<learned_game> game = learned->find(cartridge->system(), *key);
    if (!game)
        return nullptr;
    auto* descriptor = new game_descriptor(game->name.c_str(), game->publisher.c_str());
    descriptor->system = game->system;
    descriptor->num_bytes = game->num_bytes;
    return descriptor;
}
