#pragma once

#include "base/system_type.h"
#include "catalogs/game_catalog.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class cartridge;

// A game the program has seen verified on a cartridge, under its catalog key.
struct learned_game {
    system_type system = SYSTEM_UNKNOWN;
    // The 64-bit header key of the game catalogs.
    std::uint64_t key = 0;
    std::string name;
    std::string publisher;
    std::uint32_t num_bytes = 0;
    // The dump that was verified, for the record.
    std::string crc32;
    std::string sha1;
};

// The user's own catalog of games learned from verified backups, kept as a
// JSON file. Each change rewrites the file atomically (a temporary file
// renamed over the old one), so a crash leaves the old or the new catalog,
// never half of one. A file that cannot be read as a catalog is moved aside
// (renamed with ".damaged" and a number) and a new, empty catalog begins;
// warning() then says so. Safe to use from several threads.
class learned_catalog {
public:
    static constexpr const char* FILE_NAME = "learned-games.json";

    // The catalog's file in the folder "neotandro" of the user's data folder
    // ($XDG_DATA_HOME when it is an absolute path, else ~/.local/share), the
    // same for the window and the command-line program. Empty when there is
    // no home folder.
    static std::string default_path();

    // Loads the file; a missing one is an empty catalog. Never throws.
    explicit learned_catalog(std::string path);
    learned_catalog(const learned_catalog&) = delete;
    learned_catalog& operator=(const learned_catalog&) = delete;

    const std::string& path() const { return file; }
    // Non-empty when the file was damaged and has been set aside.
    std::string warning() const;
    std::size_t size() const;

    std::optional<learned_game> find(system_type system, std::uint64_t key) const;
    // Records the game (replacing what was known under its key) and saves the
    // catalog. Throws std::runtime_error when the file cannot be written; the
    // catalog in memory then keeps its earlier contents.
    void learn(const learned_game& game);

private:
    void load();
    void save(const std::map<std::pair<int, std::uint64_t>, learned_game>& games) const;

    std::string file;
    std::string damage_warning;
    std::map<std::pair<int, std::uint64_t>, learned_game> known;
    mutable std::mutex mutex;
};

// The catalog key of the game in a slot (slot -1: slot 0), from the header or
// footer the cartridge read when it was initialised; none for a cartridge of
// another kind, before init() or for a slot without one.
std::optional<std::uint64_t> game_catalog_key_of(const cartridge& cart, int slot);

// A game catalog that asks the shipped catalog first and the learned one
// next, so that a cartridge seen verified before is named at once. Neither
// catalog is owned; either may be null. A learned game's publisher comes back
// as the descriptor's developer.
class learning_game_catalog : public game_catalog {
public:
    learning_game_catalog(game_catalog* shipped, const learned_catalog* learned);

    game_descriptor* identify_game(cartridge* cartridge, int slot) override;

private:
    game_catalog* shipped;
    const learned_catalog* learned;
};
