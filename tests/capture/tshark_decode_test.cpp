// What Wireshark makes of a recorded capture: tshark must decode it into
// exactly the transfers the operation made, with their bytes.
#include "capture/capture_test_rig.h"
#include "cartridges/cartridge.h"
#include "sim/sim_ws_programmer.h"
#include "verify/write_verification.h"

#include "support/tshark_fields.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One line of tshark's fields for each event: endpoint, URB type, data
// length, data; each submit followed by its completion (found by the URB id,
// as transfers in flight together complete after both were submitted).
std::vector<std::string> tshark_rows(const std::string& path) {
    const std::vector<std::string> events =
        tshark_lines(path, "-Y 'usb.transfer_type == 0x03' -T fields -e usb.endpoint_address "
                           "-e usb.urb_type -e usb.data_len -e usb.capdata -e usb.urb_id");
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> by_urb;
    for (const std::string& e : events) {
        const std::size_t tab = e.rfind('\t');
        const std::string urb = e.substr(tab + 1);
        if (by_urb[urb].empty())
            order.push_back(urb);
        by_urb[urb].push_back(e.substr(0, tab));
    }
    std::vector<std::string> rows;
    for (const std::string& urb : order)
        for (const std::string& row : by_urb[urb])
            rows.push_back(row);
    return rows;
}

std::string endpoint_text(unsigned int endpoint) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", endpoint);
    return text;
}

// The rows tshark shows for the transfers the host made: a bulk OUT is a
// submit with the data and a completion without; a bulk IN the other way round.
std::vector<std::string> rows_of(const std::vector<logged_transfer>& transfers) {
    std::vector<std::string> rows;
    for (const logged_transfer& t : transfers) {
        const std::string ep = endpoint_text(t.endpoint);
        const std::string n = std::to_string(t.data.size());
        if (t.in) {
            rows.push_back(ep + "\t'S'\t0\t");
            rows.push_back(ep + "\t'C'\t" + n + "\t" + hex_of(t.data));
        } else {
            rows.push_back(ep + "\t'S'\t" + n + "\t" + hex_of(t.data));
            rows.push_back(ep + "\t'C'\t0\t");
        }
    }
    return rows;
}

TEST(tshark, decodes_a_recorded_operation_into_the_transfers_it_made_with_their_bytes) {
    if (!have_tshark())
        GTEST_SKIP() << "tshark is not installed (scripts/install-deps installs it)";

    sim_ws_slot_layout layout;
    layout.num_slots = 4;
    layout.slot_size_exponent = 17;
    const struct {
        const char* what;
        std::shared_ptr<sim_usb_device> programmer;
        std::function<void(cartridge&)> operation;
    } cases[] = {
        {"Neo Geo Pocket flash with its read-back", small_pellix(),
         [](cartridge& c) {
             std::istringstream in(random_bytes(3000, 4));
             restore_game_data_verified(c, in, 0, nullptr, true);
         }},
        {"WonderSwan save restore with its read-back",
         std::shared_ptr<sim_usb_device>(sim_ws_make_blank_programmer(layout)),
         [](cartridge& c) {
             std::istringstream in(random_bytes(2000, 5));
             restore_save_data_verified(c, in, 0, nullptr, true);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = capture_temp_path("tshark.pcapng");
        auto log = std::make_shared<std::vector<logged_transfer>>();
        {
            auto capture = std::make_shared<usb::capture_writer>(path);
            std::unique_ptr<tandro_device> programmer =
                set_up_programmer(new usb::recording_usb_device(
                    new usb_transfer_log(new sim_shared_usb_device(c.programmer), log), capture, 1,
                    4));
            std::unique_ptr<cartridge> cart(programmer->build_cartridge());
            c.operation(*cart);
        }
        ASSERT_GT(log->size(), 100u);
        const std::vector<std::string> decoded = tshark_rows(path);
        const std::vector<std::string> made = rows_of(*log);
        ASSERT_EQ(made.size(), decoded.size());
        for (std::size_t i = 0; i < made.size(); ++i)
            ASSERT_EQ(made[i], decoded[i]) << "row " << i;
        std::remove(path.c_str());
    }
}

} // namespace
