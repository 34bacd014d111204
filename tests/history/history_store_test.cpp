// The history of cartridge contents: copies kept before a write, backups
// recorded, the budget, a damaged database, and processes that stop half way
// or store at the same time.
#include "history/history_store.h"

#include "support/file_contents.h"
#include "support/random_bytes.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A fresh folder in memory where the machine has one (/dev/shm), else below
// /tmp: a store's syncs to the disk cost nothing there, and these tests keep
// thousands of copies. Removed with everything in it.
class ram_folder {
public:
    ram_folder() {
        char pattern[] = "/dev/shm/neotandro_test_XXXXXX";
        char fallback[] = "/tmp/neotandro_test_XXXXXX";
        const char* made = access("/dev/shm", W_OK) == 0 ? mkdtemp(pattern) : nullptr;
        if (!made)
            made = mkdtemp(fallback);
        if (!made)
            throw std::runtime_error("mkdtemp failed");
        path = made;
    }
    ram_folder(const ram_folder&) = delete;
    ram_folder& operator=(const ram_folder&) = delete;
    ~ram_folder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
    std::set<std::string> names() const { return temp_folder::list(path); }

    std::string path;
};

history_entry details(history_kind kind, const std::string& game) {
    history_entry e;
    e.programmer_name = "Tandro NGP";
    e.programmer_serial = "SN-0042";
    e.system = SYSTEM_NEO_GEO_POCKET;
    e.cartridge = CARTRIDGE_PELLIX;
    e.slot = kind == history_kind::save ? -1 : 1;
    e.offset = kind == history_kind::save ? 0 : 0x200000;
    e.kind = kind;
    e.game_name = game;
    e.operation = kind == history_kind::save ? "restore-save" : "flash-rom";
    e.note = "before " + e.operation;
    return e;
}

std::int64_t keep(history_store& store, const std::string& bytes, const history_entry& d) {
    std::istringstream in(bytes);
    return store.keep(in, d);
}

dump_digest digest(const std::string& bytes) {
    content_digester digester;
    digester.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digester.result();
}

std::string exported(const history_store& store, std::int64_t id, const ram_folder& folder) {
    const std::string path = folder / "exported.bin";
    store.export_copy(id, path);
    return read_file(path);
}

std::vector<std::int64_t> ids(const std::vector<history_entry>& entries) {
    std::vector<std::int64_t> result;
    for (const history_entry& e : entries)
        result.push_back(e.id);
    return result;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// Every entry has its details' file and, for a copy, its copy (which reads
// back whole); there is no other copy, no other details' file, nothing half
// written.
void expect_consistent(const history_store& store) {
    std::set<std::string> copies, entries;
    for (const history_entry& e : store.list()) {
        entries.insert(std::to_string(e.id) + ".json");
        // Each content is one file: read back once.
        if (e.record == history_record::copy && copies.insert(e.content.sha1 + ".gz").second) {
            EXPECT_NO_THROW(store.check_copy(e.id)) << e.id;
        }
    }
    const std::string files = store.folder() + "/history";
    EXPECT_EQ(temp_folder::list(files + "/copies"), copies);
    EXPECT_EQ(temp_folder::list(files + "/entries"), entries);
    EXPECT_EQ(temp_folder::list(files + "/tmp"), std::set<std::string>());
}

const char* const KEEP_FAILED =
    "Unable to keep a copy of the cartridge's contents before writing: ";

const history_step STORE_STEPS[] = {
    history_step::reserve,     history_step::write_copy,  history_step::sync_copy,
    history_step::rename_copy, history_step::write_entry, history_step::rename_entry,
    history_step::commit,      history_step::prune,
};

} // namespace

TEST(history_store, keeps_lists_exports_and_deletes_copies_and_records_backups) {
    ram_folder folder;
    const std::string game = random_bytes(0x30000, 1) + std::string(0x50000, '\xFF');
    const std::string save = random_bytes(0x2000, 2);
    history_store store(folder / "data");
    EXPECT_EQ(store.warning(), "");
    EXPECT_EQ(store.copies_folder(), folder / "data/history/copies");

    history_entry game_details = details(history_kind::game, "Puzzle 100% Fun");
    game_details.system = SYSTEM_WONDERSWAN;
    const std::int64_t game_id = keep(store, game, game_details);
    const std::int64_t save_id = keep(store, save, details(history_kind::save, "Save Quest"));
    history_entry backup = details(history_kind::game, "Dumped Game");
    backup.cartridge = CARTRIDGE_OFFICIAL;
    backup.programmer_name = "Other Programmer";
    backup.programmer_serial = "SN-7";
    backup.file = "/home/user/Backups/dumped.ngp";
    backup.content = digest(game);
    backup.verdict = "Verified good dump: Dumped Game";
    const std::int64_t backup_id = store.record_backup(backup);
    store.set_outcome(game_id, history_outcome::completed);
    store.set_note(save_id, "kept \xff by hand");

    // Another program sees the same, newest first, every field as kept.
    history_store other(folder / "data");
    const std::vector<history_entry> all = other.list();
    ASSERT_EQ(ids(all), (std::vector<std::int64_t>{backup_id, save_id, game_id}));
    const history_entry& g = all[2];
    EXPECT_EQ(g.record, history_record::copy);
    EXPECT_EQ(g.programmer_name, "Tandro NGP");
    EXPECT_EQ(g.programmer_serial, "SN-0042");
    EXPECT_EQ(g.system, SYSTEM_WONDERSWAN);
    EXPECT_EQ(g.cartridge, CARTRIDGE_PELLIX);
    EXPECT_EQ(g.slot, 1);
    EXPECT_EQ(g.offset, 0x200000u);
    EXPECT_EQ(g.kind, history_kind::game);
    EXPECT_EQ(g.game_name, "Puzzle 100% Fun");
    EXPECT_EQ(g.content, digest(game));
    EXPECT_EQ(g.operation, "flash-rom");
    EXPECT_EQ(g.outcome, history_outcome::completed);
    EXPECT_EQ(g.note, "before flash-rom");
    EXPECT_LT(g.stored_bytes, game.size() / 2);
    EXPECT_EQ(all[1].outcome, history_outcome::unfinished);
    EXPECT_EQ(all[1].note, "kept \xef\xbf\xbd by hand");
    EXPECT_EQ(all[1].kind, history_kind::save);
    EXPECT_EQ(all[1].slot, -1);
    const history_entry& b = all[0];
    EXPECT_EQ(b.record, history_record::backup);
    EXPECT_EQ(b.file, backup.file);
    EXPECT_EQ(b.verdict, backup.verdict);
    EXPECT_EQ(b.content, digest(game));
    EXPECT_EQ(b.cartridge, CARTRIDGE_OFFICIAL);
    EXPECT_EQ(b.stored_bytes, 0u);
    EXPECT_LE(all[1].time, all[0].time);
    EXPECT_GT(g.time, 1600000000000);

    // Filters: name, programmer, file; the case of letters and % as it is.
    EXPECT_EQ(ids(other.list("100%")), std::vector<std::int64_t>{game_id});
    EXPECT_EQ(ids(other.list("other PROGRAMMER")), std::vector<std::int64_t>{backup_id});
    EXPECT_EQ(ids(other.list("backups/")), std::vector<std::int64_t>{backup_id});
    EXPECT_EQ(ids(other.list("sn-0042")), (std::vector<std::int64_t>{save_id, game_id}));
    EXPECT_TRUE(other.list("_").empty());
    EXPECT_TRUE(other.list("nothing like it").empty());

    // The bytes come back as they were, as a file and as a stream.
    EXPECT_EQ(exported(other, game_id, folder), game);
    EXPECT_EQ(exported(other, save_id, folder), save);
    std::unique_ptr<std::istream> in = other.open_copy(save_id);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(*in), std::istreambuf_iterator<char>()),
              save);
    EXPECT_FALSE(in->bad());
    EXPECT_EQ(error_of([&] { other.export_copy(backup_id, folder / "x"); }),
              "Entry " + std::to_string(backup_id) +
                  " of the history is a record of a backup (/home/user/Backups/dumped.ngp); the "
                  "history holds no copy of its bytes");
    EXPECT_EQ(error_of([&] { other.get(999); }), "There is no entry 999 in the history");
    EXPECT_EQ(other.space_used(), g.stored_bytes + all[1].stored_bytes);
    expect_consistent(other);

    // Deleted: gone from both programs' lists, with its copy.
    store.remove(game_id);
    EXPECT_EQ(ids(other.list()), (std::vector<std::int64_t>{backup_id, save_id}));
    EXPECT_EQ(other.space_used(), all[1].stored_bytes);
    EXPECT_EQ(error_of([&] { other.export_copy(game_id, folder / "x"); }),
              "There is no entry " + std::to_string(game_id) + " in the history");
    expect_consistent(other);
    EXPECT_FALSE(std::ifstream(folder / "x").good());
}

// A copy whose file was damaged on disk is refused, as a file and as a
// stream, and an export never puts a broken file in place of a good one.
TEST(history_store, a_damaged_copy_is_refused_and_an_export_leaves_the_old_file) {
    ram_folder folder;
    history_store store(folder / "data");
    const std::string bytes = random_bytes(0x20000, 3);
    const std::int64_t id = keep(store, bytes, details(history_kind::game, "G"));
    std::string compressed = read_file(store.copy_path(id));
    compressed[compressed.size() / 2] ^= 0x40;
    write_file(store.copy_path(id), compressed);

    write_file(folder / "mine.bin", "the user's good file");
    const std::string error = error_of([&] { store.export_copy(id, folder / "mine.bin"); });
    EXPECT_EQ(error.rfind("Unable to export entry " + std::to_string(id) + " of the history to " +
                              (folder / "mine.bin") + ": " + store.copy_path(id) + " is damaged (",
                          0),
              0u)
        << error;
    EXPECT_EQ(read_file(folder / "mine.bin"), "the user's good file");
    EXPECT_EQ(folder.names(), (std::set<std::string>{"data", "mine.bin"}));
    EXPECT_NE(error_of([&] { store.check_copy(id); }).find("is damaged"), std::string::npos);
    std::unique_ptr<std::istream> in = store.open_copy(id);
    std::vector<char> chunk(bytes.size());
    in->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    EXPECT_TRUE(in->bad());
}

TEST(history_store, keeps_each_content_once) {
    ram_folder folder;
    history_store store(folder / "data");
    const std::string bytes = random_bytes(0x10000, 4);
    const std::int64_t first = keep(store, bytes, details(history_kind::game, "First"));
    const std::int64_t second = keep(store, bytes, details(history_kind::game, "Second"));
    keep(store, std::string(), details(history_kind::save, "Empty"));
    EXPECT_NE(first, second);
    EXPECT_EQ(temp_folder::list(store.copies_folder()).size(), 2u);
    EXPECT_EQ(store.space_used(), store.get(first).stored_bytes + store.list()[0].stored_bytes);
    store.remove(first);
    EXPECT_EQ(exported(store, second, folder), bytes);
    expect_consistent(store);
    store.remove(second);
    EXPECT_EQ(temp_folder::list(store.copies_folder()).size(), 1u);
    expect_consistent(store);
}

// Over the budget, the oldest game copies go first and save copies last; the
// copy just kept never goes, even alone over the budget.
TEST(history_store, the_budget_drops_old_games_then_old_saves_never_the_new_copy) {
    ram_folder folder;
    history_store store(folder / "data", 0);
    unsigned seed = 10;
    std::map<std::string, std::int64_t> id;
    const auto add = [&](const char* name) {
        const history_kind kind = name[0] == 'S' ? history_kind::save : history_kind::game;
        id[name] = keep(store, random_bytes(0x10000, ++seed), details(kind, name));
    };
    const auto names = [&] {
        std::vector<std::string> result;
        for (const history_entry& e : store.list())
            result.insert(result.begin(), e.game_name);
        return result;
    };
    for (const char* name : {"G1", "S1", "G2", "S2"})
        add(name);
    // Room for four copies of this size, not five.
    store.set_budget(store.space_used() + 1000);
    add("G3");
    EXPECT_EQ(names(), (std::vector<std::string>{"S1", "G2", "S2", "G3"}));
    add("S3");
    EXPECT_EQ(names(), (std::vector<std::string>{"S1", "S2", "G3", "S3"}));
    add("S4");
    EXPECT_EQ(names(), (std::vector<std::string>{"S1", "S2", "S3", "S4"}));
    add("S5");
    EXPECT_EQ(names(), (std::vector<std::string>{"S2", "S3", "S4", "S5"}));
    EXPECT_LE(store.space_used(), store.budget());
    expect_consistent(store);

    store.set_budget(1);
    add("G4");
    EXPECT_EQ(names(), std::vector<std::string>{"G4"});
    EXPECT_EQ(store.warning(), "");
    expect_consistent(store);
}

// A history.db of garbage, or one whose pages are damaged, is found at open,
// reported, set aside and rebuilt from the entries' files: every entry with
// its id and details.
TEST(history_store, a_damaged_database_is_set_aside_reported_and_rebuilt_with_every_entry) {
    for (const bool keep_header : {false, true}) {
        ram_folder folder;
        const std::string data = folder / "data";
        const std::string db = data + "/history.db";
        std::vector<history_entry> before;
        const std::string game = random_bytes(0x8000, 20);
        {
            history_store store(data);
            const std::int64_t id = keep(store, game, details(history_kind::game, "Kept Game"));
            keep(store, random_bytes(0x800, 21), details(history_kind::save, "Kept Save"));
            history_entry backup = details(history_kind::save, "Saved");
            backup.file = "/somewhere/save.sav";
            backup.content = digest("abc");
            backup.verdict = "saved";
            store.record_backup(backup);
            store.set_outcome(id, history_outcome::failed);
            store.learn_game(learned_game{SYSTEM_WONDERSWAN, 5, "Learned", "", 1, "", ""});
            before = store.list();
        }
        std::string damaged = read_file(db);
        ASSERT_GT(damaged.size(), 8192u);
        const std::string garbage = random_bytes(damaged.size(), 22);
        damaged.replace(keep_header ? 4096 : 0, damaged.size() - (keep_header ? 4096 : 0), garbage,
                        0, damaged.size() - (keep_header ? 4096 : 0));
        write_file(db, damaged);

        history_store store(data);
        const std::string warning = store.warning();
        EXPECT_EQ(warning.rfind("The history database " + db + " was damaged (", 0), 0u) << warning;
        EXPECT_NE(warning.find("); it has been set aside as " + db +
                               ".damaged-1 and rebuilt from the 3 entries kept in " + data +
                               "/history"),
                  std::string::npos)
            << warning;
        EXPECT_EQ(read_file(db + ".damaged-1"), damaged);
        const std::vector<history_entry> after = store.list();
        ASSERT_EQ(ids(after), ids(before));
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i].time, before[i].time);
            EXPECT_EQ(after[i].content, before[i].content);
            EXPECT_EQ(after[i].outcome, before[i].outcome);
            EXPECT_EQ(after[i].game_name, before[i].game_name);
            EXPECT_EQ(after[i].file, before[i].file);
            EXPECT_EQ(after[i].stored_bytes, before[i].stored_bytes);
            EXPECT_EQ(after[i].cartridge, before[i].cartridge);
        }
        EXPECT_EQ(exported(store, before[2].id, folder), game);
        expect_consistent(store);
        // The learned games were in the damaged database only.
        EXPECT_EQ(store.learned_game_count(), 0u);
        // Ids go on from the rebuilt ones; the next open finds nothing wrong.
        EXPECT_GT(keep(store, "new", details(history_kind::save, "New")), before[0].id);
        EXPECT_EQ(history_store(data).warning(), "");
    }
}

// A database deleted under a program that has it open: the next program
// rebuilds it from the entries' files, and the first follows it there.
TEST(history_store, a_database_replaced_meanwhile_is_rebuilt_and_followed) {
    ram_folder folder;
    const std::string data = folder / "data";
    history_store first(data);
    const std::int64_t kept = keep(first, "kept", details(history_kind::save, "Kept"));
    for (const char* name : {"history.db", "history.db-wal", "history.db-shm"})
        unlink((data + "/" + name).c_str());

    history_store second(data);
    EXPECT_EQ(second.warning(), "The history database " + data +
                                    "/history.db was missing; it has been rebuilt from the 1 "
                                    "entries kept in " +
                                    data + "/history");
    const std::int64_t later = keep(first, "later", details(history_kind::save, "Later"));
    EXPECT_EQ(ids(second.list()), (std::vector<std::int64_t>{later, kept}));
    EXPECT_EQ(exported(second, later, folder), "later");
    expect_consistent(second);
}

// A process killed at any step of a store leaves the earlier entries as they
// were, and either the whole new entry or nothing of it once the next open
// has tidied; a copy of the same content as an earlier entry is never lost.
TEST(history_store, a_process_killed_at_each_step_of_a_store_leaves_a_whole_entry_or_nothing) {
    for (const bool shared : {false, true}) {
        for (const history_step stop : STORE_STEPS) {
            ram_folder folder;
            const std::string data = folder / "data";
            const std::string earlier = random_bytes(0x4000, 30);
            std::int64_t first;
            {
                history_store store(data);
                first = keep(store, earlier, details(history_kind::game, "Earlier"));
                keep(store, random_bytes(0x100, 31), details(history_kind::save, "Earlier save"));
            }
            const std::string bytes = shared ? earlier : random_bytes(0x30000, 32);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                try {
                    history_store store(data);
                    store.step_hook = [stop](history_step s) {
                        if (s == stop)
                            raise(SIGKILL);
                    };
                    keep(store, bytes, details(history_kind::game, "New"));
                } catch (...) {
                    _exit(2);
                }
                _exit(0);
            }
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
                << static_cast<int>(stop) << " status " << status;

            history_store store(data);
            const std::vector<history_entry> entries = store.list();
            const bool whole = stop >= history_step::commit;
            ASSERT_EQ(entries.size(), whole ? 3u : 2u) << static_cast<int>(stop);
            if (whole) {
                EXPECT_EQ(entries[0].game_name, "New");
                EXPECT_EQ(entries[0].outcome, history_outcome::unfinished);
                EXPECT_EQ(exported(store, entries[0].id, folder), bytes);
            }
            EXPECT_EQ(exported(store, first, folder), earlier);
            expect_consistent(store);
            EXPECT_EQ(store.warning(), "");
        }
    }
}

// While another program is half way through keeping a copy, a program that
// opens the history (and tidies it) and deletes an entry neither waits for it
// nor takes its row or files for leftovers: its copy is kept whole.
TEST(history_store, a_store_half_way_in_another_program_is_left_alone_and_not_waited_for) {
    ram_folder folder;
    const std::string data = folder / "data";
    std::int64_t earlier;
    {
        history_store store(data);
        earlier = keep(store, "earlier", details(history_kind::game, "Earlier"));
    }
    const std::string bytes = random_bytes(0x80000, 60);
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = 0;
        try {
            history_store store(data);
            std::unique_ptr<history_keeper> keeper =
                store.begin_keep(details(history_kind::game, "Slow"));
            keeper->stream().write(bytes.data(), 0x40000);
            keeper->stream().flush();
            if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1)
                _exit(3);
            keeper->stream().write(bytes.data() + 0x40000, 0x40000);
            keeper->commit();
        } catch (...) {
            _exit(2);
        }
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    alarm(30); // a wait for the other program would never end
    {
        history_store store(data);
        EXPECT_EQ(ids(store.list()), std::vector<std::int64_t>{earlier});
        store.remove(earlier);
        EXPECT_TRUE(store.list().empty());
    }
    alarm(0);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        close(fd);

    history_store store(data);
    const std::vector<history_entry> entries = store.list();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].game_name, "Slow");
    EXPECT_EQ(exported(store, entries[0].id, folder), bytes);
    expect_consistent(store);
}

// A step that fails (a rename refused, say) makes the store throw a clear
// error at once and leave nothing of the new copy behind.
TEST(history_store, a_step_that_fails_throws_a_clear_error_and_leaves_nothing_behind) {
    for (const bool shared : {false, true}) {
        for (const history_step fail : STORE_STEPS) {
            ram_folder folder;
            history_store store(folder / "data");
            const std::string earlier = random_bytes(0x4000, 40);
            const std::int64_t first = keep(store, earlier, details(history_kind::game, "Earlier"));
            store.step_hook = [fail](history_step s) {
                if (s == fail)
                    throw std::runtime_error("rename refused");
            };
            const std::string bytes = shared ? earlier : random_bytes(0x8000, 41);
            const std::string error =
                error_of([&] { keep(store, bytes, details(history_kind::save, "New")); });
            store.step_hook = nullptr;
            if (fail == history_step::prune) {
                // The copy is kept; only the budget's work is left undone.
                EXPECT_EQ(error, "(no error)");
                EXPECT_EQ(store.list().size(), 2u);
                EXPECT_NE(store.warning().find("rename refused"), std::string::npos);
            } else {
                EXPECT_EQ(error, std::string(KEEP_FAILED) + "rename refused")
                    << static_cast<int>(fail);
                EXPECT_EQ(ids(store.list()), std::vector<std::int64_t>{first});
            }
            EXPECT_EQ(exported(store, first, folder), earlier);
            expect_consistent(store);
        }
    }
}

// A full disk (here: the file size limit) refuses the copy with the reason,
// and nothing of it is left; once there is room, copies are kept again.
TEST(history_store, a_full_disk_refuses_the_copy_and_leaves_nothing_behind) {
    ram_folder folder;
    const std::string data = folder / "data";
    history_store store(data);
    const std::string earlier = random_bytes(0x1000, 50);
    const std::int64_t first = keep(store, earlier, details(history_kind::game, "Earlier"));

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    small.rlim_cur = 0x20000;
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string error = error_of(
        [&] { keep(store, random_bytes(0x100000, 51), details(history_kind::game, "Too big")); });
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);

    EXPECT_EQ(error.rfind(KEEP_FAILED, 0), 0u) << error;
    EXPECT_NE(error.find("File too large"), std::string::npos) << error;
    EXPECT_EQ(ids(store.list()), std::vector<std::int64_t>{first});
    history_store reopened(data);
    EXPECT_EQ(ids(reopened.list()), std::vector<std::int64_t>{first});
    expect_consistent(reopened);
    const std::string later = random_bytes(0x100000, 52);
    EXPECT_EQ(
        exported(reopened, keep(reopened, later, details(history_kind::game, "Later")), folder),
        later);
}

// The window and the command line store at the same time: 500 copies each,
// some of the same content in both; all 1,000 are there and whole.
TEST(history_store, two_processes_store_a_thousand_entries_at_once) {
    ram_folder folder;
    const std::string data = folder / "data";
    const int per_child = 500;
    // 300 contents: each used by more than one entry, within and across the two.
    const auto content = [](int i) { return random_bytes(64 + i % 300, 1000 + i % 300); };
    std::vector<pid_t> children;
    for (const char* who : {"A", "B"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                history_store store(data);
                for (int i = 0; i < per_child; ++i)
                    keep(store, content(who[0] == 'A' ? i : i + 150),
                         details(i % 2 ? history_kind::save : history_kind::game,
                                 who + std::to_string(i)));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", who, e.what());
                _exit(1);
            }
            _exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    history_store store(data);
    const std::vector<history_entry> entries = store.list();
    ASSERT_EQ(entries.size(), 2u * per_child);
    std::set<std::string> names, contents;
    for (const history_entry& e : entries) {
        names.insert(e.game_name);
        const int i = std::stoi(e.game_name.substr(1)) + (e.game_name[0] == 'B' ? 150 : 0);
        EXPECT_EQ(e.content, digest(content(i))) << e.game_name;
        contents.insert(e.content.sha1);
    }
    EXPECT_EQ(names.size(), 2u * per_child);
    EXPECT_EQ(contents.size(), 300u);
    expect_consistent(store);
}
