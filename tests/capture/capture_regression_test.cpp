// The regression captures, replayed: each operation must make exactly the
// transfers it made when its capture was recorded, and give the same result.
// A change that alters the packets on the wire fails here, naming the first
// transfer that differs; scripts/record-captures records them again.
#include "capture/replay_device_manager.h"
#include "support/capture_sessions.h"
#include "support/error_of.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

const std::string folder = TANDRO_CAPTURES_DIR;

std::string expected_result(const capture_session& session) {
    std::ifstream in(folder + "/" + session.name + ".expected");
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(capture_regression, every_recorded_operation_replays_to_its_recorded_result) {
    ASSERT_EQ(12u, capture_sessions().size());
    for (const capture_session& session : capture_sessions()) {
        SCOPED_TRACE(session.name);
        const std::string expected = expected_result(session);
        ASSERT_NE("", expected) << "no recorded result: run scripts/record-captures";
        replay_device_manager registry(folder + "/" + session.name + ".pcapng.gz");
        std::string result;
        EXPECT_EQ("(no exception)",
                  error_of([&] { result = run_capture_session(session, registry); }));
        EXPECT_EQ(expected, result);
        EXPECT_EQ("", registry.unfinished());
    }
}

TEST(capture_regression, a_changed_input_diverges_at_the_first_transfer_that_carries_it) {
    // The flash of another file: the capture holds the first file's bytes.
    capture_session session = capture_sessions()[1];
    ASSERT_EQ("ngp-pellix-flash-rom", session.name);
    const auto recorded_input = session.input;
    session.input = [recorded_input] {
        std::string changed = recorded_input();
        changed[100] = static_cast<char>(changed[100] ^ 0x01);
        return changed;
    };
    replay_device_manager registry(folder + "/" + session.name + ".pcapng.gz");
    const std::string error = error_of([&] { run_capture_session(session, registry); });
    EXPECT_NE(std::string::npos, error.find("diverged at transfer ")) << error;
    EXPECT_NE(std::string::npos, error.find("differing first at byte 100 ")) << error;
    EXPECT_EQ(error, "a USB error occured: " + registry.unfinished());
}

} // namespace
