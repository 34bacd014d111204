/*
 * Lists the programmers for the list command. Each connected device id is claimed and queried into
 * a listed_device record. Then the registry's unusable devices and its problem text are gathered,
 * and everything is printed either as one JSON document or as a padded table. Querying a device
 * opens it only to read the firmware, and closes it again before the cartridge test. Failures are
 * kept as text in the record rather than stopping the listing.
 */
#include "cli/cli_list.h"

#include "cli/cli_format.h"
#include "cli/cli_json.h"
#include "cli/cli_options.h"
#include "cli/cli_session.h"
#include "cli/cli_terminal.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"

#include <exception>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

const char* const CLI_LIST_USAGE = "list [--json] [--simulate | --simulate-state DIR]";
const char* const CLI_LIST_HELP =
    R"(List every connected programmer: device id, name, USB vendor and product id,
serial number, firmware version and whether a cartridge is present. Then list
every programmer that is plugged in but cannot be used, with the reason and,
when the system refused access to it, the fix.

    --json      print one JSON document: {"devices": [...], "unusable": [...]}
    -q, --quiet print nothing but errors

Example:
    neotandro-cli list --json | jq '.devices[].id'
)";

namespace {

// Printed in both output forms, and only for unusable devices whose reason was a permission
// refusal.
const char* const udev_fix =
    "install the udev rule 60-neotandro.rules that comes with NeoTandro into "
    "/etc/udev/rules.d/, run 'sudo udevadm control --reload-rules && sudo udevadm trigger', "
    "then plug the programmer in again";

// One row of the listing. The has_ flags tell whether firmware and cartridge_present were actually
// read, so that a failed query shows ? or null rather than an empty string or false.
struct listed_device {
    unsigned int id = 0;
    std::string name;
    unsigned int vendor = 0;
    unsigned int product = 0;
    std::string manufacturer;
    std::string product_string;
    std::string serial;
    bool integrated = false;
    bool has_firmware = false;
    std::string firmware;
    bool has_cartridge_state = false;
    bool cartridge_present = false;
    std::string error;
};

// The claim is held for the whole query. The identity fields come from the registry and need no
// open device. If open or firmware_version throws, neither flag is set. If only the cartridge test
// throws, the firmware is kept and the cartridge state stays unknown. In both cases the message
// goes into error and a close is tried, and any exception from that close is ignored.
listed_device describe(device_manager& registry, unsigned int id) {
    listed_device d;
    d.id = id;
    cli_claim claim(registry, id);
    tandro_device* device = claim.device();
    d.name = cli_programmer_name(device);
    d.vendor = registry.get_vendor_id(id);
    d.product = registry.get_product_id(id);
    d.manufacturer = registry.get_manufacturer_string(id);
    d.product_string = registry.get_product_string(id);
    d.serial = registry.get_serial_number(id);
    d.integrated = device->is_integrated_with_cartridge();
    try {
        device->open();
        d.firmware = device->firmware_version();
        d.has_firmware = true;
        device->close();
        // An integrated programmer short-circuits the test and always counts as present. For the
        // others the test runs after the device was closed.
        d.cartridge_present = d.integrated || device->test_for_cartridge();
        d.has_cartridge_state = true;
    } catch (const std::exception& e) {
        d.error = e.what();
        try {
            device->close();
        } catch (const std::exception&) {
        }
    }
    return d;
}

} // namespace

int cli_list(cli_session& session, const cli_options& options) {
    const std::vector<unsigned int> ids = session.connected_devices();
    std::vector<listed_device> listed;
    for (unsigned int id : ids) {
        // A cli_error while describing an id only drops that id from the listing; any other
        // exception reaches the caller.
        try {
            listed.push_back(describe(session.registry(), id));
        } catch (const cli_error&) {
            // Unplugged between the listing and now: no longer connected.
        }
    }
    const std::vector<unusable_device> unusable = session.unusable_devices();
    const std::string problem = session.registry_problem();
    // A registry problem becomes an error only when there is nothing else to show. Under --json
    // the problem goes into the document's problem member instead, so a document is always
    // printed.
    if (!problem.empty() && listed.empty() && unusable.empty() && !options.json)
        throw cli_error(problem);

    if (options.json) {
        cli_json_writer json(std::cout);
        json.begin_object();
        json.key("devices");
        json.begin_array();
        for (const listed_device& d : listed) {
            json.begin_object();
            json.member("id", d.id);
            json.member("name", d.name);
            json.member("usb_id", cli_usb_id(d.vendor, d.product));
            json.member("vendor_id", d.vendor);
            json.member("product_id", d.product);
            json.member("manufacturer", d.manufacturer);
            json.member("product", d.product_string);
            json.member("serial_number", d.serial);
            // Values that were not read are written as null, never as an empty string or false, so
            // a script can tell unknown from absent.
            json.key("firmware_version");
            if (d.has_firmware)
                json.value(d.firmware);
            else
                json.null_value();
            json.member("integrated", d.integrated);
            json.key("cartridge_present");
            if (d.has_cartridge_state)
                json.value(d.cartridge_present);
            else
                json.null_value();
            json.key("error");
            if (d.error.empty())
                json.null_value();
            else
                json.value(d.error);
            json.end_object();
        }
        json.end_array();
        json.key("unusable");
        json.begin_array();
        for (const unusable_device& u : unusable) {
            json.begin_object();
            json.member("name", cli_product_name(u.product_id));
            json.member("usb_id", cli_usb_id(u.vendor_id, u.product_id));
            json.member("vendor_id", u.vendor_id);
            json.member("product_id", u.product_id);
            json.member("reason", u.reason);
            json.member("permission_denied", u.permission_denied);
            json.key("fix");
            if (u.permission_denied)
                json.value(udev_fix);
            else
                json.null_value();
            json.end_object();
        }
        json.end_array();
        json.key("problem");
        if (problem.empty())
            json.null_value();
        else
            json.value(problem);
        json.end_object();
        json.finish();
        return CLI_EXIT_SUCCESS;
    }

    // Quiet mode prints neither the table nor the registry problem line, and still succeeds.
    if (options.quiet)
        return CLI_EXIT_SUCCESS;
    if (!problem.empty())
        std::cerr << CLI_PROGRAM_NAME << ": " << problem << "\n";
    // The table is built in full first and written to standard output in one piece.
    std::ostringstream out;
    if (listed.empty()) {
        out << "No programmer connected.\n";
    } else {
        // The widths 4, 20, 11, 18 and 10 must match the cli_pad calls of each row below; the last
        // column is not padded.
        out << cli_pad("ID", 4) << cli_pad("PROGRAMMER", 20) << cli_pad("USB ID", 11)
            << cli_pad("SERIAL NUMBER", 18) << cli_pad("FIRMWARE", 10) << "CARTRIDGE\n";
        for (const listed_device& d : listed) {
            // A ? means the cartridge test did not run or failed. A built-in cartridge is named as
            // such before presence is looked at.
            std::string cartridge_text = "?";
            if (d.has_cartridge_state)
                cartridge_text = d.integrated          ? "built in"
                                 : d.cartridge_present ? "inserted"
                                                       : "none";
            out << cli_pad(std::to_string(d.id), 4) << cli_pad(d.name, 20)
                << cli_pad(cli_usb_id(d.vendor, d.product), 11)
                << cli_pad(cli_printable(d.serial), 18)
                << cli_pad(d.has_firmware ? d.firmware : "?", 10) << cartridge_text << "\n";
            // The device's error message goes on its own indented line under the row.
            if (!d.error.empty())
                out << "    error: " << cli_printable(d.error) << "\n";
        }
    }
    // Each unusable device gets its USB id, product name and reason; the udev fix follows when
    // access was refused.
    if (!unusable.empty()) {
        out << "\nPlugged in but not usable:\n";
        for (const unusable_device& u : unusable) {
            out << "    " << cli_usb_id(u.vendor_id, u.product_id) << "  "
                << cli_product_name(u.product_id) << ": " << cli_printable(u.reason) << "\n";
            if (u.permission_denied)
                out << "        fix: " << udev_fix << "\n";
        }
    }
    std::cout << out.str();
    return CLI_EXIT_SUCCESS;
}
