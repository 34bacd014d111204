#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class device_manager;
class sim_usb_device;
class tandro_device;

// The regression captures in tests/data/captures: for each operation of each
// programmer, an emulated programmer in a fixed state, the operation with its
// fixed input, and what the operation gave when it was recorded. Everything
// here is the same on every run, so that scripts/record-captures makes the
// same captures again.

enum capture_operation {
    CAPTURE_BACKUP_GAME,
    CAPTURE_FLASH_GAME,
    CAPTURE_VERIFY_GAME,
    CAPTURE_BACKUP_SAVE,
    CAPTURE_RESTORE_SAVE,
    CAPTURE_VERIFY_SAVE,
};

struct capture_session {
    // The capture's file name without its extensions ("ngp-tandro-backup-rom").
    std::string name;
    // The programmer's description beside the captures ("ngp-tandro"), for umockdev.
    std::string programmer;
    capture_operation operation;
    int slot;
    // A fresh emulated programmer in the state the session starts from.
    std::function<std::shared_ptr<sim_usb_device>()> make_programmer;
    // The file a write or a compare reads; unused by backups.
    std::function<std::string()> input;
};

// Every session, in a fixed order.
const std::vector<capture_session>& capture_sessions();

// Runs the session's operation on a programmer set up as the registries set
// one up, and says what it gave, in one line: "backup of <n> bytes, SHA-1
// <hex>", "written and verified", "equal" or "different". Throws what the
// operation throws.
std::string run_capture_session(const capture_session& session, tandro_device& programmer);

// The same on the one programmer a registry lists (claimed for the time of
// the operation). Throws std::runtime_error unless exactly one is listed.
std::string run_capture_session(const capture_session& session, device_manager& registry);

// Bus and device number of the programmer in every regression capture, and
// its place in sysfs, as the umockdev descriptions give it.
constexpr unsigned int CAPTURE_BUS = 1;
constexpr unsigned int CAPTURE_DEVICE = 2;
extern const char* const CAPTURE_SYSFS_PATH;

// The umockdev description of an emulated programmer at that place: its
// sysfs attributes (with the descriptors libusb reads) and its device node.
std::string umockdev_description(sim_usb_device& programmer);
