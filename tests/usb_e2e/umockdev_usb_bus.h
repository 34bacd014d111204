#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class sim_usb_device;
typedef struct _UMockdevTestbed UMockdevTestbed;

// A USB bus for the real, unmodified libusb: each emulated programmer plugged
// in becomes a USB device in a umockdev test bed, with its sysfs entry (the
// descriptors libusb reads) and its device node under /dev/bus/usb, on which
// every usbfs ioctl that libusb issues is answered here, as the kernel would,
// by moving the bytes of the bulk transfers to and from the emulated
// programmer. String descriptors are answered from the programmer's identity.
//
// The process must run with umockdev's preload library (see
// ensure_umockdev_preload). Create the bus before the USB library is started,
// as the library finds the test bed when it starts.
class umockdev_usb_bus {
public:
    umockdev_usb_bus();
    umockdev_usb_bus(const umockdev_usb_bus&) = delete;
    umockdev_usb_bus& operator=(const umockdev_usb_bus&) = delete;
    ~umockdev_usb_bus();

    // Plugs an emulated programmer in as the next device on bus 1 and returns
    // its place (0, 1, ...). The device node is open to its user, as the
    // program's udev rule makes it. A USB library already running learns of
    // the new device from the bus's uevent.
    unsigned int plug(std::shared_ptr<sim_usb_device> device);

    // Unplugs the device: transfers in flight end as the kernel ends them when
    // a device goes (status -ESHUTDOWN), every later request on its node fails
    // with ENODEV, and the bus announces the removal.
    void unplug(unsigned int place);
    // Announces the removal of every device that went away by itself (an
    // emulated disconnect hit a transfer). Returns how many.
    unsigned int announce_removals();

    // Makes the device node refuse the user (as without the udev rule: owned
    // by someone else, readable but not writable), or grants it again.
    void refuse_access(unsigned int place, bool refused);

    // Requests seen on the device's node, by name ("CLAIMINTERFACE", ...).
    unsigned int requests(unsigned int place, const std::string& name) const;
    // Bulk transfers (URBs) the device completed.
    std::uint64_t bulk_transfers(unsigned int place) const;

private:
    struct device_entry;

    device_entry& entry(unsigned int place) const;

    UMockdevTestbed* testbed = nullptr;
    std::vector<std::unique_ptr<device_entry>> devices;
};

// Runs the program again under umockdev's preload library unless it already
// runs with it (the preload must be in place before the program starts).
// Returns only when it already runs with it.
void ensure_umockdev_preload(char** argv);

// Runs f with the file access checks of an ordinary user in this thread:
// root's right to open any file is dropped from this thread while f runs.
// Returns false, without running f, when that is not possible.
template <class F> bool as_ordinary_user(F&& f);

// Drops root's file access override from this thread's effective rights, or
// takes it back; true on success (and for a user who never had it).
bool drop_file_access_override(bool drop);

template <class F> bool as_ordinary_user(F&& f) {
    if (!drop_file_access_override(true))
        return false;
    struct restore {
        ~restore() { drop_file_access_override(false); }
    } restore_on_exit;
    f();
    return true;
}
