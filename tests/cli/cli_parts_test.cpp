/*
 * Tests the command-line pieces that work without starting the program: argument parsing into
 * cli_options, the JSON writer's escaping and layout, the progress line formatter, and the list
 * command run against a registry of emulated programmers. Each test builds its input in memory and
 * compares exact strings or fields. The list test captures standard output with gtest's capture
 * helpers and searches it for fixed rows.
 */
#include "cli/cli_commands.h"
#include "cli/cli_json.h"
#include "cli/cli_options.h"
#include "cli/cli_progress.h"
#include "cli/cli_session.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include <gtest/gtest.h>

#include <memory>

#include <sstream>
#include <string>
#include <vector>

TEST(cli_options, gnu_style_options_anywhere_bundled_or_with_values) {
    // Several forms at once: bundled short flags (-yq), --name=value, a separate value after -s,
    // options before and after the command, and -- so that the following '-x.ngp' becomes the file
    // operand rather than an option.
    const cli_options o = parse_cli_arguments({"-yq", "--device=3", "flash-rom", "-s", "2",
                                               "--simulate-state", "/tmp/s", "--", "-x.ngp"});
    EXPECT_EQ(o.command, CLI_COMMAND_FLASH_ROM);
    EXPECT_TRUE(o.yes);
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.has_device);
    EXPECT_EQ(o.device, 3u);
    EXPECT_TRUE(o.has_slot);
    EXPECT_EQ(o.slot, 2u);
    // --simulate-state alone also sets simulate; no separate --simulate is given here.
    EXPECT_TRUE(o.simulate);
    EXPECT_EQ(o.simulate_state, "/tmp/s");
    EXPECT_EQ(o.file, "-x.ngp");
    EXPECT_FALSE(o.no_verify);
    const cli_options unchecked =
        parse_cli_arguments({"restore-save", "--no-verify", "--json", "s.ngf"});
    EXPECT_TRUE(unchecked.no_verify);
    EXPECT_TRUE(unchecked.json);
    EXPECT_FALSE(unchecked.read_twice);
    EXPECT_TRUE(parse_cli_arguments({"verify-save", "--read-twice", "s.ngf"}).read_twice);

    const cli_options attached = parse_cli_arguments({"backup-save", "-d12", "-s1", "out.wsf"});
    EXPECT_EQ(attached.device, 12u);
    EXPECT_EQ(attached.slot, 1u);
    EXPECT_FALSE(attached.simulate);
    EXPECT_FALSE(attached.simulate_real_time);
    // --simulate-real-time turns on simulate as well as the pacing flag.
    const cli_options paced = parse_cli_arguments({"list", "--simulate-real-time"});
    EXPECT_TRUE(paced.simulate);
    EXPECT_TRUE(paced.simulate_real_time);

    // 'help COMMAND' sets help and still parses the named command. rfind(prefix, 0) == 0 tests
    // that the help text starts with the usage line.
    const cli_options help = parse_cli_arguments({"help", "verify-save"});
    EXPECT_TRUE(help.help);
    EXPECT_EQ(help.command, CLI_COMMAND_VERIFY_SAVE);
    EXPECT_EQ(cli_help_text(help.command).rfind("Usage: neotandro-cli verify-save FILE", 0), 0u);

    // Each must throw cli_usage_error: a device flag with no value, 4294967296 (2^32) as a device
    // id, a value on a flag option, a negative slot, help for an unknown command, an unknown short
    // option, --no-verify where it does not apply, and --simulate-real-time together with
    // --replay. The last argument is printed on failure to name the case.
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"info", "--device"},
             {"info", "--device", "4294967296"},
             {"info", "--json=yes"},
             {"backup-rom", "-s", "-1", "x"},
             {"help", "erase"},
             {"info", "-Z"},
             {"info", "--no-verify"},
             {"verify-rom", "--no-verify", "x.ngp"},
             {"list", "--simulate-real-time", "--replay", "c.pcapng"},
         })
        EXPECT_THROW(parse_cli_arguments(bad), cli_usage_error) << bad.back();
}

TEST(cli_json_writer, writes_valid_utf8_json_from_any_bytes) {
    EXPECT_EQ(cli_json_writer::quoted("plain"), "\"plain\"");
    EXPECT_EQ(cli_json_writer::quoted("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    // Valid UTF-8 passes; a lone Latin-1 byte (a header title's) becomes its UTF-8 form.
    EXPECT_EQ(cli_json_writer::quoted("\xC3\xA9t\xE9"), "\"\xC3\xA9t\xC3\xA9\"");
    // These three bytes are not accepted as UTF-8, so each is taken as Latin-1 and re-encoded,
    // turning three input bytes into three two-byte sequences.
    EXPECT_EQ(cli_json_writer::quoted("\xED\xA0\x80"), "\"\xC3\xAD\xC2\xA0\xC2\x80\"");

    std::ostringstream out;
    cli_json_writer json(out);
    json.begin_object();
    json.member("n", 5u);
    json.key("list");
    json.begin_array();
    json.value(true);
    json.null_value();
    json.value(0.14);
    json.begin_object();
    json.end_object();
    json.end_array();
    json.end_object();
    json.finish();
    // Two spaces of indent per nesting level, one element per line, an empty object as {}, a
    // double printed with three decimals (0.14 gives 0.140), and finish() adding the last newline.
    EXPECT_EQ(out.str(),
              "{\n  \"n\": 5,\n  \"list\": [\n    true,\n    null,\n    0.140,\n    {}\n  ]\n}\n");
}

TEST(cli_progress, a_line_holds_label_bar_percentage_bytes_speed_and_time_left) {
    // Worked case: 0x100000 of 0x400000 bytes is 25% and prints as 1 MiB / 4 MiB; a speed of
    // 0x20000 bytes per second prints as 128 KiB/s; 24 seconds left prints as 0:24. The bar is a
    // quarter filled, ending in a '>' head, inside a 100-column width.
    EXPECT_EQ(
        cli_progress::format_line("Verifying cartridge", 0x100000, 0x400000, 0x20000, 24, 100),
        "Verifying cartridge  [========>                        ]   25%  1 MiB / 4 MiB"
        "  128 KiB/s  0:24 left");
    // No speed known yet; a narrow terminal still gets a bar of 10.
    EXPECT_EQ(cli_progress::format_line("Writing", 0, 1000, 0, -1, 30),
              "Writing  [          ]    0%  0 B / 1000 B  --/s  --:-- left");
    // 1536 bytes is 1.5 KiB with one decimal; 0x8000000 is exactly 128 MiB and prints with no
    // decimals.
    EXPECT_EQ(cli_progress::format_bytes(1536), "1.5 KiB");
    EXPECT_EQ(cli_progress::format_bytes(0x8000000), "128 MiB");
}

TEST(cli_list, names_a_programmer_that_is_plugged_in_but_cannot_be_used) {
    // One usable WonderSwan programmer and one Neo Geo Tandro that is disconnected before it can
    // be opened, so list must report the second under its unusable section instead of dropping it.
    auto registry = std::make_unique<sim_device_manager>();
    registry->plug(std::shared_ptr<sim_usb_device>(sim_ws_make_blank_programmer()));
    std::shared_ptr<sim_usb_device> broken(sim_make_ngp_tandro());
    broken->disconnect(); // it cannot be opened
    registry->plug(broken);
    cli_options options;
    options.command = CLI_COMMAND_LIST;
    cli_session session(options, std::move(registry));

    testing::internal::CaptureStdout();
    EXPECT_EQ(cli_list(session, options), 0);
    const std::string text = testing::internal::GetCapturedStdout();
    // The usable programmer gets device id 0. The broken one gets no id and is listed by USB id,
    // name and the error from opening it.
    EXPECT_NE(text.find("0   Wonderswan Pellix   20a0:4252  WSP000002"), std::string::npos) << text;
    EXPECT_NE(text.find("\nPlugged in but not usable:\n    20a0:4178  Neo Geo Tandro: a USB error "
                        "occured: device "
                        "disconneced mid-operation\n"),
              std::string::npos)
        << text;

    // The same session again with JSON output. The unusable entry carries its name and usb_id; for
    // this disconnect error, permission_denied is false and fix is null.
    options.json = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cli_list(session, options), 0);
    const std::string json = testing::internal::GetCapturedStdout();
    EXPECT_NE(json.find("\"unusable\": [\n    {\n      \"name\": \"Neo Geo Tandro\",\n      "
                        "\"usb_id\": \"20a0:4178\""),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("\"permission_denied\": false,\n      \"fix\": null"), std::string::npos);
}
