/*
 * Runs the six transfer commands and holds their help texts. cli_transfer picks and claims the
 * programmer, loads its cartridge, turns the options into an operation_request and hands it to
 * run_operation. cli_frontend connects the run to the terminal: questions go through cli_ask and
 * progress goes through the caller's cli_progress. The outcome then becomes a cli_error, the
 * interrupted message with a signal status, or a report printed as text or JSON by
 * report_transfer. The progress line is closed before anything else is printed.
 */
#include "cli/cli_transfer.h"

#include "cartridges/cartridge.h"
#include "cli/cli_format.h"
#include "cli/cli_json.h"
#include "cli/cli_options.h"
#include "cli/cli_progress.h"
#include "cli/cli_session.h"
#include "cli/cli_terminal.h"
#include "operations/run_operation.h"

#include <climits>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

// Each command has a one-line usage and a full help text; cli_transfer.h declares them extern.
const char* const CLI_BACKUP_ROM_USAGE = "backup-rom FILE [--device ID] [--slot N] [OPTIONS]";
const char* const CLI_BACKUP_ROM_HELP =
    R"(Copy the game in slot N (or, without --slot, the whole cartridge) to FILE. A
WonderSwan slot gives the game's size as its footer states it; a Neo Geo
Pocket slot gives the whole chip. When a known game spans two slots, the
command asks whether to back up the whole cartridge instead (--yes: it does).
The backup goes to a temporary file beside FILE, which replaces FILE only
when the backup is complete. Then the dump's size, CRC32 and SHA-1 are shown,
whether it is a known good dump ("Verified good dump: ..."), what the game's
own header says ("Header checksum: correct", ...) and which check gave the
verdict. With --read-twice a block whose reads never agree fails the backup,
naming its address, and FILE stays as it was.

    -d, --device ID  the programmer
    -s, --slot N     the slot, from 1
    -y, --yes        answer yes to the question
    --read-twice     read every block until two reads agree (dirty contacts)
    --progress       show the progress even when standard error is no terminal
    --json           print what was done as one JSON document
    -q, --quiet      print nothing but errors

Example:
    neotandro-cli backup-rom --device 0 --slot 2 game.ngp
)";

const char* const CLI_FLASH_ROM_USAGE = "flash-rom FILE [--device ID] [--slot N] [OPTIONS]";
const char* const CLI_FLASH_ROM_HELP =
    R"(Write the ROM image FILE to slot N (or from the start of the cartridge),
erasing each block just before it is written. A WonderSwan game goes to the
top of its slot. Refused on retail cartridges. On a Neo Geo Pocket cartridge
the command asks before writing a file smaller than the slot, before
writing a file larger than the slot over the whole cartridge instead, and
before writing to a slot whose previous game runs on into it. FILE is
checked before anything is erased. Then what was written is read back and
compared; a difference is an error naming the first differing address.
Ctrl-C stops the flash at its next step and warns that the cartridge may be
unplayable.

    -d, --device ID  the programmer
    -s, --slot N     the slot, from 1
    -y, --yes        answer yes to every question
    --no-verify      do not read back what was written
    --read-twice     read a block that differs in the read-back again (dirty
                     contacts)
    --progress       show the progress even when standard error is no terminal
    --json           print what was done as one JSON document
    -q, --quiet      print nothing but errors

Example:
    neotandro-cli flash-rom --device 0 --slot 1 --yes game.ngp
)";

const char* const CLI_VERIFY_ROM_USAGE = "verify-rom FILE [--device ID] [--slot N] [OPTIONS]";
const char* const CLI_VERIFY_ROM_HELP =
    R"(Compare slot N (or the whole cartridge) with FILE. A file shorter than the
slot is compared over its own length (on WonderSwan with the top of the
slot). Exit status 0 when they match, 1 when they differ, 2 on an error.
The file's size, CRC32 and SHA-1 are shown, whether it is a known good dump,
what its header says and which check gave the verdict. When they differ, the
whole file is compared, and the offset of the first differing byte (with its
cartridge address where that is another number) and the number of differing
bytes are shown.

    -d, --device ID  the programmer
    -s, --slot N     the slot, from 1
    -y, --yes        answer yes to the question about a game spanning slots
    --read-twice     read every block until two reads agree (dirty contacts)
    --progress       show the progress even when standard error is no terminal
    --json           print the result as one JSON document
    -q, --quiet      print nothing; the exit status tells the result

Example:
    neotandro-cli verify-rom --slot 1 -q game.ngp || echo "differs"
)";

const char* const CLI_BACKUP_SAVE_USAGE = "backup-save FILE [--device ID] [--slot N] [OPTIONS]";
const char* const CLI_BACKUP_SAVE_HELP =
    R"(Copy the save data to FILE: on Neo Geo Pocket the unprotected blocks of the
slot (or of the whole cartridge) in a .ngf save file, on WonderSwan the whole
save memory as a raw .wsf image. Refused on Neo Geo Pocket flash cartridges,
where the place of the saves is unknown. The backup goes to a temporary file
that replaces FILE only when complete. Then its size, CRC32 and SHA-1 are
shown.

    -d, --device ID  the programmer
    -s, --slot N     the slot, from 1
    --read-twice     read every block until two reads agree (dirty contacts)
    --progress       show the progress even when standard error is no terminal
    --json           print what was done as one JSON document
    -q, --quiet      print nothing but errors

Example:
    neotandro-cli backup-save --device 1 retail.ngf
)";

const char* const CLI_RESTORE_SAVE_USAGE = "restore-save FILE [--device ID] [--slot N] [OPTIONS]";
const char* const CLI_RESTORE_SAVE_HELP =
    R"(Write the save file FILE back to the cartridge. A Neo Geo Pocket save file is
checked against the cartridge before any block is erased. Then what was
written is read back and compared; a difference is an error naming the first
differing address. Ctrl-C stops the restore at its next step and warns that
the cartridge may be unplayable.

    -d, --device ID  the programmer
    -s, --slot N     the slot, from 1
    --no-verify      do not read back what was written
    --read-twice     read a block that differs in the read-back again (dirty
                     contacts)
    --progress       show the progress even when standard error is no terminal
    --json           print what was done as one JSON document
    -q, --quiet      print nothing but errors

Example:
    neotandro-cli restore-save --device 2 game.wsf
)";

const char* const CLI_VERIFY_SAVE_USAGE = "verify-save FILE [--device ID] [--slot N] [OPTIONS]";
const char* const CLI_VERIFY_SAVE_HELP =
    R"(Compare the cartridge's save data with the save file FILE. Exit status 0 when
they match, 1 when they differ, 2 on an error. The file's size, CRC32 and
SHA-1 are shown and, when they differ, the offset of the first differing byte
and the number of differing bytes.

    -d, --device ID  the programmer
    -s, --slot N     the slot, from 1
    --read-twice     read every block until two reads agree (dirty contacts)
    --progress       show the progress even when standard error is no terminal
    --json           print the result as one JSON document
    -q, --quiet      print nothing; the exit status tells the result

Example:
    neotandro-cli verify-save --device 2 -q game.wsf && echo "save intact"
)";

namespace {

// Told when the stop came during the read-back after a write that had finished.
const char* const WRITTEN_NOT_VERIFIED = "the file was written whole, but not verified";

// The reverse of cli_operation_of; the default gives verify-save for OPERATION_VERIFY_SAVE and for
// any other value, so every operation has a name for the JSON "command" member.
const char* command_name(cartridge_operation operation) {
    switch (operation) {
    case OPERATION_BACKUP_GAME:
        return "backup-rom";
    case OPERATION_FLASH_GAME:
        return "flash-rom";
    case OPERATION_VERIFY_GAME:
        return "verify-rom";
    case OPERATION_BACKUP_SAVE:
        return "backup-save";
    case OPERATION_RESTORE_SAVE:
        return "restore-save";
    default:
        return "verify-save";
    }
}

// The terminal's side of an operation: questions on the terminal (or
// answered by --yes), the progress on standard error. What the operation
// tells is printed from its outcome, with the file's path and as JSON; only
// the warning about a write cut short is told as it happens.
class cli_frontend : public operation_frontend {
public:
    // Both members are references; in cli_transfer the options and the progress are declared
    // before the frontend, so they outlive it.
    cli_frontend(const cli_options& options, cli_progress& shown)
        : options(options), shown(shown) {}

    void started(cartridge_operation, int) override {}
    // Joins the title and the text into one line; --yes, a missing terminal and a stop are all
    // handled inside cli_ask.
    bool ask(const operation_question& question) override {
        return cli_ask(options, question.title, question.text);
    }
    // Every other notice is dropped here because report_transfer prints from the outcome.
    // finish_line comes first so the warning does not land on a half-drawn progress line.
    void tell(const operation_notice& notice) override {
        if (notice.kind != NOTICE_ABORTED)
            return;
        shown.finish_line();
        std::cerr << CLI_PROGRAM_NAME << ": " << notice.text << "\n";
    }
    // The command names its FILE: nothing is chosen.
    std::string choose_file(const file_choice&) override { return std::string(); }
    // The run's progress goes to the same cli_progress that cli_transfer closes with finish_line
    // once the run returns.
    task_controller& progress() override { return shown; }
    void set_progress_label(const std::string& label) override { shown.set_label(label); }

private:
    const cli_options& options;
    cli_progress& shown;
};

// Tells how a transfer ended: on standard output unless --quiet, as one JSON
// document with --json. Returns the exit status. A backup is reported once
// FILE holds it.
int report_transfer(const cli_options& options, unsigned int device_id,
                    const operation_outcome& outcome) {
    // Only a comparison that found a difference gives CLI_EXIT_DIFFERENT; writes and backups that
    // reach this point give CLI_EXIT_SUCCESS. For example, verify-rom with a mismatch returns
    // CLI_EXIT_DIFFERENT.
    const cartridge_operation op = outcome.operation;
    const bool comparison = is_comparison_operation(op);
    const bool write = is_write_operation(op);
    const int status = comparison && !outcome.equal ? CLI_EXIT_DIFFERENT : CLI_EXIT_SUCCESS;
    // As with list and info, --json prints its document even with --quiet
    // (which then keeps the progress and the warnings off).
    if (options.json) {
        cli_json_writer json(std::cout);
        json.begin_object();
        json.member("command", command_name(op));
        json.member("device", device_id);
        json.key("slot");
        // A negative slot means the whole cartridge and prints as null; any other slot is shown
        // counted from 1, so internal slot 0 prints as 1.
        if (outcome.slot < 0)
            json.null_value();
        else
            json.value(outcome.slot + 1);
        json.member("file", outcome.file);
        json.member("size", outcome.bytes);
        // What went over the wire, and the transfer's own time.
        json.member("bytes_written", outcome.written);
        json.member("bytes_read", outcome.read);
        json.member("transfer_seconds", outcome.transfer_seconds);
        if (comparison) {
            json.member("result", outcome.equal ? "match" : "different");
        } else if (write) {
            json.member("result", op == OPERATION_FLASH_GAME ? "flashed" : "restored");
            json.member("verified_after_writing", outcome.read_back);
        } else {
            json.member("result", "backed up");
        }
        // Backups and comparisons carry the dump report, and writes do not; with no report the
        // member is null.
        if (!write) {
            json.key("dump");
            if (outcome.report)
                json.raw_value(outcome.report->to_json());
            else
                json.null_value();
        }
        json.end_object();
        json.finish();
        return status;
    }
    // With --quiet and no --json the exit status is the only result.
    if (options.quiet)
        return status;

    // The text is gathered first and then written with one insertion.
    std::ostringstream out;
    switch (op) {
    case OPERATION_BACKUP_GAME:
        out << "Backed up " << cli_slot_text(outcome.slot) << " to " << outcome.file << " ("
            << cli_bytes_text(outcome.bytes) << ").\n";
        break;
    case OPERATION_BACKUP_SAVE:
        out << "Backed up the save data of " << cli_slot_text(outcome.slot) << " to "
            << outcome.file << " (" << cli_bytes_text(outcome.bytes) << ").\n";
        break;
    case OPERATION_FLASH_GAME:
        out << "Flashed " << outcome.file << " to " << cli_slot_text(outcome.slot) << " ("
            << cli_bytes_text(outcome.bytes) << ").\n";
        break;
    case OPERATION_RESTORE_SAVE:
        out << "Restored the save data of " << cli_slot_text(outcome.slot) << " from "
            << outcome.file << " (" << cli_bytes_text(outcome.bytes) << ").\n";
        break;
    // Covers the two comparison operations, verify-rom and verify-save.
    default:
        out << (outcome.equal ? CARTRIDGE_MATCHES_TEXT : CARTRIDGE_DIFFERS_TEXT) << "\n";
        break;
    }
    // Only writes that were actually read back claim this.
    if (write && outcome.read_back)
        out << "Read back and verified: the cartridge holds the file.\n";
    // The report lines can carry text from the cartridge's header or from a catalog, so control
    // characters are replaced.
    if (outcome.report)
        for (const std::string& line : outcome.report->lines())
            out << cli_printable(line) << "\n";
    std::cout << out.str();
    return status;
}

// An empty what prints just "interrupted". The status adds the signal number to CLI_EXIT_SIGNAL,
// so SIGINT (2) gives CLI_EXIT_SIGNAL + 2.
int stopped(const std::string& what) {
    std::cerr << CLI_PROGRAM_NAME << ": interrupted" << (what.empty() ? "" : "; ") << what << "\n";
    return CLI_EXIT_SIGNAL + cli_stop_signal();
}

} // namespace

// Any command other than the five named here, backup-rom included, maps to OPERATION_BACKUP_GAME.
cartridge_operation cli_operation_of(int command) {
    switch (command) {
    case CLI_COMMAND_FLASH_ROM:
        return OPERATION_FLASH_GAME;
    case CLI_COMMAND_VERIFY_ROM:
        return OPERATION_VERIFY_GAME;
    case CLI_COMMAND_BACKUP_SAVE:
        return OPERATION_BACKUP_SAVE;
    case CLI_COMMAND_RESTORE_SAVE:
        return OPERATION_RESTORE_SAVE;
    case CLI_COMMAND_VERIFY_SAVE:
        return OPERATION_VERIFY_SAVE;
    default:
        return OPERATION_BACKUP_GAME;
    }
}

// The claim is held until this function returns. cart is declared after claim, so the cartridge is
// destroyed first and the claim after it.
int cli_transfer(cli_session& session, const cli_options& options) {
    // "-" is refused before any programmer is chosen or claimed.
    if (options.file == "-")
        throw cli_error("'-': standard input and output cannot be used; name a file");
    const unsigned int id = session.choose_device();
    cli_claim claim(session.registry(), id);
    std::unique_ptr<cartridge> cart = cli_load_cartridge(claim);

    operation_request request;
    request.operation = cli_operation_of(options.command);
    // Slots are counted from 1 on the command line; far too large a number
    // is a slot the cartridge does not have all the same.
    if (options.has_slot)
        request.slot = options.slot - 1 > static_cast<unsigned int>(INT_MAX)
                           ? INT_MAX
                           : static_cast<int>(options.slot - 1);
    request.file = options.file;
    request.verify_after_writing = !options.no_verify;
    request.read_twice = options.read_twice;
    request.refuse_slot_of_one_game = true;
    // The session supplies the game catalogs and the dump services through its operation_resources
    // overrides.
    request.resources = &session;

    // The label starts empty; --quiet and --progress decide whether the progress is drawn.
    cli_progress progress(std::string(),
                          cli_progress::display_for(options.quiet, options.progress));
    cli_frontend frontend(options, progress);
    const operation_outcome outcome = run_operation(*cart, request, frontend);
    // Closes the progress line before any error, warning or report is printed.
    progress.finish_line();
    switch (outcome.result) {
    // When the cartridge has no slots, the message adds a hint to leave out --slot.
    case OPERATION_REFUSED:
        if (outcome.refusal == REFUSAL_NO_SLOTS)
            throw cli_error(outcome.error_line + "; leave out --slot");
        throw cli_error(outcome.error_line);
    // A question answered no and a failure both become a cli_error carrying the operation's own
    // line.
    case OPERATION_DECLINED:
    case OPERATION_FAILED:
        throw cli_error(outcome.error_line);
    case OPERATION_CANCELLED:
        // A cancelled backup leaves FILE as it was, because the backup goes to a temporary file
        // first. For a write, the message says whether the stop came only during the read-back.
        if (is_backup_operation(outcome.operation))
            return stopped("nothing was written to " + outcome.file);
        return stopped(outcome.read_back_stopped ? WRITTEN_NOT_VERIFIED : "");
    case OPERATION_COMPLETED:
        break;
    }
    // A missing dump report is only a warning and leaves the exit status unchanged.
    if (!outcome.report_error.empty() && !options.quiet)
        std::cerr << CLI_PROGRAM_NAME
                  << ": warning: no checksums for this operation: " << outcome.report_error << "\n";
    return report_transfer(options, id, outcome);
}
