/*
 * Builds a gzip-compressed tar archive about the run, for a user to send with a problem.
 * write_problem_report gathers each text in turn (a scrubbed tail of the log, version lines, a
 * listing of the programmers, and the USB capture with its error when one was recorded), adds each
 * under PROBLEM_REPORT_FOLDER with one shared timestamp, and only then packs and writes the whole
 * archive. scrub_paths removes paths in three passes: delimited logged file names first, then
 * literal replacement of the program folder and the home directory, then word by word, any word
 * still holding a slash.
 */
#include "services/problem_report.h"

#include "base/logged_file_name.h"
#include "base/program_info.h"
#include "cartridges/backup_file.h"
#include "devices/device_claim.h"
#include "devices/device_manager.h"
#include "devices/programmer_models.h"
#include "devices/tandro_device.h"
#include "services/program_services.h"
#include "services/tar_archive.h"

#include <libusb.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

const char* const PROBLEM_REPORT_FOLDER = "neotandro-report";

namespace {

// Enough of a log for the steps before a problem, small enough to mail.
constexpr std::size_t LOG_TAIL_BYTES = 1024 * 1024;

// HOME wins when set and non-empty; otherwise the password database's entry is used. An empty
// result makes scrub_paths skip the home replacement.
std::string home_directory() {
    if (const char* home = std::getenv("HOME"))
        if (*home)
            return home;
    if (const passwd* user = getpwuid(getuid()))
        if (user->pw_dir)
            return user->pw_dir;
    return std::string();
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
    // An empty pattern would match at every position and never end the loop.
    if (what.empty())
        return;
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again: "a" by "aa" in "a" gives "aa", not an endless loop.
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

// The characters that split scrub_paths' words. '/', '.', '~' and ':' are not among them, so a
// path stays one word.
bool ends_word(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '`' ||
           c == '(' || c == ')' || c == '[' || c == ']' || c == ',' || c == ';' || c == '=';
}

std::string hex4(unsigned int value) {
    char text[8];
    // The value is masked to 16 bits, so "0x" and four digits and the terminator always fit in 8
    // chars: 0x12345 prints as "0x2345".
    std::snprintf(text, sizeof text, "0x%04x", value & 0xFFFF);
    return text;
}

// Sets *found to whether the file could be opened; a tail of 0 reads the whole file. With a 3 MiB
// file and a 1 MiB tail, reading starts at 2 MiB.
std::string read_file(const std::string& path, std::size_t tail, bool* found) {
    std::ifstream in(path, std::ios::binary);
    *found = static_cast<bool>(in);
    if (!in)
        return std::string();
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    std::streamoff start = 0;
    if (tail && size > static_cast<std::streamoff>(tail))
        start = size - static_cast<std::streamoff>(tail);
    in.seekg(start);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A tail starts at a whole line.
    if (start > 0) {
        const std::size_t line = text.find('\n');
        // Without any newline in the tail, the whole tail is dropped rather than keep a broken
        // line.
        text.erase(0, line == std::string::npos ? text.size() : line + 1);
    }
    return text;
}

std::string versions_text(const problem_report_options& options) {
    std::ostringstream out;
    out << options.program_name << " " << program_version() << "\n";
    for (const auto& v : options.versions)
        out << v.first << " " << v.second << "\n";
    const libusb_version* usb = libusb_get_version();
    // The rc field may be null, so it is printed only when set.
    out << "libusb " << usb->major << "." << usb->minor << "." << usb->micro << "." << usb->nano
        << (usb->rc ? usb->rc : "") << "\n";
    // The kernel, without the machine's network name.
    utsname system{};
    if (uname(&system) == 0)
        out << "kernel " << system.sysname << " " << system.release << " " << system.version << " "
            << system.machine << "\n";
    return out.str();
}

std::string programmers_text(program_services& services) {
    std::ostringstream out;
    device_manager* registry = services.registry();
    if (!registry)
        return "No registry of programmers.\n";
    // Each device is described in its own try block, so one that vanishes part way does not end
    // the listing.
    const std::vector<unsigned int> ids = registry->get_connected_devices();
    out << "Connected programmers: " << ids.size() << "\n";
    for (unsigned int id : ids) {
        try {
            const unsigned int vendor = registry->get_vendor_id(id);
            const unsigned int product = registry->get_product_id(id);
            const programmer_model* model = find_programmer_model(vendor, product);
            out << "\ndevice " << id << ": " << (model ? model->name : UNKNOWN_PROGRAMMER_NAME)
                << "\n  USB ids: " << hex4(vendor) << ":" << hex4(product)
                << "\n  manufacturer: " << registry->get_manufacturer_string(id)
                << "\n  product: " << registry->get_product_string(id)
                << "\n  serial number: " << registry->get_serial_number(id) << "\n";
        } catch (const std::exception&) {
            out << "\ndevice " << id << ": unplugged while the report was made\n";
            continue;
        }
        // The firmware is asked only of a programmer nobody is using.
        device_claim claim(registry, id);
        // Without the claim, the device is not opened at all, so a transfer in progress elsewhere
        // is not disturbed.
        if (!claim.held()) {
            out << "  firmware: not asked (the programmer is in use)\n";
            continue;
        }
        tandro_device* device = claim.device();
        try {
            device->open();
            out << "  firmware: " << device->firmware_version() << "\n";
            device->close();
        } catch (const std::exception& e) {
            out << "  firmware: not read: " << e.what() << "\n";
            // A second error from close is swallowed so the listing goes on to the next device;
            // the first error's text is already in the report.
            try {
                device->close();
            } catch (const std::exception&) {
            }
        }
    }
    const std::vector<unusable_device> unusable = registry->get_unusable_devices();
    out << "\nProgrammers that cannot be used: " << unusable.size() << "\n";
    for (const unusable_device& d : unusable) {
        const programmer_model* model = find_programmer_model(d.vendor_id, d.product_id);
        out << "\n"
            << (model ? model->name : UNKNOWN_PROGRAMMER_NAME)
            << "\n  USB ids: " << hex4(d.vendor_id) << ":" << hex4(d.product_id)
            << "\n  reason: " << d.reason
            << "\n  access refused: " << (d.permission_denied ? "yes" : "no") << "\n";
    }
    const std::string pass = registry->get_last_refresh_error();
    // An empty string means the last refresh succeeded.
    if (!pass.empty())
        out << "\nThe last look at the bus failed: " << pass << "\n";
    return out.str();
}

// The file names the log wrote delimited, whole, whatever they hold: a name
// in the program's own folder as "<program>/..." (still delimited), any
// other as "<path>".
std::string scrub_logged_file_names(const std::string& text, const std::string& program_folder) {
    std::string out;
    std::size_t from = 0;
    logged_file_name_at name;
    while (find_logged_file_name(text, from, &name)) {
        out.append(text, from, name.begin - from);
        // A folder of one character or none ("/" or empty) disables the own-folder case, as every
        // absolute path would otherwise match.
        const std::string own = program_folder.size() > 1 ? program_folder + "/" : std::string();
        // The ".." check keeps a name such as "<folder>/../x" from passing for one inside the
        // program's folder. Folder "/opt/nt" and path "/opt/nt/wsgames.db" give
        // "<program>/wsgames.db".
        if (!own.empty() && name.path.compare(0, own.size(), own) == 0 &&
            name.path.find("..") == std::string::npos)
            out += logged_file_name("<program>/" + name.path.substr(own.size()));
        else
            out += "file <path>";
        from = name.end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

} // namespace

std::string scrub_paths(const std::string& text, const std::string& program_folder,
                        const std::string& home) {
    std::string out = scrub_logged_file_names(text, program_folder);
    // The program folder is replaced before home: with folder "/home/u/nt" and home "/home/u",
    // doing home first would turn the folder into "~/nt", which no longer matches and would end up
    // as "<path>".
    if (program_folder.size() > 1)
        replace_all(out, program_folder, "<program>");
    if (home.size() > 1)
        replace_all(out, home, "~");
    std::string scrubbed;
    std::size_t i = 0;
    while (i < out.size()) {
        // Delimiters are copied as they are; each maximal run of other characters is taken as one
        // word.
        if (ends_word(out[i])) {
            scrubbed += out[i++];
            continue;
        }
        std::size_t end = i;
        while (end < out.size() && !ends_word(out[end]))
            ++end;
        std::string word = out.substr(i, end - i);
        // What ends a sentence stays outside the word.
        std::string trail;
        // "/tmp/x." becomes "<path>." rather than swallowing the full stop; several trailing dots
        // or colons keep their order.
        while (!word.empty() && (word.back() == '.' || word.back() == ':'))
            trail.insert(trail.begin(), word.back()), word.pop_back();
        const bool own = word.rfind("<program>", 0) == 0 && word.find("..") == std::string::npos;
        // Any slash counts, so a word such as "read/write" becomes "<path>" too.
        if (word.find('/') != std::string::npos && !own)
            word = "<path>";
        scrubbed += word + trail;
        i = end;
    }
    return scrubbed;
}

std::vector<std::string> write_problem_report(const std::string& path, program_services& services,
                                              const problem_report_options& options) {
    // One timestamp for every entry, taken once at the start.
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    const std::string folder = std::string(PROBLEM_REPORT_FOLDER) + "/";
    tar_archive archive;

    bool found = false;
    std::string log = read_file(options.log_path, LOG_TAIL_BYTES, &found);
    // A missing log gets a note in its place.
    if (!found)
        log = "(no log.txt in the folder the program was started from)\n";
    const std::string home = home_directory();
    archive.add(folder + "log.txt", scrub_paths(log, services.program_folder(), home), now);
    archive.add(folder + "versions.txt", versions_text(options), now);
    archive.add(folder + "programmers.txt", programmers_text(services), now);

    const std::string capture = services.capture_path();
    if (!capture.empty()) {
        // Flushed before reading so the file holds everything recorded so far; the returned error
        // is kept for capture-error.txt.
        const std::string error = services.flush_capture();
        std::string bytes = read_file(capture, 0, &found);
        // Nothing has been written to the path yet, so this error leaves any earlier file
        // untouched.
        if (!found)
            throw std::runtime_error("Unable to read the USB capture for the report");
        archive.add(folder + "capture.pcapng", bytes, now);
        // The capture's error names its file: taken out whole, whatever it holds.
        if (!error.empty())
            archive.add(folder + "capture-error.txt",
                        scrub_paths(text_naming_logged_files(error, {capture}),
                                    services.program_folder(), home) +
                            "\n",
                        now);
    }

    const std::string packed = gzip_bytes(archive.finish());
    // The archive is written whole into backup_file, and commit() is what puts it in place.
    backup_file file(path);
    file.stream().write(packed.data(), static_cast<std::streamsize>(packed.size()));
    file.commit();
    return archive.names();
}
