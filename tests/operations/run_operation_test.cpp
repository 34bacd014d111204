// The operations end to end over emulated cartridges, with a front end that
// answers from a script and writes down what it was asked and told.
#include "cartridges/cartridge.h"
#include "catalogs/game_catalog.h"
#include "catalogs/game_descriptor.h"
#include "devices/ngp_tandro_device.h"
#include "devices/ngp_tandro_messages.h"
#include "devices/ws_tandro_device.h"
#include "operations/operations_fixture.h"
#include "operations/run_operation.h"
#include "sim/sim_flash_chip.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"
#include "support/slot_catalog.h"
#include "tasks/task_controller.h"
#include "verify/dump_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// 0x80000 is 524288 = 512 × 1024 bytes, the size of one slot of both flash rigs, so KIB512 - 1,
// KIB512 + 1 and 2 * KIB512 + 1 are the boundary file sizes in the tables below.
const std::uint32_t KIB512 = 0x80000;

// The front end of a user who answers from a script (yes unless told), and
// who presses Cancel once the progress has reached `cancel_at`.
class scripted_frontend : public operation_frontend, public task_controller {
public:
    // Consumed front to back by ask(); once it is empty, every further question is answered yes.
    std::deque<bool> answers;
    // Handed back unchanged by choose_file(); left empty, it is the choice that the file-choice
    // cases expect to end as OPERATION_DECLINED.
    std::string chosen_file;
    // At -1 the user never cancels; otherwise on_task_update cancels once the work progress
    // reaches this value, e.g. 0x8000 stops a 0x20000-byte write part way.
    int cancel_at = -1;
    // What happened, in order: "ask <title>: <text>", "tell <text>",
    // "choose", "label <text>", "started".
    std::vector<std::string> seen;
    // The kind of each question in the order asked, compared whole against the expected list, so
    // an extra or missing question fails a case.
    std::vector<question_kind> questions;

    // Only the marker is recorded; the operation and the number passed are not checked by any
    // case.
    void started(cartridge_operation, int) override { seen.push_back("started"); }
    // The question is logged before it is answered, so a declined question still shows in `seen`
    // and `questions`.
    bool ask(const operation_question& q) override {
        seen.push_back("ask " + q.title + ": " + q.text);
        questions.push_back(q.kind);
        if (answers.empty())
            return true;
        const bool yes = answers.front();
        answers.pop_front();
        return yes;
    }
    // The title and ": " are added only when the title is non-empty, so an untitled notice logs as
    // "tell <text>", which is what saw("tell " + error) looks for.
    void tell(const operation_notice& notice) override {
        seen.push_back("tell " + (notice.title.empty() ? "" : notice.title + ": ") + notice.text);
    }
    std::string choose_file(const file_choice&) override {
        seen.push_back("choose");
        return chosen_file;
    }
    // The front end is its own task controller, so the progress the operation reports reaches
    // on_task_update below.
    task_controller& progress() override { return *this; }
    void set_progress_label(const std::string& label) override { seen.push_back("label " + label); }

    // The base update runs first so that get_task_work_progress() already counts this update's
    // work; cancel_task() is then called again on every later update past the threshold.
    void on_task_update(task_status status, int work) override {
        task_controller::on_task_update(status, work);
        if (cancel_at >= 0 && get_task_work_progress() >= cancel_at)
            cancel_task();
    }

    // Only an exact match of a whole logged line counts.
    bool saw(const std::string& line) const {
        return std::find(seen.begin(), seen.end(), line) != seen.end();
    }
};

// An initialised cartridge in an emulated programmer, with the device that
// owns it.
struct rig {
    // Kept from before release() hands the programmer to the device, so the tests can still peek
    // at chips and count commands; only one of ngp and ws is set, and flash() picks by whether ngp
    // is null.
    sim_ngp_programmer* ngp = nullptr;
    sim_ws_programmer* ws = nullptr;
    // Declared before cart, so cart is destroyed first, since members are destroyed in reverse
    // order of declaration.
    std::unique_ptr<tandro_device> device;
    std::unique_ptr<cartridge> cart;

    // A flash cartridge on the emulated programmer; the table shows it has two slots of KIB512,
    // since a third slot and a file over 2 * KIB512 are both refused.
    static std::unique_ptr<rig> ngp_flash() {
        auto sim = sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0xAB, 2));
        // Taken before release(), which leaves `sim` empty.
        sim_ngp_programmer* usb = sim.get();
        auto r = made(std::make_unique<ngp_tandro_device>(sim.release()));
        r->ngp = usb;
        return r;
    }
    static std::unique_ptr<rig> ngp_retail() {
        auto sim = sim_make_ngp_tandro(sim_make_ngp_retail_cartridge());
        sim_ngp_programmer* usb = sim.get();
        auto r = made(std::make_unique<ngp_tandro_device>(sim.release()));
        r->ngp = usb;
        return r;
    }
    // Four slots of 512 KiB.
    static std::unique_ptr<rig> ws_flash() {
        sim_ws_slot_layout layout;
        layout.num_slots = 4;
        layout.slot_size_exponent = 19;
        auto sim = sim_ws_make_blank_programmer(layout);
        sim_ws_programmer* usb = sim.get();
        auto r = made(std::make_unique<ws_tandro_device>(sim.release()));
        r->ws = usb;
        return r;
    }
    // init() runs before build_cartridge(), so the cartridge is built from an initialised device;
    // cart takes ownership of the raw pointer it returns.
    static std::unique_ptr<rig> made(std::unique_ptr<tandro_device> device) {
        auto r = std::make_unique<rig>();
        r->device = std::move(device);
        r->device->init();
        r->cart.reset(r->device->build_cartridge());
        return r;
    }

    // The first bytes of the flash of a chip (Neo Geo Pocket) or of the whole
    // flash (WonderSwan).
    std::string flash(unsigned int chip, std::uint32_t address, std::uint32_t n) const {
        std::string bytes(n, '\0');
        auto* out = reinterpret_cast<unsigned char*>(&bytes[0]);
        if (ngp)
            ngp->chip(chip)->peek_run(address, out, n);
        else
            ws->cartridge()->flash().peek_run(address, out, n);
        return bytes;
    }
};

// Returns the same catalog whatever system is asked for; both fields stay null unless a case sets
// them.
class given_resources : public operation_resources {
public:
    game_catalog* catalog = nullptr;
    dump_services* checks = nullptr;
    game_catalog* games(system_type) override { return catalog; }
    dump_services* dumps() override { return checks; }
};

// Any other field of the request keeps the default of operation_request.
operation_request request(cartridge_operation operation, int slot, const std::string& file) {
    operation_request r;
    r.operation = operation;
    r.slot = slot;
    r.file = file;
    return r;
}

} // namespace

// The rules of every front end: which cartridge, operation, slot and file
// size are refused (before anything is touched), asked about, or go ahead.
TEST(run_operation, refuses_asks_or_goes_ahead_by_cartridge_operation_slot_and_file_size) {
    // Picks which rig factory a case runs on.
    enum kind { NGP_FLASH, NGP_RETAIL, WS_FLASH };
    const struct {
        const char* what;
        kind cartridge;
        cartridge_operation operation;
        int slot;
        // A size of 0 or more writes that many random bytes first; -1 leaves the path absent,
        // which lets a refused backup be checked for creating nothing.
        long long file_bytes; // -1: no file (a backup writes one)
        operation_result result;
        refusal_reason refusal;
        std::vector<question_kind> asked;
        // The slot the outcome reports: e.g. a KIB512 + 1 file asked for slot 1 is answered yes at
        // QUESTION_LARGER_THAN_SLOT and reports -1, the whole cartridge.
        int slot_used;
        // As the command line asks: a slot of a retail cartridge is refused.
        bool refuse_slot_of_one_game = false;
    } cases[] = {
        {"flash of the slot's size",
         NGP_FLASH,
         OPERATION_FLASH_GAME,
         0,
         KIB512,
         OPERATION_COMPLETED,
         REFUSAL_NONE,
         {},
         0},
        {"flash one byte short",
         NGP_FLASH,
         OPERATION_FLASH_GAME,
         0,
         KIB512 - 1,
         OPERATION_COMPLETED,
         REFUSAL_NONE,
         {QUESTION_SMALLER_THAN_SLOT},
         0},
        {"flash one byte over",
         NGP_FLASH,
         OPERATION_FLASH_GAME,
         1,
         KIB512 + 1,
         OPERATION_COMPLETED,
         REFUSAL_NONE,
         {QUESTION_LARGER_THAN_SLOT},
         -1},
        {"flash over the whole cartridge",
         NGP_FLASH,
         OPERATION_FLASH_GAME,
         0,
         2 * KIB512 + 1,
         OPERATION_REFUSED,
         REFUSAL_FILE_TOO_LARGE,
         {},
         0},
        {"flash of an empty file",
         NGP_FLASH,
         OPERATION_FLASH_GAME,
         0,
         0,
         OPERATION_REFUSED,
         REFUSAL_INPUT_EMPTY,
         {},
         0},
        {"whole-cartridge flash of an empty file",
         NGP_FLASH,
         OPERATION_FLASH_GAME,
         -1,
         0,
         OPERATION_REFUSED,
         REFUSAL_INPUT_EMPTY,
         {},
         -1},
        {"verify of an empty file",
         NGP_FLASH,
         OPERATION_VERIFY_GAME,
         0,
         0,
         OPERATION_REFUSED,
         REFUSAL_INPUT_EMPTY,
         {},
         0},
        {"save restore of an empty file",
         NGP_FLASH,
         OPERATION_RESTORE_SAVE,
         -1,
         0,
         OPERATION_REFUSED,
         REFUSAL_INPUT_EMPTY,
         {},
         -1},
        {"save backup of a flash cartridge",
         NGP_FLASH,
         OPERATION_BACKUP_SAVE,
         -1,
         -1,
         OPERATION_REFUSED,
         REFUSAL_CARTRIDGE_TYPE,
         {},
         -1},
        {"a third slot of two",
         NGP_FLASH,
         OPERATION_BACKUP_GAME,
         2,
         -1,
         OPERATION_REFUSED,
         REFUSAL_NO_SUCH_SLOT,
         {},
         2},
        {"flash of a retail cartridge",
         NGP_RETAIL,
         OPERATION_FLASH_GAME,
         -1,
         0,
         OPERATION_REFUSED,
         REFUSAL_CARTRIDGE_TYPE,
         {},
         -1},
        {"a slot of a retail cartridge, where refused",
         NGP_RETAIL,
         OPERATION_BACKUP_GAME,
         0,
         -1,
         OPERATION_REFUSED,
         REFUSAL_NO_SLOTS,
         {},
         0,
         true},
        {"a slot of a retail cartridge: its chip",
         NGP_RETAIL,
         OPERATION_BACKUP_SAVE,
         0,
         -1,
         OPERATION_COMPLETED,
         REFUSAL_NONE,
         {},
         0},
        {"save backup of a retail cartridge",
         NGP_RETAIL,
         OPERATION_BACKUP_SAVE,
         -1,
         -1,
         OPERATION_COMPLETED,
         REFUSAL_NONE,
         {},
         -1},
        {"WonderSwan flash smaller than its slot",
         WS_FLASH,
         OPERATION_FLASH_GAME,
         1,
         0x10000,
         OPERATION_COMPLETED,
         REFUSAL_NONE,
         {},
         1},
        {"WonderSwan slot that is not there",
         WS_FLASH,
         OPERATION_FLASH_GAME,
         4,
         0x10000,
         OPERATION_REFUSED,
         REFUSAL_NO_SUCH_SLOT,
         {},
         4},
        {"WonderSwan save verify of an empty file",
         WS_FLASH,
         OPERATION_VERIFY_SAVE,
         -1,
         0,
         OPERATION_REFUSED,
         REFUSAL_INPUT_EMPTY,
         {},
         -1},
    };
    // Each case gets a fresh folder and rig, so no case sees another's writes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_folder dir;
        std::unique_ptr<rig> r = c.cartridge == NGP_FLASH    ? rig::ngp_flash()
                                 : c.cartridge == NGP_RETAIL ? rig::ngp_retail()
                                                             : rig::ws_flash();
        const std::string file = dir / "file";
        if (c.file_bytes >= 0)
            write_file(file, random_bytes(static_cast<std::size_t>(c.file_bytes), 1));
        // A snapshot of the first 0x1000 bytes of chip 0 (or of the WonderSwan flash), compared
        // again after a refusal.
        const std::string before = r->flash(0, 0, 0x1000);
        // With no scripted answers, this user says yes to any question, so every question a case
        // lists is one that was answered yes.
        scripted_frontend user;
        operation_request asked = request(c.operation, c.slot, file);
        asked.refuse_slot_of_one_game = c.refuse_slot_of_one_game;
        const operation_outcome o = run_operation(*r->cart, asked, user);
        EXPECT_EQ(o.result, c.result) << o.error_line;
        EXPECT_EQ(o.refusal, c.refusal);
        EXPECT_EQ(user.questions, c.asked);
        EXPECT_EQ(o.slot, c.slot_used);
        // A refusal must carry an error text, tell the user exactly once, and leave the flash
        // snapshot as it was.
        if (c.result == OPERATION_REFUSED) {
            // Told once, and nothing touched: neither the cartridge nor the file.
            EXPECT_FALSE(o.error.empty());
            // rfind(prefix, 0) == 0 is a prefix test: it counts every logged notice whatever its
            // text.
            EXPECT_EQ(std::count_if(user.seen.begin(), user.seen.end(),
                                    [](const std::string& s) { return s.rfind("tell ", 0) == 0; }),
                      1);
            EXPECT_EQ(r->flash(0, 0, 0x1000), before);
            // Only where no file was written beforehand can a failing stat() show that the refused
            // operation made none.
            if (c.file_bytes < 0) {
                struct stat st;
                EXPECT_NE(stat(file.c_str(), &st), 0);
            }
        }
    }
}

TEST(run_operation, a_flash_declined_at_a_question_writes_nothing) {
    temp_folder dir;
    auto r = rig::ngp_flash();
    write_file(dir / "small.ngp", random_bytes(KIB512 - 1, 2));
    scripted_frontend user;
    // The single answer declines the QUESTION_SMALLER_THAN_SLOT asked for a KIB512 - 1 file.
    user.answers = {false};
    const operation_outcome o =
        run_operation(*r->cart, request(OPERATION_FLASH_GAME, 0, dir / "small.ngp"), user);
    EXPECT_EQ(o.result, OPERATION_DECLINED);
    EXPECT_EQ(o.error_line, "flash cancelled; nothing was written");
    // All 0xFF in the first 0x100 bytes of chip 0 shows nothing reached the chip.
    EXPECT_EQ(r->flash(0, 0, 0x100), std::string(0x100, '\xFF'));
}

TEST(run_operation, a_game_spanning_slots_is_asked_about_before_the_file) {
    temp_folder dir;
    slot_catalog catalog;
    // A 2 * KIB512 game recorded at slot index 0 reaches into index 1; the messages count slots
    // from 1, so index 0 is "slot 1".
    catalog.add(0, "Big Game", 2 * KIB512); // runs on from slot 1 into slot 2
    given_resources resources;
    resources.catalog = &catalog;

    // A flash to slot 2 may break the game of slot 1: Cancel ends it before the file.
    auto r = rig::ngp_flash();
    scripted_frontend flash_user;
    flash_user.answers = {false};
    // The file is empty, yet the log shows no "choose": the spanning question comes first and its
    // Cancel ends the run before any file is picked.
    operation_request flash = request(OPERATION_FLASH_GAME, 1, "");
    flash.resources = &resources;
    EXPECT_EQ(run_operation(*r->cart, flash, flash_user).result, OPERATION_DECLINED);
    EXPECT_EQ(flash_user.seen,
              (std::vector<std::string>{
                  "started", "ask Confirm: Flashing a game to this slot may make slot 1 "
                             "(Big Game) unplayable. Are you sure you want to continue?"}));

    // A backup of slot 1 offers the whole cartridge: Yes takes it, No keeps the slot.
    for (bool whole : {true, false}) {
        scripted_frontend user;
        user.answers = {whole};
        // With no file in the request, the front end is asked to choose one; both runs of the loop
        // write the same path on the same rig.
        user.chosen_file = dir / "backup.ngp";
        operation_request backup = request(OPERATION_BACKUP_GAME, 0, "");
        backup.resources = &resources;
        const operation_outcome o = run_operation(*r->cart, backup, user);
        ASSERT_EQ(o.result, OPERATION_COMPLETED) << o.error_line;
        EXPECT_EQ(user.questions, std::vector<question_kind>{QUESTION_SPANNING_WHOLE_CARTRIDGE});
        // Yes widens the backup to the whole cartridge (slot -1, 2 * KIB512 bytes); No keeps slot
        // 0 and its KIB512 bytes.
        EXPECT_EQ(o.slot, whole ? -1 : 0);
        EXPECT_EQ(o.bytes, whole ? 2 * KIB512 : KIB512);
        // The progress label is the last thing logged, and its wording follows the slot that was
        // actually used.
        EXPECT_EQ(user.seen.back(), whole ? "label Backing up entire cartridge to file"
                                          : "label Backing up slot 1 to file");
    }
}

TEST(run_operation, files_that_cannot_be_read_or_written_are_refused_with_their_reason) {
    temp_folder dir;
    // A directory that is refused as an input and also as an output.
    mkdir((dir / "folder").c_str(), 0755);
    auto r = rig::ws_flash();
    // Counters are zeroed so the last check counts only what these cases send or receive.
    r->ws->reset_counters();
    const struct {
        cartridge_operation operation;
        std::string file;
        refusal_reason refusal;
        std::string error;
        std::string line;
    } cases[] = {
        {OPERATION_VERIFY_GAME, dir / "none.wsc", REFUSAL_INPUT_UNREADABLE, "Unable to open file",
         dir / "none.wsc: Unable to open file (No such file or directory)"},
        {OPERATION_FLASH_GAME, dir / "folder", REFUSAL_INPUT_UNREADABLE, "Unable to open file",
         dir / "folder: Unable to open file (Is a directory)"},
        {OPERATION_RESTORE_SAVE, "/dev/null", REFUSAL_INPUT_UNREADABLE, "Unable to open file",
         "/dev/null: Unable to open file (not a regular file)"},
        {OPERATION_BACKUP_GAME, dir / "folder", REFUSAL_OUTPUT_UNWRITABLE,
         "Unable to open destination file",
         dir / "folder: Unable to open destination file (Is a directory)"},
        {OPERATION_BACKUP_SAVE, dir / "no/such/x.wsf", REFUSAL_OUTPUT_UNWRITABLE,
         "Unable to open destination file", dir / "no/such/x.wsf: Unable to open destination file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        scripted_frontend user;
        // Slot -1 in every case, so only the file decides the refusal.
        const operation_outcome o = run_operation(*r->cart, request(c.operation, -1, c.file), user);
        EXPECT_EQ(o.result, OPERATION_REFUSED);
        EXPECT_EQ(o.refusal, c.refusal);
        EXPECT_EQ(o.error, c.error);
        EXPECT_EQ(o.error_line, c.line);
        // The notice carries the short error, while error_line adds the path and the reason, e.g.
        // "(Is a directory)".
        EXPECT_TRUE(user.saw("tell " + c.error));
        // No progress label means the refusal came before any transfer.
        EXPECT_FALSE(
            user.saw("label " + operation_progress_label(SYSTEM_WONDERSWAN, c.operation, -1)));
    }
    // Not one call went over USB in either direction across all five cases.
    EXPECT_EQ(r->ws->counters().calls_out + r->ws->counters().calls_in, 0u);
}

TEST(run_operation, a_backup_replaces_the_earlier_file_only_when_complete) {
    temp_folder dir;
    auto r = rig::ws_flash();
    const std::string target = dir / "save.wsf";
    // Content that the cancelled backup must leave in place.
    write_file(target, "an older backup");

    scripted_frontend stopped;
    stopped.cancel_at = 0x1000;
    const operation_outcome cancelled =
        run_operation(*r->cart, request(OPERATION_BACKUP_SAVE, -1, target), stopped);
    EXPECT_EQ(cancelled.result, OPERATION_CANCELLED);
    // The cancelled run left the earlier backup as it was.
    EXPECT_EQ(read_file(target), "an older backup");

    scripted_frontend user;
    const operation_outcome done =
        run_operation(*r->cart, request(OPERATION_BACKUP_SAVE, -1, target), user);
    ASSERT_EQ(done.result, OPERATION_COMPLETED) << done.error_line;
    // 0x400000 bytes is what this rig's save backup holds, matched by the file's size and the
    // report's digest.
    EXPECT_EQ(done.bytes, 0x400000u);
    EXPECT_EQ(read_file(target).size(), 0x400000u);
    ASSERT_TRUE(done.report);
    EXPECT_EQ(done.report->digest.size, 0x400000u);
    // Nothing else is left in the folder: no temporary file of either run.
    const auto entries = std::filesystem::directory_iterator(dir.path);
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 1);
}

TEST(run_operation, a_write_stopped_part_way_warns_and_one_stopped_in_its_read_back_does_not) {
    temp_folder dir;
    const std::string image = random_bytes(0x20000, 3);
    write_file(dir / "game.wsc", image);

    auto r = rig::ws_flash();
    scripted_frontend writing;
    // Progress 0x8000 falls inside the 0x20000-byte write, so the cut is in the write, not in its
    // read-back.
    writing.cancel_at = 0x8000;
    const operation_outcome cut =
        run_operation(*r->cart, request(OPERATION_FLASH_GAME, 2, dir / "game.wsc"), writing);
    EXPECT_EQ(cut.result, OPERATION_CANCELLED);
    EXPECT_TRUE(cut.write_stopped);
    EXPECT_FALSE(cut.read_back_stopped);
    EXPECT_TRUE(writing.saw("tell Operation aborted: cartridge may be in an unplayable state."));

    // The read-back starts its progress afresh: a cancel there comes after
    // the whole write.
    operation_request flash = request(OPERATION_FLASH_GAME, 2, dir / "game.wsc");
    // Tracks whether the latest label is the read-back label and cancels only there, once that
    // phase's own progress passes 0x1000; it calls task_controller's update directly, so
    // scripted_frontend's cancel_at plays no part.
    class cancel_in_read_back : public scripted_frontend {
    public:
        void set_progress_label(const std::string& label) override {
            scripted_frontend::set_progress_label(label);
            reading = label == READ_BACK_LABEL;
        }
        void on_task_update(task_status status, int work) override {
            task_controller::on_task_update(status, work);
            if (reading && get_task_work_progress() >= 0x1000)
                cancel_task();
        }
        bool reading = false;
    } user;
    // Rewrites the same slot that the cut flash left part written.
    const operation_outcome unverified = run_operation(*r->cart, flash, user);
    EXPECT_EQ(unverified.result, OPERATION_CANCELLED);
    EXPECT_FALSE(unverified.write_stopped);
    EXPECT_TRUE(unverified.read_back_stopped);
    EXPECT_FALSE(user.saw("tell Operation aborted: cartridge may be in an unplayable state."));
    // The read-back label was the last entry logged: no notice followed the cancel.
    EXPECT_EQ(user.seen.back(), std::string("label ") + READ_BACK_LABEL);
}

TEST(run_operation, a_completed_write_is_read_back_and_a_comparison_tells_its_verdict) {
    temp_folder dir;
    const std::string image = random_bytes(0x10000, 4);
    write_file(dir / "game.ngp", image);
    auto r = rig::ngp_flash();

    scripted_frontend user;
    // Slot index 1 is "slot 2" in the label; a 0x10000 file is smaller than the slot, so the
    // default yes answers the compatibility warning.
    operation_request flash = request(OPERATION_FLASH_GAME, 1, dir / "game.ngp");
    const operation_outcome written = run_operation(*r->cart, flash, user);
    ASSERT_EQ(written.result, OPERATION_COMPLETED) << written.error_line;
    EXPECT_TRUE(written.read_back);
    EXPECT_EQ(written.bytes, 0x10000u);
    // The slot at index 1 is on chip 1 from address 0.
    EXPECT_EQ(r->flash(1, 0, 0x10000), image);
    // No "choose" appears, because the request names its file; the write label comes before the
    // read-back label.
    EXPECT_EQ(
        user.seen,
        (std::vector<std::string>{
            "started",
            "ask Compatibility Warning: " + std::string(NGP_FLASH_SMALLER_THAN_SLOT_QUESTION),
            "label Flashing data from file to slot 2", std::string("label ") + READ_BACK_LABEL}));

    for (bool same : {true, false}) {
        std::string file = image;
        // Flipping one bit at 0x100 makes the second file differ from the cartridge by a single
        // byte.
        if (!same)
            file[0x100] = static_cast<char>(file[0x100] ^ 1);
        write_file(dir / "compare.ngp", file);
        scripted_frontend comparing;
        const operation_outcome o = run_operation(
            *r->cart, request(OPERATION_VERIFY_GAME, 1, dir / "compare.ngp"), comparing);
        ASSERT_EQ(o.result, OPERATION_COMPLETED) << o.error_line;
        EXPECT_EQ(o.equal, same);
        EXPECT_EQ(comparing.seen.back(),
                  std::string("tell ") + (same ? CARTRIDGE_MATCHES_TEXT : CARTRIDGE_DIFFERS_TEXT));
        ASSERT_TRUE(o.report);
        // The digest covers the file's 0x10000 bytes, not the KIB512 slot.
        EXPECT_EQ(o.report->digest.size, 0x10000u);
    }
}

TEST(run_operation, an_error_of_the_transfer_fails_the_operation_with_its_text) {
    temp_folder dir;
    // KIB512 + 1 bytes for a KIB512 WonderSwan slot.
    write_file(dir / "big.wsc", random_bytes(KIB512 + 1, 5));
    auto r = rig::ws_flash();
    scripted_frontend user;
    const operation_outcome o =
        run_operation(*r->cart, request(OPERATION_FLASH_GAME, 0, dir / "big.wsc"), user);
    // Unlike the Neo Geo Pocket table case, no question is asked; the transfer reports the error
    // and the outcome is FAILED, not REFUSED.
    EXPECT_EQ(o.result, OPERATION_FAILED);
    EXPECT_EQ(o.error, "File too large for destination");
    EXPECT_EQ(o.error_line, "error during operation: File too large for destination");
}

TEST(run_operation, a_file_chosen_by_the_front_end_or_none) {
    temp_folder dir;
    auto r = rig::ngp_retail();
    scripted_frontend none;
    const operation_outcome declined =
        run_operation(*r->cart, request(OPERATION_BACKUP_GAME, -1, ""), none);
    EXPECT_EQ(declined.result, OPERATION_DECLINED);
    EXPECT_TRUE(none.saw("choose"));

    scripted_frontend user;
    user.chosen_file = dir / "retail.ngp";
    const operation_outcome done =
        run_operation(*r->cart, request(OPERATION_BACKUP_GAME, -1, ""), user);
    ASSERT_EQ(done.result, OPERATION_COMPLETED) << done.error_line;
    // The outcome reports the chosen path, and the file holds exactly the bytes counted.
    EXPECT_EQ(done.file, dir / "retail.ngp");
    EXPECT_EQ(read_file(dir / "retail.ngp").size(), done.bytes);
}

// Reading twice, as both front ends ask for it: a contact that fails once
// leaves the backup right, one that never settles fails it naming where and
// keeps the earlier file, and a verify reads a bad block again before it
// calls it different.
TEST(run_operation, reading_twice_mends_one_bad_read_and_fails_where_reads_never_agree) {
    temp_folder dir;
    const std::string image = random_bytes(0x20000, 6);
    auto r = rig::ngp_flash();
    sim_flash_chip* chip = r->ngp->chip(1);
    // The image fills the first 0x20000 bytes of chip 1, the slot at index 1.
    chip->load(0, reinterpret_cast<const unsigned char*>(image.data()), 0x20000);
    // The expected backup is the whole KIB512 slot, including what lies past the image.
    const std::string chip_bytes = r->flash(1, 0, KIB512);
    const std::string target = dir / "slot2.ngp";

    // Reading once, a read without contact reaches the file unseen.
    scripted_frontend once;
    // Arms one read without contact before the backup.
    r->ngp->lose_contact_for_one_read(2);
    const operation_outcome wrong =
        run_operation(*r->cart, request(OPERATION_BACKUP_GAME, 1, target), once);
    ASSERT_EQ(wrong.result, OPERATION_COMPLETED) << wrong.error_line;
    // Read once, the bad read reaches the file and it differs from the chip.
    EXPECT_NE(read_file(target), chip_bytes);

    scripted_frontend twice;
    operation_request backup = request(OPERATION_BACKUP_GAME, 1, target);
    // The same request is reused further down, keeping read_twice set.
    backup.read_twice = true;
    r->ngp->lose_contact_for_one_read(2);
    const operation_outcome right = run_operation(*r->cart, backup, twice);
    ASSERT_EQ(right.result, OPERATION_COMPLETED) << right.error_line;
    EXPECT_EQ(read_file(target), chip_bytes);
    ASSERT_TRUE(right.report);
    EXPECT_TRUE(right.report->read_twice);
    // The fourth report line tells that the backup was read twice.
    EXPECT_EQ(right.report->lines()[3], "Read twice: every block was read until two reads agreed.");

    // A verify reads the block that read without contact again.
    write_file(dir / "same.ngp", chip_bytes);
    scripted_frontend verifying;
    operation_request verify = request(OPERATION_VERIFY_GAME, 1, dir / "same.ngp");
    verify.read_twice = true;
    // A single bad read during a verify whose file equals the chip: the block is read again, and
    // the verdict is a match.
    r->ngp->lose_contact_for_one_read(1);
    const operation_outcome equal = run_operation(*r->cart, verify, verifying);
    ASSERT_EQ(equal.result, OPERATION_COMPLETED) << equal.error_line;
    EXPECT_TRUE(equal.equal);
    EXPECT_EQ(verifying.seen.back(), std::string("tell ") + CARTRIDGE_MATCHES_TEXT);

    // Reads that never agree: the backup fails, naming the place, and the
    // file of the last backup stays.
    chip->set_unsettled(0x12345, 1);
    scripted_frontend failing;
    const operation_outcome failed = run_operation(*r->cart, backup, failing);
    EXPECT_EQ(failed.result, OPERATION_FAILED);
    EXPECT_EQ(failed.error, "Reads of the cartridge never agreed at 0x012345: clean the "
                            "cartridge's contacts, reseat it and try again.");
    // The failed backup left the file of the last good one.
    EXPECT_EQ(read_file(target), chip_bytes);
    // Cleared so the later backups read normally.
    chip->set_unsettled(0, 0);

    // The option is the request's alone: the next plain backup reads once.
    const std::uint64_t reads = r->ngp->commands_received(ngpmsg::MSG_READ64XN);
    scripted_frontend plain;
    ASSERT_EQ(run_operation(*r->cart, request(OPERATION_BACKUP_GAME, 1, target), plain).result,
              OPERATION_COMPLETED);
    const std::uint64_t plain_reads = r->ngp->commands_received(ngpmsg::MSG_READ64XN) - reads;
    scripted_frontend again;
    ASSERT_EQ(run_operation(*r->cart, backup, again).result, OPERATION_COMPLETED);
    // The read-twice backup sends twice the reads of the plain one run just before it, so a plain
    // request between them did not keep the option.
    EXPECT_EQ(r->ngp->commands_received(ngpmsg::MSG_READ64XN) - reads - plain_reads,
              2 * plain_reads);
}

// A verify that differs reads to the end of the file and says where: the
// file's offset, the address in the slot (a WonderSwan game sits at its
// top) and the count, in the outcome and in the report's lines and JSON.
TEST(run_operation, a_verify_that_differs_tells_the_first_difference_and_the_count) {
    temp_folder dir;
    const std::string image = random_bytes(0x20000, 7);
    write_file(dir / "game.wsc", image);
    auto r = rig::ws_flash();
    scripted_frontend writer;
    ASSERT_EQ(
        run_operation(*r->cart, request(OPERATION_FLASH_GAME, 2, dir / "game.wsc"), writer).result,
        OPERATION_COMPLETED);

    std::string changed = image;
    // Three bytes changed; the first at 0x100, the last at 0x1FF00 near the end, so only a
    // comparison that reads on to the end counts 3.
    for (std::size_t at : {0x100u, 0x101u, 0x1FF00u})
        changed[at] = static_cast<char>(changed[at] ^ 0x10);
    write_file(dir / "changed.wsc", changed);
    scripted_frontend user;
    const operation_outcome o =
        run_operation(*r->cart, request(OPERATION_VERIFY_GAME, 2, dir / "changed.wsc"), user);
    ASSERT_EQ(o.result, OPERATION_COMPLETED) << o.error_line;
    EXPECT_FALSE(o.equal);
    EXPECT_EQ(user.seen.back(), std::string("tell ") + CARTRIDGE_DIFFERS_TEXT);
    ASSERT_TRUE(o.comparison);
    EXPECT_EQ(o.comparison->first_file_offset, 0x100u);
    // The 0x20000 game sits at the top of the KIB512 slot: 0x80000 - 0x20000 = 0x60000, plus
    // offset 0x100 gives 0x60100, relative to the slot.
    EXPECT_EQ(o.comparison->first_address, 0x60100u);
    EXPECT_EQ(o.comparison->differing_bytes, 3u);
    // Reading went on past the first difference to the end of the file.
    EXPECT_TRUE(o.comparison->complete);
    ASSERT_TRUE(o.report);
    const std::vector<std::string> lines = o.report->lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "First difference: offset 0x000100 of the file (cartridge address "
                        "0x060100); 3 bytes differ"),
              lines.end());
    EXPECT_NE(o.report->to_json().find("\"differing_bytes\":3"), std::string::npos);
}

// What a transfer moved, as its progress told it, and how long it took,
// however it ended: the log and the command line's JSON rely on them.
TEST(run_operation, tells_the_bytes_the_transfer_moved_and_its_time_however_it_ends) {
    temp_folder dir;
    const std::string image = random_bytes(0x20000, 8);
    write_file(dir / "game.wsc", image);
    const std::string game = dir / "game.wsc";

    // A user who cancels (or unplugs the programmer) once a phase (the write
    // or its read-back) has got so far.
    class stopping : public scripted_frontend {
    public:
        void set_progress_label(const std::string& label) override {
            scripted_frontend::set_progress_label(label);
            reading = label == READ_BACK_LABEL;
        }
        void on_task_update(task_status status, int work) override {
            task_controller::on_task_update(status, work);
            if (stop_at > 0 && reading == in_read_back && get_task_work_progress() >= stop_at) {
                if (unplug)
                    unplug->disconnect();
                else
                    cancel_task();
            }
        }
        sim_usb_device* unplug = nullptr;
        int stop_at = 0;
        bool in_read_back = false;
        bool reading = false;
    };
    struct {
        const char* what;
        cartridge_operation operation;
        int stop_at;
        bool in_read_back;
        // The programmer is unplugged at the stop, rather than the operation cancelled.
        bool unplug;
        operation_result result;
        // Bounds on the bytes moved: a stop part way through a 0x20000 write leaves between the
        // stop point and 0x1FFFF written, and a cancelled backup reads less than its KIB512 slot.
        std::uint64_t written_at_least, written_at_most, read_at_least, read_at_most;
    } cases[] = {
        {"a flash read back", OPERATION_FLASH_GAME, 0, false, false, OPERATION_COMPLETED, 0x20000,
         0x20000, 0x20000, 0x20000},
        {"a flash cancelled while writing", OPERATION_FLASH_GAME, 0x8000, false, false,
         OPERATION_CANCELLED, 0x8000, 0x1FFFF, 0, 0},
        {"a flash cancelled in its read-back", OPERATION_FLASH_GAME, 0x1000, true, false,
         OPERATION_CANCELLED, 0x20000, 0x20000, 0x1000, 0x1FFFF},
        {"a flash unplugged part way", OPERATION_FLASH_GAME, 0x8000, false, true, OPERATION_FAILED,
         0x8000, 0x1FFFF, 0, 0},
        {"a backup cancelled", OPERATION_BACKUP_GAME, 0x4000, false, false, OPERATION_CANCELLED, 0,
         0, 0x4000, 0x7FFFF},
        {"a comparison", OPERATION_VERIFY_GAME, 0, false, false, OPERATION_COMPLETED, 0, 0, 0x20000,
         0x20000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = rig::ws_flash();
        // A comparison needs the game on the cartridge first; that write uses its own front end,
        // so it is never stopped.
        if (c.operation == OPERATION_VERIFY_GAME) {
            scripted_frontend writer;
            ASSERT_EQ(
                run_operation(*r->cart, request(OPERATION_FLASH_GAME, 2, game), writer).result,
                OPERATION_COMPLETED);
        }
        stopping user;
        if (c.unplug)
            user.unplug = r->ws;
        user.stop_at = c.stop_at;
        user.in_read_back = c.in_read_back;
        // A backup writes a new file; the other operations read the game.
        const std::string file =
            c.operation == OPERATION_BACKUP_GAME ? std::string(dir / "backup.wsc") : game;
        const operation_outcome o = run_operation(*r->cart, request(c.operation, 2, file), user);
        EXPECT_EQ(o.result, c.result) << o.error_line;
        EXPECT_TRUE(o.transfer_started);
        EXPECT_GE(o.written, c.written_at_least);
        EXPECT_LE(o.written, c.written_at_most);
        EXPECT_GE(o.read, c.read_at_least);
        EXPECT_LE(o.read, c.read_at_most);
        // Time is counted even for a cancelled or failed transfer.
        EXPECT_GT(o.transfer_seconds, 0.0);
    }

    // Nothing chosen, nothing moved: no transfer began.
    auto r = rig::ws_flash();
    scripted_frontend none;
    const operation_outcome declined =
        run_operation(*r->cart, request(OPERATION_BACKUP_GAME, -1, ""), none);
    EXPECT_EQ(declined.result, OPERATION_DECLINED);
    EXPECT_FALSE(declined.transfer_started);
    EXPECT_EQ(declined.written + declined.read, 0u);
    EXPECT_EQ(declined.transfer_seconds, 0.0);

    // Reading twice reads every byte twice.
    operation_request twice = request(OPERATION_BACKUP_SAVE, -1, dir / "save.wsf");
    twice.read_twice = true;
    scripted_frontend user;
    const operation_outcome saved = run_operation(*r->cart, twice, user);
    ASSERT_EQ(saved.result, OPERATION_COMPLETED) << saved.error_line;
    // Reading twice counts every byte of the save twice, and a backup writes nothing to the
    // cartridge.
    EXPECT_EQ(saved.read, 2 * saved.bytes);
    EXPECT_EQ(saved.written, 0u);
}
