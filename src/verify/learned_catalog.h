#pragma once

#include "base/system_type.h"
#include "catalogs/game_catalog.h"
#include "history/learned_game.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class cartridge;
class history_store;

// The user's own catalog of games learned from verified backups, kept in the
// history database of the user's data folder (history/history_store.h), which
// the window and the command-line program share. The catalog file of earlier
// releases (FILE_NAME in that folder) is read once, when the database holds
// no learned game yet, and is never written or deleted; one that cannot be
// read as a catalog is moved aside (renamed with ".damaged" and a number)
// and warning() says so, as it says when the database was damaged and has
// been rebuilt. Safe to use from several threads.
class learned_catalog {
public:
    static constexpr const char* FILE_NAME = "learned-games.json";

    // The catalog file of earlier releases in the folder "neotandro" of the
    // user's data folder ($XDG_DATA_HOME when it is an absolute path, else
    // ~/.local/share), the same for the window and the command-line program.
    // Empty when there is no home folder.
    static std::string default_path();

    // Opens the history in the folder of path and reads the file at path
    // into it when it holds no learned game yet. Never throws: without a
    // history the file's games are still found, and learn() throws.
    explicit learned_catalog(std::string path);
    // The same with a history the caller keeps open (and keeps longer than
    // the catalog).
    learned_catalog(history_store& store, std::string path);
    learned_catalog(const learned_catalog&) = delete;
    learned_catalog& operator=(const learned_catalog&) = delete;
    ~learned_catalog();

    const std::string& path() const { return file; }
    // Non-empty when the file was damaged and has been set aside, or the
    // history was damaged or cannot be opened.
    std::string warning() const;
    std::size_t size() const;

    std::optional<learned_game> find(system_type system, std::uint64_t key) const;
    // Records the game (replacing what was known under its key) in the
    // history. Throws std::runtime_error when it cannot be written; the
    // catalog then keeps its earlier contents.
    void learn(const learned_game& game);

private:
    void import_file();

    std::string file;
    std::unique_ptr<history_store> own_store;
    history_store* store = nullptr;
    std::string store_error;
    std::string damage_warning;
    // The file's games that are not in the history (there is none, or they
    // could not be written to it).
    std::map<std::pair<int, std::uint64_t>, learned_game> unstored;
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
