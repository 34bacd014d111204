/*
 * Emulates the kernel's usbfs for simulated programmers inside a umockdev test bed, so that an
 * unmodified USB library sees real-looking devices. For each sim_usb_device, plug builds a device
 * node file with an ioctl handler attached, and a sysfs entry with attributes and a binary
 * descriptors blob, then sends an add uevent. Every ioctl on a node reaches device_entry::handle
 * under that entry's mutex. Control and bulk OUT URBs run at once, while bulk IN URBs without data
 * and stuck URBs wait in in_flight; finished URBs move to a completed queue, which reaping empties
 * in order. A disconnect, whether from unplug or raised by the simulation, ends every URB in
 * flight and makes the node answer ENODEV, and announce_removals then tells the test bed.
 */
#include "usb_e2e/umockdev_usb_bus.h"

#include "capture/usb_descriptors.h"
#include "sim/sim_usb_device.h"
#include "usb/disconnected_exception.h"
#include "usb/exception.h"
#include "usb/timeout_exception.h"

#include <umockdev.h>

#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <stdexcept>

namespace {

// Bus 1 puts every node under /dev/bus/usb/001 and names the sysfs entries "1-N".
constexpr unsigned int BUS_NUMBER = 1;
// Device numbers from 2 up: 1 is the root hub's.
constexpr unsigned int FIRST_DEVICE_NUMBER = 2;

// What a kernel of today answers to GET_CAPABILITIES on a host controller
// that takes scatter-gather lists: one URB per bulk transfer.
constexpr std::uint32_t CAPABILITIES =
    USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Status the host controller gives the transfers in flight when the device goes.
constexpr int STATUS_DEVICE_GONE = -ESHUTDOWN;

// The device descriptor followed by every configuration descriptor with its
// interfaces and endpoints, as sysfs gives them in "descriptors".
std::vector<unsigned char> descriptors_of(sim_usb_device& device) {
    const usb::usb_device::device_description& d = device.get_device_description();
    const sim_usb_device::identity& ids = device.ids();
    // The string indexes 1, 2 and 3 must match the cases that string_descriptor answers; an empty
    // identity text gets index 0, so the descriptor names no string for it.
    usb::string_indexes strings;
    strings.manufacturer = ids.manufacturer.empty() ? 0 : 1;
    strings.product = ids.product.empty() ? 0 : 2;
    strings.serial_number = ids.serial_number.empty() ? 0 : 3;
    std::vector<unsigned char> out = usb::device_descriptor_of(d, strings);
    // Configurations are appended in order, each already carrying its interface and endpoint
    // descriptors, so the blob is the device descriptor followed by num_configurations
    // configuration blocks.
    for (unsigned int c = 0; c < d.num_configurations; ++c) {
        const std::vector<unsigned char> config =
            usb::configuration_descriptor_of(*d.configurations[c]);
        out.insert(out.end(), config.begin(), config.end());
    }
    return out;
}

// A string descriptor: English (US) for index 0, else the text in UTF-16LE.
std::vector<unsigned char> string_descriptor(unsigned int index, const sim_usb_device& device) {
    // Index 0 is answered before the identity is read; an index with no string gives an empty
    // vector, which control turns into a stall.
    if (index == 0)
        return usb::language_descriptor();
    const sim_usb_device::identity& ids = device.ids();
    switch (index) {
    case 1:
        return usb::string_descriptor_of(ids.manufacturer);
    case 2:
        return usb::string_descriptor_of(ids.product);
    case 3:
        return usb::string_descriptor_of(ids.serial_number);
    default:
        return std::vector<unsigned char>();
    }
}

// Names the usbfs requests for the per-node counters and error messages; any other request shows
// as its number in hex, so counts for unknown requests stay apart.
std::string request_name(unsigned long request) {
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES:
        return "GET_CAPABILITIES";
    case USBDEVFS_SUBMITURB:
        return "SUBMITURB";
    case USBDEVFS_REAPURBNDELAY:
        return "REAPURBNDELAY";
    case USBDEVFS_REAPURB:
        return "REAPURB";
    case USBDEVFS_DISCARDURB:
        return "DISCARDURB";
    case USBDEVFS_CLAIMINTERFACE:
        return "CLAIMINTERFACE";
    case USBDEVFS_RELEASEINTERFACE:
        return "RELEASEINTERFACE";
    case USBDEVFS_SETCONFIGURATION:
        return "SETCONFIGURATION";
    case USBDEVFS_GETDRIVER:
        return "GETDRIVER";
    case USBDEVFS_IOCTL:
        return "IOCTL";
    case USBDEVFS_CLEAR_HALT:
        return "CLEAR_HALT";
    case USBDEVFS_RESET:
        return "RESET";
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "0x%lx", request);
        return text;
    }
    }
}

// A reference on a umockdev object, dropped with the holder.
struct data_ref {
    // Owns one reference. Moving transfers it and leaves the source empty, and move-assignment
    // swaps, so the old reference is dropped with the source. Copying is forbidden, so no
    // reference is released twice.
    UMockdevIoctlData* data = nullptr;
    data_ref() = default;
    explicit data_ref(UMockdevIoctlData* owned) : data(owned) {}
    data_ref(const data_ref&) = delete;
    data_ref& operator=(const data_ref&) = delete;
    data_ref(data_ref&& other) noexcept : data(other.data) { other.data = nullptr; }
    data_ref& operator=(data_ref&& other) noexcept {
        std::swap(data, other.data);
        return *this;
    }
    ~data_ref() {
        if (data)
            g_object_unref(data);
    }
};

// Follows the pointer stored at offset in the parent's data to length bytes of the client's
// memory; a failure becomes an exception, which handle answers with EIO.
data_ref resolve(UMockdevIoctlData* parent, std::size_t offset, std::size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* child = umockdev_ioctl_data_resolve(parent, offset, length, &error);
    if (!child) {
        std::string text = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("cannot reach the client's memory: " + text);
    }
    return data_ref(child);
}

// Matched as a substring of LD_PRELOAD, so the name with the ".0" suffix that
// ensure_umockdev_preload sets also counts.
const char* const PRELOAD_LIBRARY = "libumockdev-preload.so";
// Set when the program runs itself again, so that it does so only once.
const char* const REEXEC_MARK = "TANDRO_UMOCKDEV_REEXEC";

bool preload_in_place() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, PRELOAD_LIBRARY) != nullptr;
}

} // namespace

// One emulated programmer on the bus, and the usbfs of its device node.
struct umockdev_usb_bus::device_entry {
    // A URB submitted by the client: its mirrored memory, kept until reaped.
    struct urb {
        // memory mirrors the client's usbdevfs_urb and buffer the data it points to; reap writes
        // status and actual_length back through memory.
        data_ref memory;
        data_ref buffer;
        // The URB's address in the client, by which DISCARDURB names the transfer.
        std::uint64_t client_address = 0;
        unsigned char type = 0;
        unsigned char endpoint = 0;
        // A negative errno as usbfs reports it, 0 on success.
        int status = 0;
        unsigned int actual_length = 0;
        // A bulk IN transfer that timed out on the programmer's side: it waits
        // until the client discards it.
        bool stuck = false;
    };

    std::shared_ptr<sim_usb_device> device;
    // Index in the bus's devices vector, which also sets the device number: place 0 is device 2,
    // node /dev/bus/usb/001/002.
    unsigned int place = 0;
    std::string syspath;
    std::string node;
    UMockdevIoctlBase* handler = nullptr;

    // Guards every field below; handle holds it for a whole request, and the bus's query and
    // unplug methods take it too.
    mutable std::mutex lock;
    // Transfers not yet done: bulk IN transfers waiting for data and stuck transfers. A list lets
    // serve_inputs and discard erase from the middle.
    std::list<urb> in_flight;
    // Finished transfers in the order they finished, handed out one per reap.
    std::deque<urb> completed;
    // Set once by go_away and never cleared; removal_announced lets announce_removals tell the
    // test bed only once.
    bool gone = false;
    bool removal_announced = false;
    // Counted by request name, including requests refused because the device is gone.
    std::map<std::string, unsigned int> request_counts;
    std::uint64_t bulk_count = 0;

    // Returning TRUE tells umockdev the request is handled here; self is the entry given when the
    // signal was connected.
    static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
        static_cast<device_entry*>(self)->handle(client);
        return TRUE;
    }
    void handle(UMockdevIoctlClient* client) {
        const unsigned long request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        // The lock covers the counting and the whole answer, so requests from several client
        // threads are served one at a time.
        std::lock_guard<std::mutex> guard(lock);
        ++request_counts[request_name(request)];
        try {
            // A device that is gone answers nothing but the reaping of the
            // transfers it ended on its way out.
            if (gone && request != USBDEVFS_REAPURBNDELAY && request != USBDEVFS_REAPURB) {
                umockdev_ioctl_client_complete(client, -1, ENODEV);
                return;
            }
            switch (request) {
            case USBDEVFS_GET_CAPABILITIES: {
                // The argument points to a 32-bit word in the client, and the capabilities are
                // written there.
                data_ref caps = resolve(arg, 0, sizeof(std::uint32_t));
                std::uint32_t value = CAPABILITIES;
                umockdev_ioctl_data_update(caps.data, 0, reinterpret_cast<guint8*>(&value),
                                           sizeof value);
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            }
            // Accepted without effect, since the simulated programmer was configured once in plug.
            case USBDEVFS_CLAIMINTERFACE:
            case USBDEVFS_RELEASEINTERFACE:
            case USBDEVFS_SETCONFIGURATION:
            case USBDEVFS_CLEAR_HALT:
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            case USBDEVFS_GETDRIVER:
                // No kernel driver is bound to the programmers' interface.
                umockdev_ioctl_client_complete(client, -1, ENODATA);
                return;
            case USBDEVFS_SUBMITURB:
                submit(client, arg);
                return;
            case USBDEVFS_REAPURBNDELAY:
                reap(client, arg);
                return;
            case USBDEVFS_DISCARDURB:
                discard(client, arg);
                return;
            default:
                umockdev_ioctl_client_complete(client, -1, ENOTTY);
                return;
            }
        } catch (const std::exception& e) {
            // Any exception, for example from resolve, is logged and answered with EIO, so every
            // request still gets an answer.
            std::fprintf(stderr, "usbfs emulation: %s failed: %s\n", request_name(request).c_str(),
                         e.what());
            umockdev_ioctl_client_complete(client, -1, EIO);
        }
    }

    // Copies what the client asked for and answers the submit itself with success at once. It then
    // runs or parks the transfer; the client learns what it did only through reap.
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        urb u;
        u.memory = resolve(arg, 0, sizeof(usbdevfs_urb));
        const auto* raw = reinterpret_cast<const usbdevfs_urb*>(u.memory.data->data);
        u.client_address = u.memory.data->client_addr;
        u.type = raw->type;
        u.endpoint = raw->endpoint;
        // A zero or negative buffer_length leaves buffer empty: control then ends with -EINVAL,
        // and a bulk OUT writes nothing.
        const int length = raw->buffer_length;
        if (length > 0)
            u.buffer = resolve(u.memory.data, offsetof(usbdevfs_urb, buffer),
                               static_cast<std::size_t>(length));
        umockdev_ioctl_client_complete(client, 0, 0);

        // A bulk transfer with bit 0x80 of the endpoint clear is OUT and runs at once; it waits
        // only if it timed out. Bulk IN waits in in_flight and is served at once if data is
        // pending. Any other type completes with -EINVAL.
        if (u.type == USBDEVFS_URB_TYPE_CONTROL) {
            control(u);
            completed.push_back(std::move(u));
        } else if (u.type == USBDEVFS_URB_TYPE_BULK && !(u.endpoint & 0x80)) {
            bulk_out(u);
            if (u.stuck)
                in_flight.push_back(std::move(u));
            else
                completed.push_back(std::move(u));
        } else if (u.type == USBDEVFS_URB_TYPE_BULK) {
            in_flight.push_back(std::move(u));
            serve_inputs();
        } else {
            u.status = -EINVAL;
            completed.push_back(std::move(u));
        }
    }

    // Endpoint 0: the string descriptors; any other request stalls.
    void control(urb& u) {
        // The buffer starts with the 8-byte setup packet, and any reply goes after it.
        if (!u.buffer.data || u.buffer.data->data_len < 8) {
            u.status = -EINVAL;
            return;
        }
        const unsigned char* setup = u.buffer.data->data;
        const unsigned int request_type = setup[0];
        const unsigned int request = setup[1];
        // wValue and wLength are little-endian. For example, bytes 2 and 3 giving 0x0302 mean
        // descriptor type 3 (string) in the high byte and index 2 in the low byte.
        const unsigned int value = setup[2] | (setup[3] << 8);
        const unsigned int length = setup[6] | (setup[7] << 8);
        // Only a standard device-to-host GET_DESCRIPTOR (request 6) for a string is answered;
        // every other request ends with -EPIPE, the status of a stall.
        if (request_type != 0x80 || request != 0x06 || (value >> 8) != 0x03) {
            u.status = -EPIPE;
            return;
        }
        std::vector<unsigned char> reply = string_descriptor(value & 0xFF, *device);
        if (reply.empty()) {
            u.status = -EPIPE;
            return;
        }
        // The reply is cut to the smallest of wLength, the room after the setup packet and its own
        // size. With a 263-byte buffer, wLength 255 and a 20-byte descriptor, 20 bytes are written
        // at offset 8.
        const unsigned int room = static_cast<unsigned int>(u.buffer.data->data_len) - 8;
        const unsigned int n = std::min({length, room, static_cast<unsigned int>(reply.size())});
        umockdev_ioctl_data_update(u.buffer.data, 8, reply.data(), static_cast<gint>(n));
        u.actual_length = n;
    }

    void bulk_out(urb& u) {
        const unsigned int size =
            u.buffer.data ? static_cast<unsigned int>(u.buffer.data->data_len) : 0;
        try {
            // The whole buffer goes to the programmer in one call, and its return value becomes
            // actual_length.
            u.actual_length = device->write(size ? u.buffer.data->data : nullptr, size);
            ++bulk_count;
        } catch (const usb::timeout_exception&) {
            // Never acknowledged: the client's time-out discards it.
            u.stuck = true;
        } catch (const usb::disconnected_exception&) {
            // Ending the device also ends every other transfer in flight; this one is not stuck,
            // so submit puts it in completed with this status.
            u.status = STATUS_DEVICE_GONE;
            go_away();
        } catch (const usb::exception&) {
            // Any other programmer error gives -EPROTO without ending the device.
            u.status = -EPROTO;
        }
    }

    // Completes the bulk IN transfers for which the programmer has data; the
    // others wait, as on the wire, until data comes or the client gives up.
    void serve_inputs() {
        // The loop stops as soon as the device is gone, because go_away has already moved
        // everything in flight.
        for (auto it = in_flight.begin(); it != in_flight.end() && !gone;) {
            // Skipped: stuck transfers, bulk OUT transfers parked after a time-out, and every
            // transfer while the programmer has no bytes waiting.
            if (it->stuck || !(it->endpoint & 0x80) || device->pending_in_bytes() == 0) {
                ++it;
                continue;
            }
            urb& u = *it;
            const unsigned int size =
                u.buffer.data ? static_cast<unsigned int>(u.buffer.data->data_len) : 0;
            // Data is read into a local buffer of the client's size, then only the bytes read are
            // copied, so the rest of the client's buffer stays as it was.
            std::vector<unsigned char> bytes(size);
            try {
                u.actual_length = device->read(bytes.data(), size);
                if (u.actual_length > 0)
                    umockdev_ioctl_data_update(u.buffer.data, 0, bytes.data(),
                                               static_cast<gint>(u.actual_length));
                ++bulk_count;
            } catch (const usb::timeout_exception&) {
                u.stuck = true;
                ++it;
                continue;
            } catch (const usb::disconnected_exception&) {
                go_away(); // ends this one too
                return;
            } catch (const usb::exception& e) {
                // The data did not fit the buffer: an overflow.
                u.status = -EOVERFLOW;
            }
            // A finished IN transfer, including one that overflowed, leaves in_flight; erase
            // returns the next position, so the loop goes on from there.
            completed.push_back(std::move(u));
            it = in_flight.erase(it);
        }
    }

    // Serves waiting IN transfers first, so data that arrived since they were submitted can be
    // reaped now, then hands out the oldest completed URB. With nothing completed the answer is
    // EAGAIN, or ENODEV once the device is gone and all its ended transfers have been reaped.
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        serve_inputs();
        if (completed.empty()) {
            umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
            return;
        }
        urb u = std::move(completed.front());
        completed.pop_front();
        gint status = u.status;
        gint actual = static_cast<gint>(u.actual_length);
        // status and actual_length go into the client's copy of the URB before its address is
        // handed back.
        umockdev_ioctl_data_update(u.memory.data, offsetof(usbdevfs_urb, status),
                                   reinterpret_cast<guint8*>(&status), sizeof status);
        umockdev_ioctl_data_update(u.memory.data, offsetof(usbdevfs_urb, actual_length),
                                   reinterpret_cast<guint8*>(&actual), sizeof actual);
        // The argument is a pointer-sized slot in the client, set here to point at the client's
        // URB.
        data_ref slot = resolve(arg, 0, sizeof(void*));
        umockdev_ioctl_data_set_ptr(slot.data, 0, u.memory.data);
        umockdev_ioctl_client_complete(client, 0, 0);
    }

    // The argument is the URB's address itself, and its first 8 bytes are compared with each
    // in-flight client_address. A match completes with -ENOENT and waits to be reaped; an address
    // not in flight, including one already completed, gets EINVAL.
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        std::uint64_t address = 0;
        if (arg->data_len >= static_cast<gint>(sizeof address))
            std::memcpy(&address, arg->data, sizeof address);
        for (auto it = in_flight.begin(); it != in_flight.end(); ++it) {
            if (it->client_address == address) {
                it->status = -ENOENT;
                // The URB is moved before erase, and the loop returns at once, so the invalidated
                // iterator is never used again.
                completed.push_back(std::move(*it));
                in_flight.erase(it);
                umockdev_ioctl_client_complete(client, 0, 0);
                return;
            }
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
    }

    // The device left the bus: what is in flight ends, the programmer is gone.
    // Called with the lock held.
    void go_away() {
        // A second call, such as unplug after a disconnect raised by the simulation, changes
        // nothing.
        if (gone)
            return;
        gone = true;
        device->disconnect();
        // In-flight transfers keep their order and report no data, so reaping gives each one
        // -ESHUTDOWN.
        for (urb& u : in_flight) {
            u.status = STATUS_DEVICE_GONE;
            u.actual_length = 0;
            completed.push_back(std::move(u));
        }
        in_flight.clear();
    }
};

// Fails early without the preload library, which ensure_umockdev_preload is there to put in place.
umockdev_usb_bus::umockdev_usb_bus() {
    if (!preload_in_place())
        throw std::runtime_error("umockdev's preload library is not loaded");
    testbed = umockdev_testbed_new();
}

// Each node's handler is detached before it is released, so no request reaches it afterwards; the
// entries themselves go with the devices vector once this body ends.
umockdev_usb_bus::~umockdev_usb_bus() {
    for (auto& entry : devices) {
        umockdev_testbed_detach_ioctl(testbed, entry->node.c_str(), nullptr);
        g_object_unref(entry->handler);
    }
    g_object_unref(testbed);
}

// Order matters: the simulated programmer is set up, and the node file is made with its handler
// attached, before the device is added. The descriptors are set and access granted before the
// second add uevent.
unsigned int umockdev_usb_bus::plug(std::shared_ptr<sim_usb_device> device) {
    auto entry = std::make_unique<device_entry>();
    // Places are never reused: unplugged entries stay in devices, so its size is the next free
    // place.
    entry->place = static_cast<unsigned int>(devices.size());
    entry->device = std::move(device);

    // The programmer's side of the link: one configuration, its interface and
    // its endpoints, ready for the packets.
    sim_usb_device& sim = *entry->device;
    sim.init();
    sim.set_configuration(1);
    sim.set_interface(0);
    sim.open();

    // For example, the third device plugged (place 2) gets number 4, node /dev/bus/usb/001/004 and
    // sysfs name "1-3".
    const unsigned int number = FIRST_DEVICE_NUMBER + entry->place;
    char node[64];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", BUS_NUMBER, number);
    entry->node = node;
    const std::string name = std::to_string(BUS_NUMBER) + "-" + std::to_string(entry->place + 1);
    const std::string busnum = std::to_string(BUS_NUMBER) + "\n";
    const std::string devnum = std::to_string(number) + "\n";
    char vendor[8], product[8], busnum3[8], devnum3[8], product_key[32];
    std::snprintf(vendor, sizeof vendor, "%04x", sim.ids().vendor_id);
    std::snprintf(product, sizeof product, "%04x", sim.ids().product_id);
    std::snprintf(busnum3, sizeof busnum3, "%03u", BUS_NUMBER);
    std::snprintf(devnum3, sizeof devnum3, "%03u", number);
    // With vendor 0x0123 and product 0x4567 this gives "123/4567/100": hex without leading zeros,
    // unlike the zero-padded idVendor and idProduct attributes.
    std::snprintf(product_key, sizeof product_key, "%x/%x/100", sim.ids().vendor_id,
                  sim.ids().product_id);
    const std::string vendor_attr = std::string(vendor) + "\n";
    const std::string product_attr = std::string(product) + "\n";

    // The device node: a plain file in the test bed, whose requests travel to
    // the handler below. It answers before the device is added, since adding
    // it already tells the USB library, which may open the node at once.
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string node_path = std::string(root) + entry->node;
    g_free(root);
    gchar* node_dir = g_path_get_dirname(node_path.c_str());
    const int made = g_mkdir_with_parents(node_dir, 0755);
    g_free(node_dir);
    // The node is an empty regular file under the test bed's root; the attached handler answers
    // its ioctls.
    if (made != 0 || !g_file_set_contents(node_path.c_str(), "", 0, nullptr))
        throw std::runtime_error("cannot make the device node " + node_path);

    entry->handler = umockdev_ioctl_base_new();
    // The raw entry pointer given to the signal stays valid, because the unique_ptr is moved into
    // devices and the entry lives until the bus is destroyed.
    g_signal_connect(entry->handler, "handle-ioctl", G_CALLBACK(device_entry::on_ioctl),
                     entry.get());
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, entry->node.c_str(), entry->handler, &error)) {
        std::string text = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("cannot attach the usbfs emulation: " + text);
    }
    gchar* syspath = umockdev_testbed_add_device(
        testbed, "usb", name.c_str(), nullptr,
        // attributes
        "busnum", busnum.c_str(), "devnum", devnum.c_str(), "speed", "12\n", "bConfigurationValue",
        "1\n", "idVendor", vendor_attr.c_str(), "idProduct", product_attr.c_str(), nullptr,
        // properties
        "DEVNAME", node, "DEVTYPE", "usb_device", "BUSNUM", busnum3, "DEVNUM", devnum3, "PRODUCT",
        product_key, nullptr);
    if (!syspath) {
        // Undoes the attach, so no handler is left on a node with no device.
        umockdev_testbed_detach_ioctl(testbed, entry->node.c_str(), nullptr);
        g_object_unref(entry->handler);
        throw std::runtime_error("cannot add the USB device to the test bed");
    }
    entry->syspath = syspath;
    g_free(syspath);
    std::vector<unsigned char> descriptors = descriptors_of(sim);
    // The USB library parses this binary descriptors attribute for the device and configuration
    // descriptors.
    umockdev_testbed_set_attribute_binary(testbed, entry->syspath.c_str(), "descriptors",
                                          descriptors.data(),
                                          static_cast<gint>(descriptors.size()));

    devices.push_back(std::move(entry));
    // Called after push_back, because refuse_access finds the entry by place in devices.
    refuse_access(devices.back()->place, false);
    // Adding the device announced it before its descriptors were there; a
    // USB library that is already running hears of it again, complete.
    umockdev_testbed_uevent(testbed, devices.back()->syspath.c_str(), "add");
    return devices.back()->place;
}

// An unknown place throws instead of reading outside the vector.
umockdev_usb_bus::device_entry& umockdev_usb_bus::entry(unsigned int place) const {
    if (place >= devices.size())
        throw std::invalid_argument("no device at place " + std::to_string(place));
    return *devices[place];
}

void umockdev_usb_bus::unplug(unsigned int place) {
    device_entry& e = entry(place);
    {
        std::lock_guard<std::mutex> guard(e.lock);
        // The lock is released before announcing, because announce_removals takes each entry's
        // lock itself.
        e.go_away();
    }
    announce_removals();
}

unsigned int umockdev_usb_bus::announce_removals() {
    unsigned int announced = 0;
    for (auto& e : devices) {
        {
            std::lock_guard<std::mutex> guard(e->lock);
            // The flag is checked and set under the lock, so each gone device is announced and
            // removed from the test bed once, however often this runs.
            if (!e->gone || e->removal_announced)
                continue;
            e->removal_announced = true;
        }
        // The remove uevent goes out first, then the device leaves the test bed; both happen
        // outside the lock.
        umockdev_testbed_uevent(testbed, e->syspath.c_str(), "remove");
        umockdev_testbed_remove_device(testbed, e->syspath.c_str());
        ++announced;
    }
    return announced;
}

void umockdev_usb_bus::refuse_access(unsigned int place, bool refused) {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    const std::string path = std::string(root) + entry(place).node;
    g_free(root);
    // The udev rule gives the user read and write access; without it the node
    // is only readable for anyone but its owner, root.
    int rc = 0;
    // As root the owner changes too, so that root, with its file access override dropped by
    // as_ordinary_user, falls under the bits for others. Refused gives owner 65534 and mode 0664,
    // and granted gives root and 0660. Another user changes only the mode: 0444 when refused, 0660
    // when granted.
    if (geteuid() == 0) {
        rc = chown(path.c_str(), refused ? 65534 : 0, refused ? 65534 : 0);
        if (rc == 0)
            rc = chmod(path.c_str(), refused ? 0664 : 0660);
    } else {
        rc = chmod(path.c_str(), refused ? 0444 : 0660);
    }
    // errno comes from whichever of chown or chmod failed.
    if (rc != 0)
        throw std::runtime_error("cannot set the access rights of " + path + ": " +
                                 std::strerror(errno));
}

unsigned int umockdev_usb_bus::requests(unsigned int place, const std::string& name) const {
    device_entry& e = entry(place);
    std::lock_guard<std::mutex> guard(e.lock);
    // A name never seen gives 0 instead of adding it to the map.
    auto it = e.request_counts.find(name);
    return it == e.request_counts.end() ? 0 : it->second;
}

std::uint64_t umockdev_usb_bus::bulk_transfers(unsigned int place) const {
    device_entry& e = entry(place);
    std::lock_guard<std::mutex> guard(e.lock);
    return e.bulk_count;
}

void ensure_umockdev_preload(char** argv) {
    // Otherwise the environment is marked, the library is put first in LD_PRELOAD, and the process
    // is replaced by the same executable with the same argv. If the re-run still lacks the
    // preload, the mark makes it exit with 1 instead of re-running again.
    if (preload_in_place())
        return;
    if (std::getenv(REEXEC_MARK)) {
        std::fprintf(stderr, "umockdev's preload library did not load\n");
        std::exit(1);
    }
    setenv(REEXEC_MARK, "1", 1);
    const char* preload = std::getenv("LD_PRELOAD");
    // The library goes before any existing entries; for example, "a.so" becomes
    // "libumockdev-preload.so.0:a.so".
    std::string value = std::string(PRELOAD_LIBRARY) + ".0";
    if (preload && *preload)
        value += std::string(":") + preload;
    setenv("LD_PRELOAD", value.c_str(), 1);
    // The sanitizers' runtime must then not insist on coming first.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Any existing ASAN_OPTIONS are kept after the new option.
    std::string asan_value = "verify_asan_link_order=0";
    if (asan && *asan)
        asan_value += std::string(":") + asan;
    setenv("ASAN_OPTIONS", asan_value.c_str(), 1);
    // execv returns only on failure, and the process then exits.
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "cannot run again under umockdev: %s\n", std::strerror(errno));
    std::exit(1);
}

bool drop_file_access_override(bool drop) {
    // Reads this thread's capability sets and changes only the effective set. Dropping clears the
    // override bits; taking them back sets only those also permitted, so a user without them gets
    // neither an error nor new rights.
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0; // this thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Both capabilities have numbers below 32, so they sit in data[0]; data[1] is written back as
    // it was read.
    const std::uint32_t override_bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    if (drop)
        data[0].effective &= ~override_bits;
    else
        data[0].effective |= override_bits & data[0].permitted;
    return syscall(SYS_capset, &header, data) == 0;
}
