#pragma once

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

// A scripted stand-in for the USB library. tests/support/libusb_double.cpp
// defines the library's functions with C linkage, so every test program links
// them in place of the real library while the production code calls libusb
// as usual.
//
// The double keeps one emulated bus shared by every context. A plugged device
// is a library device object with a reference count: the bus holds one
// reference while it is plugged in, every device list holds one per listed
// device (dropped by libusb_free_device_list with unref set), every open
// handle holds one, and callers add their own with libusb_ref_device. A
// device unplugged and unreferenced is freed: every later use of its pointer
// is reported as a test failure.
//
// Misuse that the real library would punish (an unknown or freed pointer, a
// reference dropped below what the bus holds, freeing an unknown descriptor)
// is reported with ADD_FAILURE, so it fails the running test.
//
// Every function is thread safe: the state is guarded by one mutex, which is
// not held while a bulk-transfer handler runs.
//
// Asynchronous transfers run through the same bulk handler when they are
// submitted; their callbacks, and those of the hot-plug news that plug and
// unplug bring (with LIBUSB_CAP_HAS_HOTPLUG set), are called by whichever
// thread handles events next.
class libusb_double {
public:
    struct endpoint_spec {
        uint8_t address = 0;
        uint8_t attributes = LIBUSB_TRANSFER_TYPE_BULK;
        uint16_t max_packet_size = 64;
    };

    struct alt_setting_spec {
        uint8_t interface_number = 0;
        uint8_t alternate_setting = 0;
        uint8_t interface_class = LIBUSB_CLASS_VENDOR_SPEC;
        std::vector<endpoint_spec> endpoints;
    };

    struct interface_spec {
        std::vector<alt_setting_spec> alt_settings;
    };

    struct configuration_spec {
        uint8_t value = 1;
        uint8_t attributes = 0x80;
        uint8_t max_power = 50;
        std::vector<interface_spec> interfaces;
    };

    // What a bulk transfer handler answers: a library result code and the
    // number of bytes moved (also meaningful with an error: a partial transfer).
    struct bulk_result {
        int result = 0;
        int transferred = 0;
    };

    // Called for every bulk transfer that reaches the device. For an IN
    // endpoint (bit 7 set) it fills up to length bytes of data.
    using bulk_handler = std::function<bulk_result(unsigned char endpoint, unsigned char* data,
                                                   int length, unsigned int timeout)>;

    struct device_spec {
        libusb_device_descriptor descriptor{}; // bNumConfigurations is taken from configurations
        std::vector<configuration_spec> configurations;
        std::map<uint8_t, std::string> strings; // string descriptor index -> text
        std::set<int> kernel_driver_interfaces; // interfaces bound to a kernel driver
        int active_configuration = -1;          // configuration value; -1: the first one's
        uint8_t bus_number = 1;
        uint8_t device_address = 0; // 0: assigned at plug time
        bulk_handler bulk;          // none: every transfer times out
    };

    // A device of the programmers' shape: one configuration (value 1) with
    // interface 0 holding a bulk IN endpoint 0x81 and a bulk OUT endpoint
    // 0x02; manufacturer, product and serial number strings at indices 1, 2
    // and 3 (an empty text leaves its index at 0: no such string).
    static device_spec programmer(uint16_t vendor_id, uint16_t product_id,
                                  const std::string& manufacturer = "Test maker",
                                  const std::string& product = "Test programmer",
                                  const std::string& serial_number = "0001");

    struct call {
        std::string function;        // e.g. "libusb_claim_interface"
        std::vector<long long> args; // devices and handles appear as the device's id
        int result = 0;              // the return value (0 for functions without one)
        std::string text() const;    // "libusb_claim_interface(1, 0) = 0"
    };

    // Back to an empty bus: frees every device, handle and context, clears the
    // log, the injected errors and the capabilities. Config descriptors still
    // held by callers stay theirs.
    static void reset();

    // Plugs a device in and returns its id (1, 2, ... since the last reset).
    static int plug(const device_spec& spec);
    // Unplugs it: handles on it answer LIBUSB_ERROR_NO_DEVICE from now on, and
    // the object is freed once the last reference is dropped.
    static void unplug(int id);

    // The library object of a device (no reference is taken), or null once freed.
    static libusb_device* device(int id);
    static bool is_plugged(int id);
    static bool is_freed(int id);

    // Reference counts: all references, and those held by callers (all but the bus's).
    static int references(int id);
    static int held_references(int id);
    // Sums over every device not yet freed, and the number of such devices.
    static int total_held_references();
    static int live_devices();
    static int open_handles();
    static int open_handles(int id);
    static int outstanding_config_descriptors();
    static int live_contexts();
    static int outstanding_device_lists();
    // Asynchronous transfers allocated and not freed.
    static int outstanding_transfers();

    static void set_bulk_handler(int id, bulk_handler handler);
    static void set_string(int id, uint8_t index, const std::string& text);
    static void set_kernel_driver(int id, int interface_number, bool active);
    static bool kernel_driver_active(int id, int interface_number);
    static void set_active_configuration(int id, int value); // 0: unconfigured
    static int active_configuration(int id);
    static bool interface_claimed(int id, int interface_number);
    // libusb_has_capability answers; by default only LIBUSB_CAP_HAS_CAPABILITY
    // and LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER are present.
    static void set_capability(uint32_t capability, bool present);

    // The nth call of function from now on (1: the next one) fails with code
    // and has no other effect. Calls of functions without a result code are
    // not affected.
    static void fail_call(const std::string& function, int code, int nth = 1);
    // The call that gets this index in the log (see call_count) fails with code.
    static void fail_call_at(std::size_t index, int code);
    // Every call of function fails with code until clear_failures().
    static void fail_every_call(const std::string& function, int code);
    // Drops every injected error not yet used.
    static void clear_failures();

    static std::vector<call> calls();
    // Texts of the logged calls, optionally only those of the named functions.
    static std::vector<std::string> call_texts(const std::set<std::string>& functions = {});
    static std::size_t call_count();
    static void clear_calls();
};
