#include "verify/learned_catalog.h"

#include "cartridges/cartridge.h"
#include "catalogs/game_catalog_key.h"
#include "catalogs/game_descriptor.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

const char* const FORMAT = "neotandro learned catalog";
const int VERSION = 1;
// A catalog far beyond any real collection is not read into memory.
const std::uintmax_t MAX_FILE_BYTES = 16 * 1024 * 1024;

const char* system_name(system_type s) {
    switch (s) {
    case SYSTEM_NEO_GEO_POCKET:
        return "ngp";
    case SYSTEM_WONDERSWAN:
        return "ws";
    default:
        return "";
    }
}

system_type system_of(const std::string& name) {
    if (name == "ngp")
        return SYSTEM_NEO_GEO_POCKET;
    if (name == "ws")
        return SYSTEM_WONDERSWAN;
    return SYSTEM_UNKNOWN;
}

std::string key_text(std::uint64_t key) {
    char text[19];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(key));
    return text;
}

// Sixteen hex digits, as key_text writes them (either case is read).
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
    return n == d ? n : fallback;
}

// Throws on anything that is not a well-formed entry.
learned_game entry_of(const json& o) {
    if (!o.is_object())
        throw std::runtime_error("entry is not an object");
    learned_game g;
    g.system = system_of(text_of(o, "system"));
    const bool ok = parse_key(text_of(o, "key"), g.key);
    const double size = number_of(o, "size", -1);
    const json* name = member(o, "name");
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

json object_of(const learned_game& g) {
    return json{{"system", system_name(g.system)},
                {"key", key_text(g.key)},
                {"name", g.name},
                {"publisher", g.publisher},
                {"size", g.num_bytes},
                {"crc32", g.crc32},
                {"sha1", g.sha1}};
}

bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Renames without replacing a file that took the new name meanwhile.
bool rename_no_replace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system that cannot refuse to replace: the caller has looked.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return !path_exists(to) && std::rename(from.c_str(), to.c_str()) == 0;
}

// Moves a damaged file out of the way under a name no earlier one took.
std::string set_aside(const std::string& path) {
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

// The file a link (or a chain of them) names: replacing the catalog keeps a
// link the user made and replaces what it points to.
fs::path link_target(fs::path p) {
    std::error_code ec;
    for (int depth = 0; depth < 128; ++depth) {
        if (!fs::is_symlink(fs::symlink_status(p, ec)))
            return p;
        const fs::path target = fs::read_symlink(p, ec);
        if (ec)
            return p;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Replaces the file at once with the bytes: they are written to a new file
// beside it, flushed to the disk and renamed over it, so that the file is the
// old or the new one whatever happens; on failure the old file stays. The
// new file keeps the permissions of the one it replaces.
bool replace_file(const std::string& path, const std::string& bytes) {
    const fs::path final_path = link_target(path);
    struct stat old_info;
    const bool existed = ::stat(final_path.c_str(), &old_info) == 0;
    // A file the user made read-only is not replaced, and a folder never.
    if (existed && (S_ISDIR(old_info.st_mode) || ::access(final_path.c_str(), W_OK) != 0))
        return false;

    // A name beside the file that nothing else has taken (O_EXCL makes sure).
    std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid()));
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        static const char letters[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
        temp = final_path.string() + ".";
        for (int i = 0; i < 6; ++i)
            temp += letters[pick() % (sizeof letters - 1)];
        // Nobody else may read the new file before it has the old one's permissions.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = write_all(fd, bytes) && (!existed || ::fchmod(fd, old_info.st_mode & 07777) == 0) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), final_path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace

std::string learned_catalog::default_path() {
    // Where the XDG base directories put user data: $XDG_DATA_HOME when it is
    // an absolute path, ~/.local/share otherwise.
    std::string base;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (data_home && data_home[0] == '/')
        base = data_home;
    else if (home && home[0] != '\0')
        base = (fs::path(home).lexically_normal() / ".local/share").string();
    else
        return std::string();
    return base + "/neotandro/" + FILE_NAME;
}

learned_catalog::learned_catalog(std::string path) : file(std::move(path)) {
    try {
        load();
    } catch (const std::exception& e) {
        // Nothing about a catalog file may stop the program.
        known.clear();
        damage_warning = std::string("The learned game catalog could not be read: ") + e.what();
    }
}

void learned_catalog::load() {
    if (file.empty())
        return;
    if (!path_exists(file))
        return;
    std::string problem;
    std::string bytes;
    std::error_code ec;
    // Whatever is there but is no file (a folder, say) is not ours to move.
    std::ifstream in;
    if (fs::is_regular_file(file, ec))
        in.open(file, std::ios::binary);
    const bool opened = in.is_open();
    const std::uintmax_t size = opened ? fs::file_size(file, ec) : 0;
    if (!opened)
        problem = "it cannot be opened";
    else if (!ec && size > MAX_FILE_BYTES)
        problem = "it is too large";
    else
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    in.close();

    std::map<std::pair<int, std::uint64_t>, learned_game> games;
    if (problem.empty()) {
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
                    games[{g.system, g.key}] = g;
                }
            } catch (const std::exception& e) {
                problem = std::string("it holds a ") + e.what();
            }
        }
    }
    if (problem.empty()) {
        known.swap(games);
        return;
    }
    // Only a file that is there but unreadable as a catalog is moved aside;
    // one that cannot be opened at all is left alone and not written over.
    const std::string aside = opened ? set_aside(file) : std::string();
    damage_warning = "The learned game catalog " + file + " is damaged (" + problem + ")";
    if (!aside.empty())
        damage_warning += "; it has been set aside as " + aside + " and a new one is started";
    else
        damage_warning += "; games learned now may not be kept";
}

std::string learned_catalog::warning() const {
    std::lock_guard<std::mutex> lock(mutex);
    return damage_warning;
}

std::size_t learned_catalog::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return known.size();
}

std::optional<learned_game> learned_catalog::find(system_type system, std::uint64_t key) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = known.find({system, key});
    if (it == known.end())
        return std::nullopt;
    return it->second;
}

void learned_catalog::learn(const learned_game& game) {
    if (game.system != SYSTEM_NEO_GEO_POCKET && game.system != SYSTEM_WONDERSWAN)
        throw std::invalid_argument("A learned game needs a system");
    std::lock_guard<std::mutex> lock(mutex);
    auto games = known;
    games[{game.system, game.key}] = game;
    save(games);
    known.swap(games);
}

void learned_catalog::save(
    const std::map<std::pair<int, std::uint64_t>, learned_game>& games) const {
    if (file.empty())
        throw std::runtime_error("There is no place to keep the learned game catalog");
    std::error_code ec;
    const fs::path folder = fs::absolute(file, ec).parent_path();
    if (!ec)
        fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec))
        throw std::runtime_error("Unable to create the folder of " + file);
    json list = json::array();
    for (const auto& entry : games)
        list.push_back(object_of(entry.second));
    const json root{{"format", FORMAT}, {"version", VERSION}, {"games", list}};
    // Indented by four, members in the order of their names; bytes that are
    // not UTF-8 (a name from a damaged list, say) become U+FFFD.
    const std::string bytes = root.dump(4, ' ', false, json::error_handler_t::replace) + "\n";

    if (!replace_file(file, bytes))
        throw std::runtime_error("Unable to write the learned game catalog " + file);
}

std::optional<std::uint64_t> game_catalog_key_of(const cartridge& cart, int slot) {
    if (slot == -1)
        slot = 0;
    try {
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
        if (game_descriptor* game = shipped->identify_game(cartridge, slot))
            return game;
    }
    if (!learned || !cartridge)
        return nullptr;
    const std::optional<std::uint64_t> key = game_catalog_key_of(*cartridge, slot);
    if (!key)
        return nullptr;
    const std::optional<learned_game> game = learned->find(cartridge->system(), *key);
    if (!game)
        return nullptr;
    auto* descriptor = new game_descriptor(game->name.c_str(), game->publisher.c_str());
    descriptor->system = game->system;
    descriptor->num_bytes = game->num_bytes;
    return descriptor;
}
