/*
 * Runs one cartridge operation (a backup, flash or restore, or comparison of game or save data)
 * for a request, asks and tells the user through an operation_frontend, and returns an
 * operation_outcome. operation_run::run() goes through its checks in a fixed order: cartridge
 * rules, slot spanning, file choice, file opening, and the Neo Geo Pocket flash size. Any check
 * can end the run, refused or declined, before the cartridge is touched. transfer() then performs
 * the operation through a counting_progress that keeps bytes written and read per phase.
 * finish_transfer() commits a backup, builds a report for reads and tells a comparison's verdict.
 */
#include "operations/run_operation.h"

#include "cartridges/backup_file.h"
#include "cartridges/cartridge.h"
#include "cartridges/cartridge_comparison.h"
#include "catalogs/slot_spanning.h"
#include "tasks/task_controller.h"
#include "verify/dump_digest.h"
#include "verify/dump_services.h"
#include "verify/write_verification.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

const char* const READ_BACK_LABEL = "Verifying the data written to the cartridge";
const char* const CARTRIDGE_MATCHES_TEXT = "Cartridge and file match.";
const char* const CARTRIDGE_DIFFERS_TEXT = "Cartridge data does not match the chosen file.";

namespace {

const char* const UNABLE_TO_OPEN_FILE = "Unable to open file";
const char* const UNABLE_TO_OPEN_DESTINATION = "Unable to open destination file";
const char* const EMPTY_FILE = "The selected file is empty.";
const char* const FLASH_DECLINED = "flash cancelled; nothing was written";

// A refusal's text on one line.
std::string one_line(std::string text) {
    std::size_t at;
    while ((at = text.find("\n\n")) != std::string::npos)
        text.replace(at, 2, " ");
    while ((at = text.find('\n')) != std::string::npos)
        text.replace(at, 1, " ");
    return text;
}

// "2 MiB (2,097,152 bytes)", "1,000 bytes": the exact size, and its binary
// unit when it has an even one.
std::string exact_size(std::uint64_t n) {
    // Commas go in every three digits from the right: for 2097152 the loop inserts at 4 and then
    // at 1, giving 2,097,152; the condition i > 0 keeps a comma off the front.
    std::string digits = std::to_string(n);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3)
        digits.insert(static_cast<std::size_t>(i), ",");
    digits += n == 1 ? " byte" : " bytes";
    // MiB is tried before KiB so an even mebibyte is not shown in KiB: 3072 gives "3 KiB (3,072
    // bytes)", while 1536 is not an even KiB and stays "1,536 bytes".
    if (n >= 0x100000 && n % 0x100000 == 0)
        return std::to_string(n / 0x100000) + " MiB (" + digits + ")";
    if (n >= 0x400 && n % 0x400 == 0)
        return std::to_string(n / 0x400) + " KiB (" + digits + ")";
    return digits;
}

// The front end's progress as the transfer sees it: every report goes on to
// it unchanged, and the work each phase (the write, the read-back) reported
// last is kept, which is what the phase moved, however it ended.
class counting_progress : public task_controller {
public:
    explicit counting_progress(task_controller& shown) : shown(shown) {}

    // A new task start closes the phase before it, so each phase's last reported work is added
    // once.
    void on_task_start(int expected_work) override {
        close_phase();
        task_controller::on_task_start(expected_work);
        open = true;
        shown.on_task_start(expected_work);
    }
    void on_task_update(task_status status, int work_done) override {
        task_controller::on_task_update(status, work_done);
        shown.on_task_update(status, work_done);
    }
    void on_task_end(task_status status, int work_progress) override {
        task_controller::on_task_end(status, work_progress);
        shown.on_task_end(status, work_progress);
    }
    // Cancellation is read from and sent to the shown controller, so a cancel from the front end
    // reaches the transfer.
    bool is_task_cancelled() const override { return shown.is_task_cancelled(); }
    void cancel_task() override { shown.cancel_task(); }

    // The phase now running writes to the cartridge (else it reads).
    void set_writing(bool on) { writing = on; }
    // The phase still open ends here (after the transfer, however it ended).
    void close_phase() {
        // The guard keeps a phase closed by the read-back switch, and again by the end of the
        // transfer, from being counted twice.
        if (!open)
            return;
        open = false;
        const int work = get_task_work_progress();
        // A negative work count adds nothing.
        const std::uint64_t moved = work > 0 ? static_cast<std::uint64_t>(work) : 0;
        (writing ? written : read) += moved;
    }

    std::uint64_t written = 0;
    std::uint64_t read = 0;

private:
    task_controller& shown;
    bool open = false;
    bool writing = false;
};

// One run: the outcome as it grows, and the front end it tells.
class operation_run {
public:
    // Keeps references to the request and the front end, which must outlive the run; the outcome
    // starts with the request's slot and file and is filled in as the steps go.
    operation_run(cartridge& cart, const operation_request& request, operation_frontend& frontend)
        : cart(cart), request(request), frontend(frontend) {
        outcome.operation = request.operation;
        outcome.slot = request.slot;
        outcome.file = request.file;
    }

    operation_outcome run();

private:
    bool refused_by_rules();
    bool settle_spanning();
    bool choose_file();
    bool open_files();
    bool settle_ngp_flash_size();
    void transfer();
    void finish_transfer();
    void end_cancelled();
    void make_report();

    // Ends the run refused, telling the user; `title` makes it an information box.
    bool refuse(refusal_reason reason, const std::string& error, const std::string& line,
                const std::string& title = std::string());
    bool decline(const std::string& line = std::string());
    bool ask(question_kind kind, const std::string& title, const std::string& text,
             question_buttons buttons, const std::string& informative = std::string(),
             bool default_yes = true);
    bool cancelled() { return frontend.progress().is_task_cancelled(); }

    cartridge& cart;
    const operation_request& request;
    operation_frontend& frontend;
    operation_outcome outcome;
    system_type system = SYSTEM_UNKNOWN;
    cartridge_type type = CARTRIDGE_OFFICIAL;
    // Starts as the requested slot; -1 means the whole cartridge, and the spanning and flash-size
    // questions may widen it to -1.
    int slot = -1;

    // A backup sets output and dump, and writes through dump into output; every other operation
    // sets input and reads from it.
    std::unique_ptr<backup_file> output;
    std::unique_ptr<digesting_ostream> dump;
    std::unique_ptr<std::ifstream> input;
    // The input file's size from stat, nonzero once open_files() has accepted it.
    std::uint64_t input_bytes = 0;
    // The write has reached its read-back.
    bool verifying = false;
};

operation_outcome operation_run::run() {
    slot = request.slot;
    frontend.started(request.operation, slot);
    system = cart.system();
    type = cart.type();
    // Each step returns true to end the run, and the short-circuit order matters: open_files()
    // needs the chosen file, and the flash size check needs input_bytes and the settled slot.
    const bool ended = refused_by_rules() || settle_spanning() || choose_file() || open_files() ||
                       settle_ngp_flash_size();
    // Copied back even when the run ended, since a question may have widened the run to the whole
    // cartridge.
    outcome.slot = slot;
    if (ended)
        return outcome;
    // A cancel made during the questions is honoured here; by then a backup file may exist, so it
    // is discarded.
    if (cancelled()) {
        // Stopped before the cartridge was touched.
        if (output)
            output->discard();
        outcome.result = OPERATION_CANCELLED;
        return outcome;
    }
    frontend.set_progress_label(operation_progress_label(system, request.operation, slot));
    transfer();
    return outcome;
}

// Always returns true so callers can return it to end the run; the front end is told the error,
// and the outcome keeps both the error and its one-line form.
bool operation_run::refuse(refusal_reason reason, const std::string& error, const std::string& line,
                           const std::string& title) {
    outcome.result = OPERATION_REFUSED;
    outcome.refusal = reason;
    outcome.error = error;
    outcome.error_line = line;
    operation_notice notice;
    notice.kind = NOTICE_REFUSED;
    notice.title = title;
    notice.text = error;
    frontend.tell(notice);
    return true;
}

// Ends the run without a notice, because the user chose to stop; the line is empty when no file
// was chosen.
bool operation_run::decline(const std::string& line) {
    outcome.result = OPERATION_DECLINED;
    outcome.error_line = line;
    return true;
}

bool operation_run::ask(question_kind kind, const std::string& title, const std::string& text,
                        question_buttons buttons, const std::string& informative,
                        bool default_yes) {
    operation_question question;
    question.kind = kind;
    question.title = title;
    question.text = text;
    question.buttons = buttons;
    question.informative = informative;
    question.default_yes = default_yes;
    return frontend.ask(question);
}

bool operation_run::refused_by_rules() {
    // A refusal for this system, cartridge type and operation comes first, flattened to one line
    // for the error line.
    const std::string refusal = operation_refusal(system, type, request.operation);
    if (!refusal.empty())
        return refuse(REFUSAL_CARTRIDGE_TYPE, refusal, one_line(refusal));
    // The slot checks apply only when a single slot is asked for.
    if (slot < 0)
        return false;
    // When the request asks for it, a slot on any cartridge type other than CARTRIDGE_PELLIX is
    // refused.
    if (type != CARTRIDGE_PELLIX && request.refuse_slot_of_one_game) {
        const std::string text = "this cartridge holds one game and has no slots";
        return refuse(REFUSAL_NO_SLOTS, text, text);
    }
    const unsigned int n = cart.num_slots();
    // Slots count from 0 but are shown from 1: slot 3 on a three-slot cartridge gives "slot 4 does
    // not exist: the cartridge has 3 slots".
    if (static_cast<unsigned int>(slot) >= n) {
        const std::string text = "slot " + std::to_string(slot + 1) +
                                 " does not exist: the cartridge has " + std::to_string(n) +
                                 (n == 1 ? " slot" : " slots");
        return refuse(REFUSAL_NO_SUCH_SLOT, text, text);
    }
    return false;
}

// A game larger than its slot runs on into the next (Neo Geo Pocket flash
// cartridges): a flash may break the game before, and a backup or comparison
// of one slot may want the whole cartridge.
bool operation_run::settle_spanning() {
    const cartridge_operation op = request.operation;
    // Only single-slot Neo Geo Pocket game backups, flashes and comparisons made with resources
    // are checked; anything else goes on unchanged.
    if (system != SYSTEM_NEO_GEO_POCKET || slot < 0 || !request.resources ||
        (op != OPERATION_BACKUP_GAME && op != OPERATION_VERIFY_GAME && op != OPERATION_FLASH_GAME))
        return false;
    game_catalog* games = request.resources->games(system);
    if (!games)
        return false;
    const slot_spanning spanning = check_slot_spanning(cart, *games, slot);
    if (op == OPERATION_FLASH_GAME) {
        // A flash asks only when the game in the slot before runs into this one; Cancel declines
        // the run with FLASH_DECLINED.
        if (spanning.previous_spills_over &&
            !ask(QUESTION_SPANNING_FLASH, SPANNING_TITLE, spanning_flash_question(spanning),
                 BUTTONS_YES_CANCEL))
            return decline(FLASH_DECLINED);
    } else if (spanning.either_spills_over()) {
        // For a backup or comparison, Yes widens the run to the whole cartridge and No keeps the
        // one slot; either answer goes on.
        if (ask(QUESTION_SPANNING_WHOLE_CARTRIDGE, SPANNING_TITLE,
                op == OPERATION_BACKUP_GAME ? SPANNING_BACKUP_QUESTION : SPANNING_VERIFY_QUESTION,
                BUTTONS_YES_NO))
            slot = -1;
    }
    return false;
}

bool operation_run::choose_file() {
    // A file named in the request skips the dialog; an empty choice from the user declines the run
    // with no line.
    if (!outcome.file.empty())
        return false;
    file_choice choice;
    choice.operation = request.operation;
    choice.for_writing = is_backup_operation(request.operation);
    outcome.file = frontend.choose_file(choice);
    return outcome.file.empty() ? decline() : false;
}

// The file is checked before the cartridge is touched: a backup's file must
// be writable where it is, a file to read must be a readable regular file
// with something in it.
bool operation_run::open_files() {
    const std::string& path = outcome.file;
    struct stat st;
    if (is_backup_operation(request.operation)) {
        const auto unwritable = [&](const std::string& why) {
            return refuse(REFUSAL_OUTPUT_UNWRITABLE, UNABLE_TO_OPEN_DESTINATION,
                          path + ": " + UNABLE_TO_OPEN_DESTINATION + " (" + why + ")");
        };
        // An existing path must not be a directory and must be writable; a path that does not
        // exist yet is left for backup_file to create.
        if (stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode))
                return unwritable("Is a directory");
            if (access(path.c_str(), W_OK) != 0)
                return unwritable(std::strerror(errno));
        }
        try {
            output = std::make_unique<backup_file>(path);
        } catch (const std::exception& e) {
            // A failure to create the file becomes the same refusal, carrying the exception's
            // text.
            return refuse(REFUSAL_OUTPUT_UNWRITABLE, UNABLE_TO_OPEN_DESTINATION,
                          path + ": " + e.what());
        }
        // The dump's checksums are taken of exactly the bytes the file accepted.
        dump = std::make_unique<digesting_ostream>(output->stream());
        return false;
    }
    const auto unreadable = [&](const std::string& why) {
        return refuse(REFUSAL_INPUT_UNREADABLE, UNABLE_TO_OPEN_FILE,
                      path + ": " + UNABLE_TO_OPEN_FILE + " (" + why + ")");
    };
    if (stat(path.c_str(), &st) != 0)
        return unreadable(std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        return unreadable("Is a directory");
    if (!S_ISREG(st.st_mode))
        return unreadable("not a regular file");
    input = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
    if (!input->is_open())
        return unreadable(std::strerror(errno));
    // The empty check comes after the open, so an empty file that cannot be opened is reported as
    // unreadable.
    if (st.st_size == 0)
        return refuse(REFUSAL_INPUT_EMPTY, EMPTY_FILE, path + ": the file is empty");
    input_bytes = static_cast<std::uint64_t>(st.st_size);
    return false;
}

bool operation_run::settle_ngp_flash_size() {
    if (request.operation != OPERATION_FLASH_GAME || system != SYSTEM_NEO_GEO_POCKET)
        return false;
    const ngp_flash_fit fit = check_ngp_flash_fit(cart, slot, input_bytes);
    // The sizes the user decides on, beside the question's own words.
    std::string sizes;
    // The sizes line is built only for the two cases that ask a question.
    if (fit == NGP_FLASH_LARGER_THAN_SLOT || fit == NGP_FLASH_SMALLER_THAN_SLOT)
        sizes = "The file holds " + exact_size(input_bytes) + "; slot " + std::to_string(slot + 1) +
                " holds " + exact_size(cart.slot_size(slot)) + ".";
    switch (fit) {
    case NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE:
        return refuse(REFUSAL_FILE_TOO_LARGE, NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE_TEXT,
                      outcome.file + ": " + NGP_FLASH_TOO_LARGE_FOR_CARTRIDGE_TEXT,
                      NGP_FLASH_TOO_LARGE_TITLE);
    case NGP_FLASH_LARGER_THAN_SLOT:
        // Every other slot's game is lost: only a deliberate Ok goes on.
        if (!ask(QUESTION_LARGER_THAN_SLOT, NGP_FLASH_TOO_LARGE_TITLE,
                 NGP_FLASH_LARGER_THAN_SLOT_QUESTION, BUTTONS_OK_CANCEL,
                 sizes + "\n\nOverwriting the entire cartridge erases every slot, and the games "
                         "in the other slots are lost.",
                 false))
            return decline(FLASH_DECLINED);
        // Ok widens the flash to the whole cartridge.
        slot = -1;
        return false;
    // A smaller file keeps the slot; here Enter presses Ok.
    case NGP_FLASH_SMALLER_THAN_SLOT:
        if (!ask(QUESTION_SMALLER_THAN_SLOT, NGP_FLASH_SMALLER_THAN_SLOT_TITLE,
                 NGP_FLASH_SMALLER_THAN_SLOT_QUESTION, BUTTONS_OK_CANCEL, sizes))
            return decline(FLASH_DECLINED);
        return false;
    case NGP_FLASH_FITS:
        break;
    }
    return false;
}

void operation_run::transfer() {
    const cartridge_operation op = request.operation;
    // Wraps the front end's controller so per-phase totals are kept while every report still
    // reaches it.
    counting_progress counted(frontend.progress());
    task_controller* progress = &counted;
    // A write starts in its writing phase; a backup or comparison counts all of its work as read.
    counted.set_writing(is_write_operation(op));
    const bool read_back = is_write_operation(op) && request.verify_after_writing;
    // On the switch to the read-back, the write phase is closed and later work counts as read
    // under READ_BACK_LABEL; verifying also tells end_cancelled() which part was stopped.
    const write_phase_listener phase = [this, &counted](write_phase p) {
        verifying = p == WRITE_PHASE_VERIFYING;
        if (verifying) {
            counted.close_phase();
            counted.set_writing(false);
            frontend.set_progress_label(READ_BACK_LABEL);
        }
    };
    // The transfer's own facts, kept however it ends.
    outcome.transfer_started = true;
    const auto started = std::chrono::steady_clock::now();
    // Closes the open phase and copies the elapsed time and the byte totals into the outcome; it
    // is called on both the failure path and the success path.
    const auto note_transfer = [&] {
        outcome.transfer_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        counted.close_phase();
        outcome.written = counted.written;
        outcome.read = counted.read;
    };
    try {
        // Set for every operation: a cartridge keeps its policy between them.
        set_read_policy(cart, read_policy{request.read_twice});
        switch (op) {
        case OPERATION_BACKUP_GAME:
            cart.backup_cartridge_game_data(*dump, slot, progress);
            break;
        case OPERATION_FLASH_GAME:
            // The read-back runs inside this call only when read_back is true, and it reports its
            // start through phase.
            restore_game_data_verified(cart, *input, slot, progress, read_back, phase);
            break;
        case OPERATION_VERIFY_GAME:
            outcome.comparison = compare_game_data_in_full(cart, *input, slot, progress);
            break;
        case OPERATION_BACKUP_SAVE:
            cart.backup_cartridge_save_data(*dump, slot, progress);
            break;
        case OPERATION_RESTORE_SAVE:
            restore_save_data_verified(cart, *input, slot, progress, read_back, phase);
            break;
        case OPERATION_VERIFY_SAVE:
            outcome.comparison = compare_save_data_in_full(cart, *input, slot, progress);
            break;
        }
        // Only the two comparison operations set comparison.
        if (outcome.comparison)
            outcome.equal = outcome.comparison->equal;
    } catch (const std::exception& e) {
        note_transfer();
        // A partial comparison is dropped; no verdict is given after an exception.
        outcome.comparison.reset();
        outcome.error = e.what();
        // A cancel makes the transfer throw, so it is checked first: a stop is reported as
        // cancelled, with the exception's text as its line, not as a failure.
        if (cancelled()) {
            // The error is what the stop brought about.
            outcome.error_line = e.what();
            end_cancelled();
            return;
        }
        // A failed backup's file is discarded, so nothing of it is left behind.
        if (output)
            output->discard();
        outcome.result = OPERATION_FAILED;
        outcome.error_line = std::string("error during operation: ") + e.what();
        return;
    }
    note_transfer();
    // read_back is recorded only for a transfer that finished without an exception.
    outcome.read_back = read_back;
    finish_transfer();
}

// Nothing of a stopped backup is kept. A write stopped while writing may have
// left the cartridge unplayable; one stopped in its read-back is whole.
void operation_run::end_cancelled() {
    if (output)
        output->discard();
    outcome.result = OPERATION_CANCELLED;
    outcome.read_back = false;
    outcome.comparison.reset();
    // Reads stop here; for writes, verifying tells whether the cartridge was left part written or
    // was only being read back.
    if (!is_write_operation(request.operation))
        return;
    outcome.write_stopped = !verifying;
    outcome.read_back_stopped = verifying;
    // Only a stop during the write itself is told, because a stop in the read-back leaves the
    // cartridge data whole.
    if (!verifying)
        frontend.tell({NOTICE_ABORTED, std::string(), OPERATION_ABORTED_TEXT});
}

void operation_run::finish_transfer() {
    const cartridge_operation op = request.operation;
    // A cancel that did not make the transfer throw still ends the run cancelled, and discards any
    // backup file.
    if (cancelled()) {
        end_cancelled();
        return;
    }
    if (output) {
        // Written out to the disk and put in place of the chosen file (slow
        // on a slow disk: it runs on the operation's thread).
        try {
            // The digesting stream is flushed into the file's stream before the commit puts the
            // file in place.
            dump->flush();
            output->commit();
        } catch (const std::exception& e) {
            output->discard();
            outcome.result = OPERATION_FAILED;
            outcome.error = e.what();
            outcome.error_line = outcome.file + ": " + e.what();
            return;
        }
        // A backup's size is the number of bytes the digest took in; other operations report the
        // input file's size from stat.
        outcome.bytes = dump->digest().size;
    } else {
        outcome.bytes = input_bytes;
    }
    outcome.result = OPERATION_COMPLETED;
    // Backups and comparisons get a report; writes get none.
    if (!is_write_operation(op))
        make_report();
    if (is_comparison_operation(op))
        frontend.tell({NOTICE_VERDICT, std::string(),
                       outcome.equal ? CARTRIDGE_MATCHES_TEXT : CARTRIDGE_DIFFERS_TEXT});
}

// The checks never undo the operation's result: a list or catalog that fails
// is told, and the result stands.
void operation_run::make_report() {
    try {
        // Without resources there is no known-good list or learned catalog, and the report
        // functions receive null for both.
        dump_services* checks = request.resources ? request.resources->dumps() : nullptr;
        const known_good_list* list = checks ? checks->known_dumps() : nullptr;
        learned_catalog* learned = checks ? &checks->learned() : nullptr;
        switch (request.operation) {
        case OPERATION_BACKUP_GAME:
            outcome.report = report_game_backup(cart, slot, *dump, list, learned);
            break;
        case OPERATION_BACKUP_SAVE:
            outcome.report = report_save_backup(*dump);
            break;
        case OPERATION_VERIFY_GAME:
            outcome.report =
                report_game_verify(cart, slot, *input, *outcome.comparison, list, learned);
            break;
        // Only OPERATION_VERIFY_SAVE reaches here, since writes never call make_report(); its
        // comparison was set by the transfer.
        default:
            outcome.report = report_save_verify(*input, *outcome.comparison);
            break;
        }
        outcome.report->read_twice = request.read_twice;
    } catch (const std::exception& e) {
        // A failed report is dropped and only its error is kept, while the operation's result
        // stays completed.
        outcome.report.reset();
        outcome.report_error = e.what();
    }
}

} // namespace

operation_outcome run_operation(cartridge& cart, const operation_request& request,
                                operation_frontend& frontend) {
    // The run's state lives only for this call; the outcome is returned by value.
    operation_run run(cart, request, frontend);
    return run.run();
}

bool is_backup_operation(cartridge_operation operation) {
    return operation == OPERATION_BACKUP_GAME || operation == OPERATION_BACKUP_SAVE;
}

bool is_write_operation(cartridge_operation operation) {
    return operation == OPERATION_FLASH_GAME || operation == OPERATION_RESTORE_SAVE;
}

bool is_comparison_operation(cartridge_operation operation) {
    return operation == OPERATION_VERIFY_GAME || operation == OPERATION_VERIFY_SAVE;
}

// WonderSwan labels never name a slot. Other systems say "slot n", counting from 1, or the entire
// cartridge for slot -1: a flash to slot 0 gives "Flashing data from file to slot 1".
std::string operation_progress_label(system_type system, cartridge_operation operation, int slot) {
    if (system == SYSTEM_WONDERSWAN) {
        switch (operation) {
        case OPERATION_BACKUP_GAME:
            return "Creating cartridge backup";
        case OPERATION_FLASH_GAME:
            return "Writing data to cartridge";
        case OPERATION_BACKUP_SAVE:
            return "Creating game save backup";
        case OPERATION_RESTORE_SAVE:
            return "Restoring save data to cartridge";
        default:
            return "Verifying cartridge";
        }
    }
    const bool whole = slot < 0;
    const std::string n = std::to_string(slot + 1);
    switch (operation) {
    case OPERATION_BACKUP_GAME:
        return whole ? "Backing up entire cartridge to file" : "Backing up slot " + n + " to file";
    case OPERATION_FLASH_GAME:
        return whole ? "Flashing data from file to entire cartridge"
                     : "Flashing data from file to slot " + n;
    case OPERATION_VERIFY_GAME:
        return whole ? "Comparing cartridge data to file" : "Comparing slot " + n + " data to file";
    case OPERATION_BACKUP_SAVE:
        return whole ? "Backing up save data in entire cartridge to file"
                     : "Backing up save data in slot " + n + " to file";
    case OPERATION_RESTORE_SAVE:
        return whole ? "Restoring save data to entire cartridge"
                     : "Restoring save data to slot " + n;
    default:
        // The default covers OPERATION_VERIFY_SAVE; its single-slot text is the same as the game
        // comparison's.
        return whole ? "Comparing cartridge save data to file"
                     : "Comparing slot " + n + " data to file";
    }
}
