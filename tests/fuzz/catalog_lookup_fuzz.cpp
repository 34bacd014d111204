// The two game catalogs asked about cartridges whose headers and footers say
// anything, on catalogs that hold ordinary and odd rows (no name, no size, a
// negative, huge or textual size, a name with a zero byte in it).
//
// Input: one byte of set-up (bit 0 WonderSwan instead of Neo Geo Pocket,
// bits 1-3 the slot asked for, from -2 to 5, bit 4 an uninitialised
// cartridge, bit 5 ask the other system's catalog), then the 64-byte header
// of chip 0 or the last 16 bytes of slots 0 and 1.
//
// Checks: a lookup never throws, answers null for a cartridge of the other
// system, an uninitialised cartridge or a slot that does not exist, and
// otherwise gives exactly the catalog's row for the key that the header or
// footer makes (Neo Geo Pocket sizes from megabits, WonderSwan sizes from
// the footer's size code).
#include "fuzz_support.h"

#include "cartridges/ws_cartridge.h"
#include "catalogs/game_descriptor.h"
#include "catalogs/ngp_game_catalog.h"
#include "catalogs/ws_game_catalog.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ws_programmer.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <unistd.h>

namespace {

struct catalog_row {
    bool found;
    std::string name;
    // NGP: the CartSize column's value as bound; WS: the developer.
    std::string second;
};

std::string temp_dir;
ngp_game_catalog* ngp_catalog = nullptr;
ws_game_catalog* ws_catalog = nullptr;

void run_sql(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        fuzz_fail(std::string("catalog set-up: ") + (error ? error : "?"));
}

std::string make_catalog(const char* file, const std::string& sql) {
    const std::string path = temp_dir + "/" + file;
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        fuzz_fail("cannot create a catalog");
    run_sql(db, sql);
    sqlite3_close(db);
    return path;
}

void remove_catalogs() {
    delete ngp_catalog;
    delete ws_catalog;
    std::remove((temp_dir + "/ngpgames.db").c_str());
    std::remove((temp_dir + "/wsgames.db").c_str());
    rmdir(temp_dir.c_str());
}

uint64_t ngp_key(const unsigned char* h) {
    const uint64_t startup = uint64_t(h[0x1C]) | uint64_t(h[0x1D]) << 8 | uint64_t(h[0x1E]) << 16 |
                             uint64_t(h[0x1F]) << 24;
    return startup << 32 | uint64_t(h[0x20] | h[0x21] << 8) << 16 | uint64_t(h[0x22]) << 8 |
           h[0x23];
}

uint64_t ws_key(const unsigned char* f) {
    return uint64_t(f[0]) << 56 | uint64_t(f[1]) << 48 | uint64_t(f[2]) << 40 |
           uint64_t(f[4]) << 32 | uint64_t(f[5]) << 24 | uint64_t(f[6]) << 16 |
           uint64_t(f[8]) << 8 | f[9];
}

// The rows of the two catalogs by key; the keys are those of the seeds.
const std::map<int64_t, std::pair<std::string, std::string>>& ngp_rows() {
    static const std::map<int64_t, std::pair<std::string, std::string>> rows = {
        {int64_t(0x0020004000010010), {"SIM GAME", "16"}},
        {int64_t(0x0020004000020010), {"", "NULL"}},
        {int64_t(0x0020004000030010), {"NEGATIVE", "-8"}},
        {int64_t(0x0020004000040010), {"HUGE", "1099511627776"}},
        {int64_t(0x0020004000050010), {"TEXT SIZE", "'32'"}},
        {int64_t(0x0020004000060010), {"LAST FITTING", "32767"}},
        {int64_t(0x0020004000070010), {"FIRST TOO BIG", "32768"}},
        {int64_t(0xFFFFFFFFFFFFFFFF), {"ALL ONES", "0"}},
    };
    return rows;
}

const std::map<int64_t, std::pair<std::string, std::string>>& ws_rows() {
    static const std::map<int64_t, std::pair<std::string, std::string>> rows = {
        {int64_t(0x0101010200040000 | 0x1234), {"SIM WS GAME", "'Sim Soft'"}},
        {int64_t(0x8101010200040000 | 0x1234), {"HIGH DEVELOPER", "'High'"}},
        {int64_t(0x0101010900040000 | 0x1234), {"BIG", "NULL"}},
        {int64_t(0x0101010300040000 | 0xFFFF), {"NAME", "42"}},
    };
    return rows;
}

std::string value(const std::string& sql_literal) {
    if (sql_literal == "NULL")
        return "";
    if (sql_literal.front() == '\'')
        return sql_literal.substr(1, sql_literal.size() - 2);
    return sql_literal;
}

uint32_t ngp_size(const std::string& cart_size) {
    if (cart_size == "NULL")
        return 0;
    const long long megabits = std::atoll(value(cart_size).c_str());
    if (megabits <= 0 || megabits > 0x7FFF)
        return 0;
    return static_cast<uint32_t>(megabits) << 17;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/catalog_fuzz_XXXXXX";
    if (!mkdtemp(pattern))
        fuzz_fail("no temporary directory");
    temp_dir = pattern;
    std::string ngp = "CREATE TABLE Games (GameName TEXT, Hash INTEGER, CartSize INTEGER);";
    for (const auto& row : ngp_rows())
        ngp += "INSERT INTO Games VALUES (" +
               (row.second.first.empty() ? std::string("NULL") : "'" + row.second.first + "'") +
               ", " + std::to_string(row.first) + ", " + row.second.second + ");";
    // A name with a zero byte inside: the descriptor keeps what precedes it.
    ngp += "INSERT INTO Games VALUES ('ZERO' || char(0) || 'HIDDEN', " +
           std::to_string(int64_t(0x0020004000080010)) + ", 8);";
    std::string ws = "CREATE TABLE Games (GameName TEXT, Developer TEXT, Hash INTEGER);";
    for (const auto& row : ws_rows())
        ws += "INSERT INTO Games VALUES ('" + row.second.first + "', " + row.second.second + ", " +
              std::to_string(row.first) + ");";
    ngp_catalog = new ngp_game_catalog(make_catalog("ngpgames.db", ngp).c_str());
    ws_catalog = new ws_game_catalog(make_catalog("wsgames.db", ws).c_str());
    std::atexit(remove_catalogs);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    const uint8_t setup = data[0];
    const bool ws = setup & 1;
    const int slot = static_cast<int>((setup >> 1) & 7) - 2;
    const bool initialised = !(setup & 16);
    const bool other_catalog = setup & 32;
    unsigned char bytes[64];
    std::memset(bytes, 0xFF, sizeof bytes);
    std::memcpy(bytes, data + 1, std::min<size_t>(size - 1, sizeof bytes));

    std::unique_ptr<tandro_device> device;
    std::unique_ptr<cartridge> cart;
    std::shared_ptr<sim_ws_cartridge> ws_chips;
    int num_slots = 0;
    if (ws) {
        sim_ws_slot_layout slots;
        slots.num_slots = 2;
        slots.slot_size_exponent = 17;
        ws_chips = std::make_shared<sim_ws_cartridge>(slots, nullptr, fuzz_timing());
        ws_chips->load_game(0, std::vector<unsigned char>(bytes, bytes + 16));
        ws_chips->load_game(1, std::vector<unsigned char>(bytes + 16, bytes + 32));
        device.reset(new ws_tandro_device(new sim_ws_programmer(ws_chips)));
        device->init();
        cart.reset(new ws_cartridge(device.get()));
        num_slots = 2;
    } else {
        std::vector<sim_ngp_chip_spec> specs(1);
        specs[0].device_id = 0xAB;
        auto cartridge = sim_make_ngp_cartridge(specs, fuzz_timing());
        cartridge->chip(0)->load(0, bytes, 64);
        device.reset(new ngp_tandro_device(sim_make_ngp_pellix(std::move(cartridge)).release()));
        device->init();
        cart.reset(new ngp_cartridge(device.get()));
        num_slots = 1;
    }
    if (initialised)
        cart->init();

    game_catalog* catalog = (ws != other_catalog) ? static_cast<game_catalog*>(ws_catalog)
                                                  : static_cast<game_catalog*>(ngp_catalog);
    std::unique_ptr<game_descriptor> game;
    try {
        game.reset(catalog->identify_game(cart.get(), slot));
    } catch (...) {
        fuzz_fail("a catalog lookup threw");
    }
    fuzz_check(!device->is_open(), "a lookup left the device open");

    const int asked = slot == -1 ? 0 : slot;
    if (other_catalog || !initialised || asked < 0 || asked >= num_slots) {
        fuzz_check(!game, "a lookup answered what it cannot know");
        return 0;
    }
    const unsigned char* source = ws ? bytes + asked * 16 + 6 : bytes;
    const int64_t key = static_cast<int64_t>(ws ? ws_key(source) : ngp_key(source));
    const auto& rows = ws ? ws_rows() : ngp_rows();
    const auto row = rows.find(key);
    if (!ws && key == int64_t(0x0020004000080010)) {
        fuzz_check(game && std::string(game->name) == "ZERO" && game->num_bytes == 8u << 17,
                   "a name with a zero byte");
        return 0;
    }
    if (row == rows.end()) {
        fuzz_check(!game, "a lookup found a game that is not in the catalog");
        return 0;
    }
    fuzz_check(game != nullptr, "a lookup missed a game of the catalog");
    fuzz_check(std::string(game->name) == row->second.first, "wrong game name");
    if (ws) {
        fuzz_check(game->system == SYSTEM_WONDERSWAN, "wrong system");
        fuzz_check(std::string(game->developer) == value(row->second.second), "wrong developer");
        const auto* footer = static_cast<ws_cartridge*>(cart.get())->get_game_metadata(asked);
        fuzz_check(game->num_bytes == ws_cartridge::calculate_game_size(footer->rom_size),
                   "wrong game size");
    } else {
        fuzz_check(game->system == SYSTEM_NEO_GEO_POCKET, "wrong system");
        fuzz_check(std::string(game->developer).empty(), "a developer for a Neo Geo Pocket game");
        fuzz_check(game->num_bytes == ngp_size(row->second.second), "wrong game size");
    }
    return 0;
}
