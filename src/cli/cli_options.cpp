/*
 * Turns the command line into a cli_options record, and supplies the version and help texts.
 * Arguments are scanned once. Those that look like options are looked up in options_table and
 * applied to the record at once, and each is recorded in a list of given options. Everything else
 * is kept as an operand, wherever it stands. Only after the scan is the first operand taken as the
 * command and the next as FILE for commands that need one, and each given option is checked
 * against the command's bit in its applies_to mask. Help and version requests return before those
 * checks, so they work with any command or with none.
 */
#include "cli/cli_options.h"

#include "base/program_info.h"
#include "cli/cli_commands.h"

#include <cstdint>
#include <cstdlib>

// Prefixes the error line printed by list and follows "Usage:" in each command's help text.
const char* const CLI_PROGRAM_NAME = "neotandro-cli";

namespace {

// Which commands an option applies to.
enum : unsigned {
    // Each command's enum value is used as a bit position, so a mask holds a set of commands;
    // parse_cli_arguments tests 1u << command against it. FOR_ALL sets every bit.
    FOR_LIST = 1u << CLI_COMMAND_LIST,
    FOR_INFO = 1u << CLI_COMMAND_INFO,
    // The six backup, flash, verify and restore commands, which take FILE and work on a slot.
    FOR_TRANSFERS = (1u << CLI_COMMAND_BACKUP_ROM) | (1u << CLI_COMMAND_FLASH_ROM) |
                    (1u << CLI_COMMAND_VERIFY_ROM) | (1u << CLI_COMMAND_BACKUP_SAVE) |
                    (1u << CLI_COMMAND_RESTORE_SAVE) | (1u << CLI_COMMAND_VERIFY_SAVE),
    // The two commands that write to the cartridge, the only ones --no-verify applies to.
    FOR_WRITES = (1u << CLI_COMMAND_FLASH_ROM) | (1u << CLI_COMMAND_RESTORE_SAVE),
    FOR_ALL = ~0u,
};

enum option_id {
    OPTION_DEVICE,
    OPTION_SLOT,
    OPTION_YES,
    OPTION_PROGRESS,
    OPTION_QUIET,
    OPTION_JSON,
    OPTION_NO_VERIFY,
    OPTION_READ_TWICE,
    OPTION_SIMULATE,
    OPTION_SIMULATE_STATE,
    OPTION_SIMULATE_REAL_TIME,
    OPTION_CAPTURE,
    OPTION_REPLAY,
    OPTION_HELP,
    OPTION_VERSION,
};

// A takes_value option consumes a value. In long form it comes after '=' or from the next
// argument. In short form it is the rest of the letter cluster or the next argument.
struct option_spec {
    option_id id;
    const char* long_name;
    char short_name; // 0: none
    bool takes_value;
    unsigned applies_to;
};

// Searched linearly, both by long name and by short letter. Each long name and each short letter
// appears once, so at most one entry matches.
const option_spec options_table[] = {
    {OPTION_DEVICE, "device", 'd', true, FOR_INFO | FOR_TRANSFERS},
    {OPTION_SLOT, "slot", 's', true, FOR_TRANSFERS},
    {OPTION_YES, "yes", 'y', false, FOR_TRANSFERS},
    {OPTION_PROGRESS, "progress", 0, false, FOR_TRANSFERS},
    {OPTION_QUIET, "quiet", 'q', false, FOR_ALL},
    {OPTION_JSON, "json", 0, false, FOR_LIST | FOR_INFO | FOR_TRANSFERS},
    {OPTION_NO_VERIFY, "no-verify", 0, false, FOR_WRITES},
    {OPTION_READ_TWICE, "read-twice", 0, false, FOR_TRANSFERS},
    {OPTION_SIMULATE, "simulate", 0, false, FOR_ALL},
    {OPTION_SIMULATE_STATE, "simulate-state", 0, true, FOR_ALL},
    {OPTION_SIMULATE_REAL_TIME, "simulate-real-time", 0, false, FOR_ALL},
    {OPTION_CAPTURE, "capture", 0, true, FOR_ALL},
    {OPTION_REPLAY, "replay", 0, true, FOR_ALL},
    {OPTION_HELP, "help", 'h', false, FOR_ALL},
    {OPTION_VERSION, "version", 'V', false, FOR_ALL},
};

// A decimal number without sign, or false.
bool parse_number(const std::string& text, std::uint64_t limit, unsigned int* value) {
    // More than ten digits is refused before the loop, so n stays below 10^10 and cannot overflow
    // the 64-bit value. Example: "4294967296" has ten digits and gives 4294967296, which is over
    // 0xFFFFFFFF, so the result is false. "", "+1" and "-1" are false too.
    if (text.empty() || text.size() > 10)
        return false;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        n = n * 10 + static_cast<unsigned int>(c - '0');
    }
    // value is written only on success, so a refused number leaves the earlier value in place.
    if (n > limit)
        return false;
    *value = static_cast<unsigned int>(n);
    return true;
}

// Records the option in given before checking it, then stores it in the record. shown is the
// spelling that was typed, used in messages. A repeated option is applied again, and the later
// value wins.
void apply(cli_options& o, const option_spec& spec, const std::string& shown,
           const std::string& value, std::vector<const option_spec*>& given) {
    given.push_back(&spec);
    switch (spec.id) {
    // Any 32-bit number is accepted here; whether a device with that id exists is not checked.
    case OPTION_DEVICE:
        if (!parse_number(value, 0xFFFFFFFFull, &o.device))
            throw cli_usage_error("invalid device id '" + value + "' for " + shown +
                                  " (a number as 'list' shows it)");
        o.has_device = true;
        break;
    case OPTION_SLOT:
        // Slot 0 is refused because slots count from 1; the upper bound is only the 32-bit range.
        if (!parse_number(value, 0xFFFFFFFFull, &o.slot) || o.slot == 0)
            throw cli_usage_error("invalid slot '" + value + "' for " + shown +
                                  " (slots are numbered from 1)");
        o.has_slot = true;
        break;
    case OPTION_YES:
        o.yes = true;
        break;
    case OPTION_PROGRESS:
        o.progress = true;
        break;
    case OPTION_QUIET:
        o.quiet = true;
        break;
    case OPTION_JSON:
        o.json = true;
        break;
    case OPTION_NO_VERIFY:
        o.no_verify = true;
        break;
    case OPTION_READ_TWICE:
        o.read_twice = true;
        break;
    case OPTION_SIMULATE:
        o.simulate = true;
        break;
    // Both simulate-state and simulate-real-time also set simulate. That matters for the --replay
    // conflict checked after the scan.
    case OPTION_SIMULATE_STATE:
        // A value is always taken for this option, so it is empty only through "--simulate-state="
        // or an empty argument.
        if (value.empty())
            throw cli_usage_error("option " + shown + " needs a directory");
        o.simulate = true;
        o.simulate_state = value;
        break;
    case OPTION_SIMULATE_REAL_TIME:
        o.simulate = true;
        o.simulate_real_time = true;
        break;
    case OPTION_CAPTURE:
        if (value.empty())
            throw cli_usage_error("option " + shown + " needs a file");
        o.capture = value;
        break;
    case OPTION_REPLAY:
        if (value.empty())
            throw cli_usage_error("option " + shown + " needs a file");
        o.replay = value;
        break;
    case OPTION_HELP:
        o.help = true;
        break;
    case OPTION_VERSION:
        o.version = true;
        break;
    }
}

} // namespace

// Gives CLI_COMMAND_NONE for any name that find_cli_command does not know.
cli_command cli_command_of(const std::string& name) {
    const cli_command_entry* entry = find_cli_command(name);
    return entry ? entry->command : CLI_COMMAND_NONE;
}

cli_options parse_cli_arguments(const std::vector<std::string>& arguments) {
    cli_options o;
    std::vector<std::string> operands;
    // Every applied option, in order. They are kept so they can be checked against the command
    // once it is known.
    std::vector<const option_spec*> given;
    bool options_ended = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // A lone "-", anything not starting with '-', and every argument after "--" are operands.
        // Operands may stand before, between or after options: "--simulate list" and "list
        // --simulate" give the same result.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Long form: the name ends at the first '='. "--slot=2" gives the name slot and the value
        // 2. "--slot 2" takes the next argument, even one that starts with '-'.
        if (arg[1] == '-') {
            const std::size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
            const option_spec* spec = nullptr;
            for (const auto& s : options_table)
                if (name == s.long_name)
                    spec = &s;
            if (!spec)
                throw cli_usage_error("unrecognized option '--" + name + "'");
            const std::string shown = "--" + name;
            std::string value;
            if (spec->takes_value) {
                if (equals != std::string::npos)
                    value = arg.substr(equals + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                else
                    throw cli_usage_error("option '" + shown + "' needs a value");
            } else if (equals != std::string::npos) {
                // A flag written with a value, such as "--yes=1", is an error rather than being
                // ignored.
                throw cli_usage_error("option '" + shown + "' takes no value");
            }
            apply(o, *spec, shown, value, given);
            continue;
        }
        // One or more short options: "-yq", "-d2", "-d 2".
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const option_spec* spec = nullptr;
            for (const auto& s : options_table)
                if (s.short_name != 0 && s.short_name == arg[k])
                    spec = &s;
            if (!spec)
                throw cli_usage_error(std::string("invalid option '-") + arg[k] + "'");
            const std::string shown = std::string("-") + arg[k];
            std::string value;
            if (spec->takes_value) {
                if (k + 1 < arg.size())
                    value = arg.substr(k + 1);
                else if (i + 1 < arguments.size())
                    value = arguments[++i];
                else
                    throw cli_usage_error("option '" + shown + "' needs a value");
                apply(o, *spec, shown, value, given);
                break;
            }
            apply(o, *spec, shown, value, given);
        }
    }

    // The command is the first operand, wherever it stood. An unknown name is an error even with
    // --help, and option errors were already raised during the scan.
    if (!operands.empty()) {
        o.command_name = operands[0];
        o.command = cli_command_of(o.command_name);
        if (o.command == CLI_COMMAND_NONE)
            throw cli_usage_error("unknown command '" + o.command_name + "'");
        operands.erase(operands.begin());
    }
    // "help" alone leaves the command NONE, which gives the general manual. "help backup-rom"
    // swaps in that command with help set. More than one operand, or "help help", is a usage
    // error.
    if (o.command == CLI_COMMAND_HELP) {
        o.help = true;
        if (operands.size() > 1)
            throw cli_usage_error("help takes one command at most");
        if (!operands.empty()) {
            o.command = cli_command_of(operands[0]);
            if (o.command == CLI_COMMAND_NONE || o.command == CLI_COMMAND_HELP)
                throw cli_usage_error("unknown command '" + operands[0] + "'");
            o.command_name = operands[0];
        } else {
            o.command = CLI_COMMAND_NONE;
            o.command_name.clear();
        }
        return o;
    }
    // Help and version answer whatever else the line says.
    if (o.help || o.version)
        return o;
    // Reached only without help or version, so a line of options with no operand fails here.
    if (o.command == CLI_COMMAND_NONE)
        throw cli_usage_error("no command given");

    // The command is known here, since NONE was refused above. FILE is the first operand left
    // after the command, so "backup-rom game.ngp --slot 2" and "backup-rom --slot 2 game.ngp" both
    // work.
    if (find_cli_command(o.command)->needs_file) {
        if (operands.empty())
            throw cli_usage_error(o.command_name + ": missing FILE operand");
        o.file = operands[0];
        o.has_file = true;
        operands.erase(operands.begin());
    }
    if (!operands.empty())
        throw cli_usage_error(o.command_name + ": unexpected argument '" + operands[0] + "'");
    // Options are checked only now that the command is known. The message names the long form even
    // when the short letter was typed: "-s" given to list names --slot.
    for (const option_spec* g : given)
        if ((g->applies_to & (1u << o.command)) == 0)
            throw cli_usage_error(o.command_name + ": option '--" + g->long_name +
                                  "' does not apply to this command");
    // An empty FILE can only come from an empty argument, such as '' in a shell.
    if (o.has_file && o.file.empty())
        throw cli_usage_error(o.command_name + ": FILE must not be empty");
    // simulate is also set by --simulate-state and --simulate-real-time, so both of those conflict
    // with --replay as well.
    if (!o.replay.empty() && o.simulate)
        throw cli_usage_error("--replay plays a capture in place of the programmers; it cannot "
                              "be used with --simulate");
    if (!o.replay.empty() && !o.capture.empty())
        throw cli_usage_error("--replay cannot be used with --capture (the capture is already "
                              "a recording)");
    return o;
}

std::string cli_version_text() {
    return program_version_text(CLI_PROGRAM_NAME);
}

namespace {

// The whole manual, which cli_help_text returns when it finds no command entry with its own help
// text.
const char* const general_help =
    R"(NEOTANDRO-CLI(1)                 NeoTandro                 NEOTANDRO-CLI(1)

NAME
    neotandro-cli - back up, flash and verify Neo Geo Pocket and WonderSwan
    cartridges and their save data through the maker's USB programmers

SYNOPSIS
    neotandro-cli list [--json]
    neotandro-cli info [--device ID] [--json]
    neotandro-cli backup-rom FILE [--device ID] [--slot N] [OPTIONS]
    neotandro-cli flash-rom FILE [--device ID] [--slot N] [OPTIONS]
    neotandro-cli verify-rom FILE [--device ID] [--slot N] [OPTIONS]
    neotandro-cli backup-save FILE [--device ID] [--slot N] [OPTIONS]
    neotandro-cli restore-save FILE [--device ID] [--slot N] [OPTIONS]
    neotandro-cli verify-save FILE [--device ID] [--slot N] [OPTIONS]
    neotandro-cli report FILE [--capture CAPTURE]
    neotandro-cli help [COMMAND] | COMMAND --help | --version

DESCRIPTION
    neotandro-cli does from a shell what the NeoTandro window does: it lists
    the connected programmers (the Neo Geo USB Pellix, the Neo Geo Tandro and
    the Wonderswan Pellix), shows the cartridge in one of them, and backs up,
    flashes and compares a cartridge's game (ROM) or save data.

    The programmer is chosen with --device; with exactly one connected it is
    chosen without it. Slots are numbered from 1, as the window numbers them;
    without --slot a command works on the whole cartridge, as the window's
    "Cartridge Info" entry does.

    The same rules as in the window apply. A retail cartridge is never
    flashed; the saves of a Neo Geo Pocket flash cartridge are not backed up,
    because where a game keeps them there is unknown. Where the window asks
    (a game that spans two slots, a ROM file smaller or larger than its slot)
    the question is asked on the terminal; --yes answers yes for scripts, and
    without a terminal and without --yes the command is refused. A backup is
    written to a temporary file beside FILE that replaces FILE only when the
    backup is complete; a file to be written to a cartridge is checked before
    anything on the cartridge is erased.

    Every backup and verify tells the size, CRC32 and SHA-1 of the dump (or
    of the file compared) and, for game data, whether it is a known good
    dump. A verified backup of a retail cartridge or of one slot teaches the
    learned catalog the game, so that 'info' and the window name it the next
    time. A flash or save restore reads back what it wrote and compares it,
    unless --no-verify is given; a difference is an error that names the
    first differing address. A verify that finds a difference reads on to
    the end of the file and tells the offset of the first differing byte
    (and its cartridge address where that is another number) and how many
    bytes differ. A game's report also tells what its own header says (the
    WonderSwan checksum, the Neo Geo Pocket licence text, an erased slot)
    and which check gave the verdict: the known-good list, the header
    checksum, or neither.

COMMANDS
    list          Every connected programmer: its device id, name, USB ids,
                  serial number, firmware version and whether a cartridge is
                  present; then every programmer that is plugged in but
                  cannot be used, with the reason and the fix.
    info          The cartridge in the programmer: system, type, size, chips,
                  slots, and per slot the game's name (the catalogs' name,
                  else the title in the game's header, "Empty" for an erased
                  slot, or "Unknown"), the Neo Geo Pocket header title or the
                  WonderSwan footer, and the save memory.
    backup-rom FILE
                  Copies the game in the slot (or the whole cartridge) to FILE.
    flash-rom FILE
                  Writes the ROM image FILE to the slot (or over the whole
                  cartridge), erasing as it goes.
    verify-rom FILE
                  Compares the slot (or the whole cartridge) with FILE.
    backup-save FILE
                  Copies the save data to FILE (.ngf or .wsf).
    restore-save FILE
                  Writes the save file FILE back to the cartridge.
    verify-save FILE
                  Compares the cartridge's save data with FILE.
    report FILE   Writes a problem report to FILE (tar.gz) to attach to a
                  bug report: the window's log.txt from the current directory
                  with file paths taken out, the versions of the program,
                  libusb and the kernel, every programmer's USB ids, strings,
                  firmware and why one cannot be used, and the USB capture of
                  --capture. Nothing else of yours.
    help [COMMAND]
                  This manual, or the one of a command.

OPTIONS
    -d, --device ID
           The programmer to use, by the device id that 'list' shows. Ids
           are handed out from 0 in the order the programmers are found.
    -s, --slot N
           The slot to work on, from 1. Without it: the whole cartridge.
           WonderSwan save data belongs to the whole cartridge, whatever the
           slot.
    -y, --yes
           Answer yes to every question (for scripts).
    -q, --quiet
           Print nothing but errors (and the JSON document of --json); a
           verify tells its result only by its exit status.
        --progress
           Show the progress also when standard error is not a terminal.
           On a terminal a bar with the percentage, the bytes done, the speed
           and the time left is shown anyway.
        --json
           Print one JSON document for scripts: 'list' and 'info' their
           listing, the transfer commands what they did, with the dump's
           size, checksums and verdict (on success only: an error is the one
           line on standard error and exit status 2). A transfer's document
           also tells the bytes written to and read from the cartridge
           ("bytes_written", "bytes_read"; a read-back and a block read twice
           count) and the transfer's own time ("transfer_seconds").
        --no-verify
           flash-rom and restore-save: do not read back and compare what was
           written (faster, and trusting the programmer).
        --read-twice
           For cartridges with dirty or worn contacts: a backup reads every
           block a second time and again (up to five reads) until two reads
           agree, and fails, naming the addresses, where they never do; the
           earlier FILE stays as it was. A verify, and the read-back of a
           write, read a block that differs again before calling it
           different. A backup takes about twice as long.
        --simulate
           Use the emulated programmers instead of the USB ones: a Neo Geo
           Pocket flash cartridge with its programmer built in, a Neo Geo
           Tandro holding a retail cartridge, and a WonderSwan flash
           cartridge with several games. Without a state directory every run
           starts from the same cartridges.
        --simulate-state DIR
           Like --simulate, and keep the emulated cartridges' memories in DIR
           between runs, so that a flash in one run is seen by a verify in the
           next. Only what was written takes room in DIR.
        --simulate-real-time
           Like --simulate, and the emulated programmers take as long as the
           hardware would (USB full speed, erasing and programming flash), so
           that the progress, speed and time left look as with a programmer,
           and a transfer can be stopped half way. Without it they answer as
           fast as the computer can. Goes with --simulate-state.
        --capture CAPTURE
           Record every USB transfer of the run into the file CAPTURE, in the
           pcapng format of Linux's USB monitor that Wireshark reads: attach
           it to a bug report. Works with --simulate as well. A file that
           exists and is not a capture is not replaced.
        --replay CAPTURE
           Play the programmers of a capture back in place of the USB ones:
           the command must send exactly the recorded transfers, and gets the
           recorded answers. The first transfer that differs is an error
           naming its number in the capture, what was recorded and what came.
    -h, --help
           Show this manual (or the command's, after a command).
    -V, --version
           Show the version and the licence.

EXIT STATUS
    0      Success; for a verify, cartridge and file match.
    1      A verify found a difference.
    2      An error, a refusal or a question answered no; one line on
           standard error names the problem.
    130    Interrupted by Ctrl-C (SIGINT): the transfer stops at its next
           step, the programmer is closed, no partial backup is left under
           FILE. A flash or save restore cut short may leave the cartridge
           unplayable. Press Ctrl-C twice to quit at once. SIGTERM stops
           a command the same way, with status 143.

FILES
    ngpgames.db, wsgames.db
           The game catalogs, read from the directory that holds the program.
    knowngood.db
           The list of known good dumps, beside the catalogs. Without it the
           checksums are still shown, and the dumps are not checked.
    ~/.local/share/neotandro/learned-games.json
           The learned catalog ($XDG_DATA_HOME/neotandro/ when that is set),
           shared with the window. A damaged one is renamed with ".damaged"
           and a warning, and a new one begins.

EXAMPLES
    List the programmers, then show the cartridge in programmer 0:
        neotandro-cli list
        neotandro-cli info --device 0

    Back up slot 2 of the only connected programmer, then the whole
    cartridge:
        neotandro-cli backup-rom --slot 2 game.ngp
        neotandro-cli backup-rom whole.ngp

    Flash a homebrew build to slot 1 from a script, then check it:
        neotandro-cli flash-rom --device 0 --slot 1 --yes build/game.ngp
        neotandro-cli verify-rom --device 0 --slot 1 -q build/game.ngp &&
            echo written

    Try it all without hardware, keeping the cartridges between runs:
        neotandro-cli --simulate-state ~/.cache/tandro-sim list
        neotandro-cli --simulate-state ~/.cache/tandro-sim flash-rom \
            --device 2 --slot 6 game.wsc

    Record a backup that fails, then make a problem report to send with
    its capture:
        neotandro-cli --capture backup.pcapng backup-rom game.ngp
        neotandro-cli report --capture report.pcapng report.tar.gz
)";

// Appended after each command's own help, so the options that every command accepts need not be
// repeated in each help text.
const char* const common_options_note = R"(
Options of every command:
    --simulate            use the emulated programmers
    --simulate-state DIR  the same, keeping their memories in DIR between runs
    --simulate-real-time  the same, taking as long as the hardware would
    --capture CAPTURE     record every USB transfer into CAPTURE (pcapng)
    --replay CAPTURE      play the programmers of CAPTURE back instead
    -h, --help            this text

Exit status: 0 success or match, 1 difference, 2 error, 130 Ctrl-C.
See 'neotandro-cli --help' for the whole manual.
)";

} // namespace

// The result is a "Usage:" line made of the program name and the entry's usage, then a blank line,
// then the entry's help, then common_options_note.
std::string cli_help_text(cli_command command) {
    const cli_command_entry* entry = find_cli_command(command);
    if (!entry || !entry->help)
        return general_help;
    return std::string("Usage: ") + CLI_PROGRAM_NAME + " " + entry->usage + "\n\n" + entry->help +
           common_options_note;
}
