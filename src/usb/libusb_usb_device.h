#pragma once

#include "usb/usb_device.h"

#include <cstdint>
#include <string>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_config_descriptor;
struct libusb_interface;
struct libusb_interface_descriptor;
struct libusb_endpoint_descriptor;

namespace usb {

// A USB device found by libusb. The selections are kept as positions in the
// description; every library error is thrown as one of the usb exceptions.
class libusb_usb_device : public usb_device {
public:
    // context: the library context the device was found in. With it,
    // submitted transfers go to the library at once, so that several are on
    // the bus together; without it they run synchronously, one by one.
    explicit libusb_usb_device(libusb_device* device, libusb_context* context = nullptr);
    ~libusb_usb_device() override;

    void init() override;
    unsigned int timeout() const override;
    unsigned int configuration() const override;
    unsigned int interface() const override;
    unsigned int input_endpoint() const override;
    unsigned int output_endpoint() const override;
    const device_description& get_device_description() const override;
    std::string get_manufacturer_string() override;
    std::string get_product_string() override;
    std::string get_serial_number() override;
    void set_timeout(unsigned int milliseconds) override;
    void set_configuration(unsigned int id) override;
    void set_interface(unsigned int id) override;
    void set_input_endpoint(unsigned int address) override;
    void set_output_endpoint(unsigned int address) override;
    void open() override;
    void close() override;
    unsigned int read(unsigned char* data, unsigned int size) override;
    unsigned int read(unsigned char* data, unsigned int size, unsigned int timeout) override;
    unsigned int write(const unsigned char* data, unsigned int size) override;
    unsigned int write(const unsigned char* data, unsigned int size, unsigned int timeout) override;
    std::unique_ptr<pending_transfer> submit_read(unsigned char* data, unsigned int size,
                                                  unsigned int timeout) override;
    std::unique_ptr<pending_transfer> submit_write(const unsigned char* data, unsigned int size,
                                                   unsigned int timeout) override;

private:
    class library_transfer;

    // Checks what read() or write() would, then hands the transfer to the library.
    std::unique_ptr<pending_transfer> submit(bool input, unsigned char* data, unsigned int size,
                                             unsigned int timeout);

    struct cached_string {
        std::string text;
        bool read = false;
    };

    static device_description* build_device_description(libusb_device* device,
                                                        unsigned int timeout);
    static device_configuration* build_device_config(const libusb_config_descriptor& config);
    static device_interface* build_device_interface(const libusb_interface& interface);
    static device_alt_setting*
    build_device_alt_setting(const libusb_interface_descriptor& alt_setting);
    static device_endpoint* build_device_endpoint(const libusb_endpoint_descriptor& endpoint);
    static bool libusb_error_occured(int code);
    [[noreturn]] static void throw_libusb_exception(int code, unsigned int timeout);

    void require_initialized() const;
    void require_open() const;
    void require_configuration() const;
    void require_interface() const;
    const device_configuration& selected_configuration() const;
    const device_interface& selected_interface() const;
    // The first alternate setting of the selected interface; null if it has none.
    const device_alt_setting* selected_alt_setting() const;
    // The number of the selected interface, or 0 when none is selected.
    unsigned int selected_interface_number() const;
    // Re-find the interface and endpoint selections by number and address
    // after the selection above them moved, dropping those that are gone.
    void reselect_interface(unsigned int number);
    void reselect_endpoints();
    bool select_endpoint(unsigned int address, bool input);
    std::string read_string(cached_string& cache, int which);
    // Rolls back the steps of an open() that failed part way.
    void undo_open(bool configuration_changed) noexcept;

    bool initialized = false;
    bool is_open = false;
    bool kernel_driver_detached = false;
    bool timeout_set = true;
    bool configuration_set = false;
    bool interface_set = false;
    bool input_endpoint_set = false;
    bool output_endpoint_set = false;
    std::uint32_t timeout_ms = 0;
    std::int32_t configuration_index = 0;
    std::int32_t previous_configuration = 0;
    std::int32_t interface_index = 0;
    std::uint8_t input_endpoint_index = 0;
    std::uint8_t output_endpoint_index = 0;
    std::uint32_t alt_setting_index = 0;
    libusb_device* device;
    libusb_context* context;
    libusb_device_handle* handle = nullptr;
    device_description* description = nullptr;
    cached_string manufacturer;
    cached_string product;
    cached_string serial_number;
    // Whether the configuration active at open() is one of the description's
    // (then previous_configuration is its position), and its raw value.
    bool previous_configuration_known = false;
    int previous_configuration_value = 0;
    // The interface whose kernel driver open() detached.
    int detached_interface = 0;
    // Addresses of the selected endpoints, to find them again in another interface.
    unsigned int input_endpoint_address = 0;
    unsigned int output_endpoint_address = 0;
};

} // namespace usb
