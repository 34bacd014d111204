// The history's costs on this machine: keeping a 16 MiB copy before a write
// (random bytes, and a typical image: a game in the first half of its slot,
// erased flash in the rest), reading it back, and opening and listing a
// history of 10,000 entries as the History window does.
//
//   bench_history_store_bench [FOLDER]
//
// The copies are kept in FOLDER (default: a new folder below /tmp), on the
// disk, with every sync a store makes. The 10,000 entries are made in memory
// (/dev/shm where there is one): made on the disk, each store's syncs would
// make the set-up take minutes, and the listing reads the database from the
// page cache either way.
#include "history/history_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

double milliseconds_of(const std::function<void()>& f) {
    const auto start = clock_type::now();
    f();
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = generator();
        std::copy(reinterpret_cast<const char*>(&v), reinterpret_cast<const char*>(&v) + 8,
                  &bytes[i]);
    }
    return bytes;
}

std::string new_folder(const char* base) {
    std::string pattern = std::string(base) + "/neotandro_history_bench_XXXXXX";
    if (!mkdtemp(&pattern[0]))
        return std::string();
    return pattern;
}

history_entry details(history_kind kind, const std::string& name) {
    history_entry e;
    e.programmer_name = "Tandro WS";
    e.programmer_serial = "WS-0001";
    e.system = SYSTEM_WONDERSWAN;
    e.cartridge = CARTRIDGE_PELLIX;
    e.kind = kind;
    e.game_name = name;
    e.operation = kind == history_kind::game ? "flash-rom" : "restore-save";
    return e;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void keep_16_mib(const std::string& folder) {
    const std::size_t size = 16 * 1024 * 1024;
    history_store store(folder);
    struct image {
        const char* name;
        std::function<std::string(unsigned)> make;
    };
    const image images[] = {
        {"random bytes", [&](unsigned seed) { return random_bytes(size, seed); }},
        {"half 0xFF   ",
         [&](unsigned seed) {
             return random_bytes(size / 2, seed) + std::string(size / 2, '\xFF');
         }},
    };
    std::printf("Keeping a 16 MiB copy in %s (host time; goal: under 1 s)\n", folder.c_str());
    unsigned seed = 1;
    for (const image& im : images) {
        std::vector<double> keeps, reads;
        std::uint64_t stored = 0;
        for (int run = 0; run < 3; ++run) {
            const std::string bytes = im.make(++seed);
            std::istringstream in(bytes);
            std::int64_t id = 0;
            keeps.push_back(
                milliseconds_of([&] { id = store.keep(in, details(history_kind::game, "G")); }));
            stored = store.get(id).stored_bytes;
            reads.push_back(milliseconds_of([&] { store.check_copy(id); }));
        }
        std::printf("  %s  keep %6.0f ms (median of 3; %6.0f to %6.0f)  stored %5.1f MiB  "
                    "read back and checked %5.0f ms\n",
                    im.name, median(keeps), *std::min_element(keeps.begin(), keeps.end()),
                    *std::max_element(keeps.begin(), keeps.end()), stored / 1048576.0,
                    median(reads));
    }
}

// The fixed cost of a store: its syncs to the disk.
void keep_small(const std::string& folder) {
    history_store store(folder);
    std::vector<double> keeps;
    for (unsigned seed = 100; seed < 120; ++seed) {
        std::istringstream in(random_bytes(0x8000, seed));
        keeps.push_back(
            milliseconds_of([&] { store.keep(in, details(history_kind::save, "Save")); }));
    }
    std::printf("  32 KiB save   keep %6.1f ms (median of 20: the syncs to the disk)\n",
                median(keeps));
}

void list_10000(const std::string& folder) {
    const int count = 10000;
    {
        history_store store(folder, 0);
        std::printf("\nMaking %d entries in %s ...\n", count, folder.c_str());
        const auto start = clock_type::now();
        for (int i = 0; i < count; ++i) {
            // Small copies, a tenth of them the same content as another.
            const std::string bytes = random_bytes(256, static_cast<unsigned>(i % 9000));
            std::istringstream in(bytes);
            store.keep(in, details(i % 3 ? history_kind::game : history_kind::save,
                                   "Game number " + std::to_string(i)));
        }
        const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
        std::printf("  made in %.1f s (%.2f ms a store, without the disk's syncs)\n", seconds,
                    1000 * seconds / count);
    }
    std::vector<double> opens, lists, filtered;
    std::size_t listed = 0, found = 0;
    for (int run = 0; run < 5; ++run) {
        std::unique_ptr<history_store> store;
        opens.push_back(milliseconds_of([&] { store = std::make_unique<history_store>(folder); }));
        lists.push_back(milliseconds_of([&] { listed = store->list().size(); }));
        filtered.push_back(milliseconds_of([&] { found = store->list("number 99").size(); }));
    }
    std::printf("Opening and listing %zu entries (median of 5; the window's budget: 200 ms)\n",
                listed);
    std::printf("  open the store (checks the database)  %6.1f ms\n", median(opens));
    std::printf("  list every entry, newest first         %6.1f ms\n", median(lists));
    std::printf("  list with a filter (%zu found)          %6.1f ms\n", found, median(filtered));
    std::printf("  the store's share of opening the window: %.1f ms\n",
                median(opens) + median(lists));
}

} // namespace

int main(int argc, char** argv) {
    const std::string disk = argc > 1 ? argv[1] : new_folder("/tmp");
    const bool made_disk = argc <= 1;
    const std::string memory = new_folder(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    if (disk.empty() || memory.empty()) {
        std::fprintf(stderr, "cannot make a folder for the benchmark\n");
        return 1;
    }
    int status = 0;
    try {
        keep_16_mib(disk);
        keep_small(disk);
        list_10000(memory);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::error_code ec;
    if (made_disk)
        std::filesystem::remove_all(disk, ec);
    std::filesystem::remove_all(memory, ec);
    return status;
}
