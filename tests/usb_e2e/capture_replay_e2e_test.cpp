// The regression captures replayed through the real, unmodified libusb:
// umockdev's replay of USB monitor captures plays each capture back at the
// device node of a programmer described by its .umockdev file, and this
// program, started again under umockdev's preload library, runs the
// session's operation with the USB registry. umockdev matches every transfer
// in order on its type, endpoint, length and OUT bytes; a transfer that does
// not match never completes (libusb times out), so a change of the packets
// fails here too.
//
// It is what `umockdev-run --device X.umockdev --pcap SYSFS=X.pcapng` does,
// done here in the child itself: umockdev's capture replay leaves two
// requests of the device node unanswered that the USB device makes when it
// opens and closes (which kernel driver is bound; set the configuration),
// which the child answers as the kernel does.
#include "devices/libusb_device_manager.h"
#include "support/capture_sessions.h"

#include <gtest/gtest.h>
#include <umockdev.h>
#include <zlib.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

const std::string folder = TANDRO_CAPTURES_DIR;
const char* const child_flag = "--replay-session";
std::string self;

std::string read_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// umockdev reads plain pcapng files only.
std::string decompressed(const std::string& gz, const std::string& out) {
    gzFile in = gzopen(gz.c_str(), "rb");
    if (!in)
        throw std::runtime_error("cannot read " + gz);
    FILE* to = std::fopen(out.c_str(), "wb");
    char buffer[65536];
    int n;
    while ((n = gzread(in, buffer, sizeof buffer)) > 0)
        std::fwrite(buffer, 1, static_cast<std::size_t>(n), to);
    gzclose(in);
    std::fclose(to);
    return out;
}

// Runs a command through the shell; its standard output and exit status.
std::pair<std::string, int> run(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    std::size_t n;
    while (pipe && (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = pipe ? pclose(pipe) : -1;
    return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

bool have_umockdev_wrapper() {
    return std::system("umockdev-wrapper true >/dev/null 2>&1") == 0;
}

// Not in umockdev's header, but what umockdev_testbed_load_pcap makes: a
// handler of a device node that replays the transfers of one device
// (bus and device number) of a capture.
extern "C" UMockdevIoctlBase* umockdev_ioctl_usb_pcap_handler_new(const gchar* file, gint bus,
                                                                  gint device);

// The requests of the node that the capture replay leaves unanswered.
gboolean answer_as_the_kernel(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer) {
    switch (umockdev_ioctl_client_get_request(client)) {
    case USBDEVFS_GETDRIVER:
        // No kernel driver is bound to the programmer's interface.
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return TRUE;
    case USBDEVFS_SETCONFIGURATION:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    default:
        return FALSE; // the transfers: the capture replay answers them
    }
}

TEST(capture_replay_through_libusb, every_recorded_operation_replays_to_its_recorded_result) {
    if (!have_umockdev_wrapper())
        GTEST_SKIP() << "umockdev is not installed (scripts/install-deps installs it)";
    for (const capture_session& session : capture_sessions()) {
        SCOPED_TRACE(session.name);
        const std::string capture =
            decompressed(folder + "/" + session.name + ".pcapng.gz",
                         ::testing::TempDir() + "replay_" + std::to_string(getpid()) + ".pcapng");
        const std::string command = "umockdev-wrapper '" + self + "' " + child_flag + " " +
                                    session.name + " '" + capture + "' 2>&1";
        const auto outcome = run(command);
        EXPECT_EQ(0, outcome.second) << outcome.first;
        EXPECT_NE(std::string::npos,
                  outcome.first.find(
                      "result: " + read_line(folder + "/" + session.name + ".expected") + "\n"))
            << outcome.first;
        std::remove(capture.c_str());
    }
}

TEST(capture_replay_through_libusb, an_operation_that_is_not_the_recorded_one_fails) {
    if (!have_umockdev_wrapper())
        GTEST_SKIP() << "umockdev is not installed (scripts/install-deps installs it)";
    // The flash of the Neo Geo Pocket flash cartridge, against the capture of
    // a save compare on the same programmer: its first write differs.
    const std::string capture =
        decompressed(folder + "/ngp-pellix-verify-save.pcapng.gz",
                     ::testing::TempDir() + "diverge_" + std::to_string(getpid()) + ".pcapng");
    const auto outcome = run("umockdev-wrapper '" + self + "' " + child_flag +
                             " ngp-pellix-flash-rom '" + capture + "' 2>&1");
    EXPECT_EQ(1, outcome.second) << outcome.first;
    EXPECT_NE(std::string::npos, outcome.first.find("Replay may be stuck")) << outcome.first;
    EXPECT_NE(std::string::npos, outcome.first.find("failed: a USB error occured: operation "
                                                    "exceeded timeout"))
        << outcome.first;
    std::remove(capture.c_str());
}

// Under umockdev's preload: the session on the one programmer the USB
// registry finds, the capture played back at its device node.
int replay_session(const std::string& name, const std::string& capture) {
    for (const capture_session& session : capture_sessions()) {
        if (session.name != name)
            continue;
        try {
            // The test bed comes before the USB library, which finds it when it starts.
            UMockdevTestbed* testbed = umockdev_testbed_new();
            GError* error = nullptr;
            const std::string description = folder + "/" + session.programmer + ".umockdev";
            if (!umockdev_testbed_add_from_file(testbed, description.c_str(), &error))
                throw std::runtime_error(description + ": " + error->message);
            UMockdevIoctlBase* replay = umockdev_ioctl_usb_pcap_handler_new(
                capture.c_str(), static_cast<gint>(CAPTURE_BUS), static_cast<gint>(CAPTURE_DEVICE));
            g_signal_connect(replay, "handle-ioctl", G_CALLBACK(answer_as_the_kernel), nullptr);
            char node[32];
            std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", CAPTURE_BUS, CAPTURE_DEVICE);
            if (!umockdev_testbed_attach_ioctl(testbed, node, replay, &error))
                throw std::runtime_error(std::string(node) + ": " + error->message);
            libusb_device_manager registry;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            registry.refresh_device_list();
            while (registry.get_connected_devices().empty() &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                registry.refresh_device_list();
            }
            for (const unusable_device& u : registry.get_unusable_devices())
                std::printf("unusable: %s\n", u.reason.c_str());
            std::printf("result: %s\n", run_capture_session(session, registry).c_str());
            return 0;
        } catch (const std::exception& e) {
            std::printf("failed: %s\n", e.what());
            return 1;
        }
    }
    std::printf("no session %s\n", name.c_str());
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], child_flag) == 0)
        return replay_session(argv[2], argv[3]);
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    self = n > 0 ? std::string(path, static_cast<std::size_t>(n)) : argv[0];
    // The sanitizers' runtime must not insist on coming before umockdev's
    // preload in the children.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv(
        "ASAN_OPTIONS",
        (std::string("verify_asan_link_order=0") + (asan && *asan ? ":" : "") + (asan ? asan : ""))
            .c_str(),
        1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
