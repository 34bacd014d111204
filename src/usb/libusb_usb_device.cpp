/*
 * Implements usb_device over libusb for one device. init() reads the descriptors once into a
 * device_description tree, which every later selection searches by id or address. Selections are
 * kept as indices into that tree and may be made before or after open(); on an open device they
 * are applied at once. open() detaches a kernel driver if one is active and records the active
 * configuration so close() can restore it, then sets the chosen configuration and claims the
 * chosen interface. read() and write() are blocking bulk transfers on the chosen endpoints. The
 * submit calls return a pending_transfer whose wait() runs libusb's events. Strings are fetched
 * once and cached.
 */
#include "usb/libusb_usb_device.h"

#include "usb/busy_exception.h"
#include "usb/disconnected_exception.h"
#include "usb/endpoint_address.h"
#include "usb/exception.h"
#include "usb/interrupted_exception.h"
#include "usb/not_found_exception.h"
#include "usb/timeout_exception.h"
#include "usb/unconfigured_exception.h"
#include "usb/uninitialized_exception.h"
#include "usb/unopen_exception.h"

#include <libusb.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

namespace usb {

namespace {

// Named in this class's uninitialized and unopen errors.
const char* const class_name = "libusb_usb_device";

// Lets a unique_ptr free a libusb config descriptor, so it is freed even when building from it
// throws.
struct config_descriptor_deleter {
    void operator()(libusb_config_descriptor* config) const {
        libusb_free_config_descriptor(config);
    }
};

// Chooses which string index of the device descriptor read_string() reads.
enum string_kind { MANUFACTURER, PRODUCT, SERIAL_NUMBER };

} // namespace

// Takes a reference on the libusb device so it stays valid while this object lives; the destructor
// drops it. The context may be null, in which case the submit calls fall back to usb_device's own.
libusb_usb_device::libusb_usb_device(libusb_device* device, libusb_context* context)
    : device(device), context(context) {
    libusb_ref_device(device);
}

libusb_usb_device::~libusb_usb_device() {
    // Closing restores the configuration and the kernel driver. Its errors are swallowed because a
    // destructor must not throw.
    if (is_open) {
        try {
            close();
        } catch (const std::exception&) {
        }
    }
    // Frees the descriptor tree built by init().
    delete description;
    libusb_unref_device(device);
}

// ---- Description ----

usb_device::device_description* libusb_usb_device::build_device_description(libusb_device* device,
                                                                            unsigned int timeout) {
    // Copies the device descriptor and each configuration into a tree the caller owns. timeout
    // only labels a timeout error. A unique_ptr holds the tree and is released only after every
    // configuration was read, so a read that fails part way throws without returning it.
    libusb_device_descriptor descriptor{};
    int code = libusb_get_device_descriptor(device, &descriptor);
    if (libusb_error_occured(code))
        throw_libusb_exception(code, timeout);
    std::unique_ptr<device_description> result(
        new device_description(descriptor.bNumConfigurations));
    result->device_class = descriptor.bDeviceClass;
    result->vendor_id = descriptor.idVendor;
    result->product_id = descriptor.idProduct;
    for (unsigned int i = 0; i < result->num_configurations; ++i) {
        libusb_config_descriptor* raw = nullptr;
        // libusb allocates each configuration descriptor. The index fits in uint8_t because
        // bNumConfigurations is itself one byte.
        code = libusb_get_config_descriptor(device, static_cast<uint8_t>(i), &raw);
        if (libusb_error_occured(code))
            throw_libusb_exception(code, timeout);
        std::unique_ptr<libusb_config_descriptor, config_descriptor_deleter> config(raw);
        result->configurations[i] = build_device_config(*config);
    }
    return result.release();
}

usb_device::device_configuration*
libusb_usb_device::build_device_config(const libusb_config_descriptor& config) {
    // config.interface holds bNumInterfaces entries, each with its own alternate settings.
    std::unique_ptr<device_configuration> result(new device_configuration(config.bNumInterfaces));
    result->id = config.bConfigurationValue;
    for (unsigned int i = 0; i < result->num_interfaces; ++i)
        result->interfaces[i] = build_device_interface(config.interface[i]);
    return result.release();
}

usb_device::device_interface*
libusb_usb_device::build_device_interface(const libusb_interface& interface) {
    // A negative alternate-setting count is treated as none.
    unsigned int count = interface.num_altsetting > 0 ? interface.num_altsetting : 0;
    std::unique_ptr<device_interface> result(new device_interface(count));
    for (unsigned int i = 0; i < count; ++i)
        result->alt_settings[i] = build_device_alt_setting(interface.altsetting[i]);
    // The interface's id is its first alternate setting's bInterfaceNumber, which is the number
    // that claim and release use. With no alternate settings the id is 0.
    result->id = count > 0 ? result->alt_settings[0]->interface_id : 0;
    return result.release();
}

usb_device::device_alt_setting*
libusb_usb_device::build_device_alt_setting(const libusb_interface_descriptor& alt_setting) {
    std::unique_ptr<device_alt_setting> result(new device_alt_setting(alt_setting.bNumEndpoints));
    result->interface_id = alt_setting.bInterfaceNumber;
    result->id = alt_setting.bAlternateSetting;
    for (unsigned int i = 0; i < result->num_endpoints; ++i)
        result->endpoints[i] = build_device_endpoint(alt_setting.endpoint[i]);
    return result.release();
}

usb_device::device_endpoint*
libusb_usb_device::build_device_endpoint(const libusb_endpoint_descriptor& endpoint) {
    auto* result = new device_endpoint;
    result->address = endpoint.bEndpointAddress;
    // The transfer type sits in the low two bits of bmAttributes and is cast as it is to
    // endpoint_type.
    result->type = static_cast<endpoint_type>(endpoint.bmAttributes & 0x03);
    // Bit 7 of the address marks an IN endpoint: 0x81 is IN, 0x02 is OUT.
    result->direction = (endpoint.bEndpointAddress & 0x80) ? DIRECTION_IN : DIRECTION_OUT;
    return result;
}

// Reads the descriptors once, and every call that needs them checks initialized first. initialized
// is set only after the tree was built, so a failed init() can be tried again.
void libusb_usb_device::init() {
    if (initialized)
        return;
    description = build_device_description(device, timeout_ms);
    initialized = true;
}

// ---- Errors and preconditions ----

bool libusb_usb_device::libusb_error_occured(int code) {
    // Any nonzero code counts as an error, so this suits only calls that return 0 on success.
    // open() handles the 1 that libusb_kernel_driver_active returns before it asks this.
    return code != 0;
}

// Maps four libusb codes to their own exception types. Every other code becomes a general
// usb::exception naming it; LIBUSB_ERROR_PIPE, for example, gives the detail "libusb error code -9
// (LIBUSB_ERROR_PIPE)". timeout is used only by timeout_exception.
void libusb_usb_device::throw_libusb_exception(int code, unsigned int timeout) {
    switch (code) {
    case LIBUSB_ERROR_TIMEOUT:
        throw timeout_exception(timeout);
    case LIBUSB_ERROR_BUSY:
        throw busy_exception();
    case LIBUSB_ERROR_NO_DEVICE:
        throw disconnected_exception();
    case LIBUSB_ERROR_INTERRUPTED:
        throw interrupted_exception();
    default: {
        const char* name = libusb_error_name(code);
        throw exception("libusb error code " + std::to_string(code) + " (" + (name ? name : "") +
                        ")");
    }
    }
}

// Callers run these checks in the order initialized, configuration, interface, so the error names
// the earliest missing step.
void libusb_usb_device::require_initialized() const {
    if (!initialized)
        throw uninitialized_exception(class_name);
}

void libusb_usb_device::require_open() const {
    if (!is_open)
        throw unopen_exception(class_name);
}

void libusb_usb_device::require_configuration() const {
    if (!configuration_set)
        throw unconfigured_exception("USB configuration");
}

void libusb_usb_device::require_interface() const {
    if (!interface_set)
        throw unconfigured_exception("USB interface");
}

// Checks nothing: the caller must already know that init() ran and a configuration is selected.
const usb_device::device_configuration& libusb_usb_device::selected_configuration() const {
    return *description->configurations[configuration_index];
}

const usb_device::device_interface& libusb_usb_device::selected_interface() const {
    return *selected_configuration().interfaces[interface_index];
}

// Returns null when the interface has no alternate setting at alt_setting_index, as happens for an
// interface with none.
const usb_device::device_alt_setting* libusb_usb_device::selected_alt_setting() const {
    const device_interface& interface = selected_interface();
    if (alt_setting_index >= interface.num_alt_settings)
        return nullptr;
    return interface.alt_settings[alt_setting_index];
}

// This is the interface number open() uses for the kernel driver; it is 0 when no interface is
// chosen.
unsigned int libusb_usb_device::selected_interface_number() const {
    return interface_set ? selected_interface().id : 0;
}

// ---- Getters ----

unsigned int libusb_usb_device::timeout() const {
    require_initialized();
    return timeout_ms;
}

unsigned int libusb_usb_device::configuration() const {
    require_initialized();
    require_configuration();
    return selected_configuration().id;
}

unsigned int libusb_usb_device::interface() const {
    require_initialized();
    require_configuration();
    require_interface();
    return selected_interface().id;
}

unsigned int libusb_usb_device::input_endpoint() const {
    require_initialized();
    require_configuration();
    require_interface();
    if (!input_endpoint_set)
        throw unconfigured_exception("USB input endpoint");
    // Only select_endpoint() ever sets input_endpoint_set, and only after it found the endpoint in
    // the current alternate setting, so the index is valid here.
    return selected_alt_setting()->endpoints[input_endpoint_index]->address;
}

unsigned int libusb_usb_device::output_endpoint() const {
    require_initialized();
    require_configuration();
    require_interface();
    if (!output_endpoint_set)
        throw unconfigured_exception("USB output endpoint");
    return selected_alt_setting()->endpoints[output_endpoint_index]->address;
}

const usb_device::device_description& libusb_usb_device::get_device_description() const {
    require_initialized();
    return *description;
}

// ---- Selections ----

void libusb_usb_device::set_timeout(unsigned int milliseconds) {
    // Only stored. Untimed read() and write() and the error labels use it later.
    require_initialized();
    timeout_ms = milliseconds;
    timeout_set = true;
}

void libusb_usb_device::set_configuration(unsigned int id) {
    require_initialized();
    std::int32_t position = -1;
    // Configurations are looked up by bConfigurationValue, not by position; position stays -1 when
    // none matches.
    for (unsigned int i = 0; i < description->num_configurations; ++i) {
        if (description->configurations[i]->id == id) {
            position = static_cast<std::int32_t>(i);
            break;
        }
    }
    if (position < 0)
        throw not_found_exception("configuration{id: " + std::to_string(id) + "}");
    // Choosing the current configuration again does nothing and keeps the chosen interface.
    if (configuration_set && configuration_index == position)
        return;
    configuration_index = position;
    configuration_set = true;
    // Interface indices belong to one configuration, so a new configuration drops the interface
    // choice. The next set_interface() checks the endpoint choices again.
    interface_set = false;
    // On a closed device the choice is only recorded, and open() applies it later.
    if (is_open) {
        int code = libusb_set_configuration(handle, static_cast<int>(id));
        if (libusb_error_occured(code))
            throw_libusb_exception(code, timeout_ms);
    }
}

void libusb_usb_device::set_interface(unsigned int id) {
    require_initialized();
    require_configuration();
    const device_configuration& config = selected_configuration();
    std::int32_t position = -1;
    for (unsigned int i = 0; i < config.num_interfaces; ++i) {
        if (config.interfaces[i]->id == id) {
            position = static_cast<std::int32_t>(i);
            break;
        }
    }
    if (position < 0)
        throw not_found_exception("interface{id: " + std::to_string(id) + "}");

    // Only one interface is claimed at a time, so the one claimed before is released first.
    if (is_open && interface_set) {
        int code = libusb_release_interface(handle, static_cast<int>(selected_interface().id));
        if (libusb_error_occured(code))
            throw_libusb_exception(code, timeout_ms);
    }
    interface_index = position;
    interface_set = true;

    // Endpoints chosen for another interface stay chosen only where this one has them too.
    reselect_endpoints();
    // Each endpoint still unset takes the first bulk endpoint of its direction. Example: with
    // nothing chosen and endpoints 0x81 bulk IN, 0x83 interrupt IN and 0x02 bulk OUT, input
    // becomes 0x81 and output 0x02. 0x83 is skipped because it is not bulk.
    if (!input_endpoint_set || !output_endpoint_set) {
        if (const device_alt_setting* alt = selected_alt_setting()) {
            for (unsigned int i = 0; i < alt->num_endpoints; ++i) {
                if (input_endpoint_set && output_endpoint_set)
                    break;
                const device_endpoint& endpoint = *alt->endpoints[i];
                if (endpoint.type != ENDPOINT_BULK)
                    continue;
                if (endpoint.direction == DIRECTION_OUT && !output_endpoint_set)
                    select_endpoint(endpoint.address, false);
                else if (endpoint.direction == DIRECTION_IN && !input_endpoint_set)
                    select_endpoint(endpoint.address, true);
            }
        }
    }

    // Only an open device gets the new interface claimed here; otherwise open() claims it.
    if (is_open) {
        int code = libusb_claim_interface(handle, static_cast<int>(id));
        if (libusb_error_occured(code))
            throw_libusb_exception(code, timeout_ms);
    }
}

// Finds the endpoint by address in the current alternate setting and records its index and
// address. It returns false when there is no alternate setting or no such endpoint, and then the
// earlier choice stays as it was.
bool libusb_usb_device::select_endpoint(unsigned int address, bool input) {
    const device_alt_setting* alt = selected_alt_setting();
    if (!alt)
        return false;
    for (unsigned int i = 0; i < alt->num_endpoints; ++i) {
        if (alt->endpoints[i]->address != address)
            continue;
        if (input) {
            input_endpoint_index = static_cast<std::uint8_t>(i);
            // The address is kept beside the index so that reselect_endpoints() can look it up
            // again in another interface.
            input_endpoint_address = address;
            input_endpoint_set = true;
        } else {
            output_endpoint_index = static_cast<std::uint8_t>(i);
            output_endpoint_address = address;
            output_endpoint_set = true;
        }
        return true;
    }
    return false;
}

// After the interface changed, looks each chosen endpoint up again by address and clears the
// choice when it is gone.
void libusb_usb_device::reselect_endpoints() {
    if (input_endpoint_set && !select_endpoint(input_endpoint_address, true))
        input_endpoint_set = false;
    if (output_endpoint_set && !select_endpoint(output_endpoint_address, false))
        output_endpoint_set = false;
}

// open() calls this when it adopts another configuration. It finds the interface with the same
// number there; when there is none, it drops the interface and both endpoints.
void libusb_usb_device::reselect_interface(unsigned int number) {
    const device_configuration& config = selected_configuration();
    for (unsigned int i = 0; i < config.num_interfaces; ++i) {
        if (config.interfaces[i]->id == number) {
            interface_index = static_cast<std::int32_t>(i);
            reselect_endpoints();
            return;
        }
    }
    interface_set = false;
    input_endpoint_set = false;
    output_endpoint_set = false;
}

void libusb_usb_device::set_input_endpoint(unsigned int address) {
    require_initialized();
    require_configuration();
    require_interface();
    // The address is checked for range and direction before the search, so a malformed address
    // gives invalid_argument rather than a not-found error.
    check_endpoint_address(address, true);
    if (!select_endpoint(address, true))
        throw not_found_exception("endpoint{address: " + std::to_string(address) + "}");
}

void libusb_usb_device::set_output_endpoint(unsigned int address) {
    require_initialized();
    require_configuration();
    require_interface();
    check_endpoint_address(address, false);
    if (!select_endpoint(address, false))
        throw not_found_exception("endpoint{address: " + std::to_string(address) + "}");
}

// ---- Open and close ----

void libusb_usb_device::open() {
    // Opening twice does nothing. If any step below throws, undo_open() undoes the open.
    require_initialized();
    if (is_open)
        return;
    int code = libusb_open(device, &handle);
    if (libusb_error_occured(code)) {
        // Keeps handle null after a failed open.
        handle = nullptr;
        throw_libusb_exception(code, timeout_ms);
    }

    // Tells undo_open() whether the device's configuration was changed and must be put back.
    bool configuration_changed = false;
    try {
        kernel_driver_detached = false;
        // Detaching is tried only where libusb supports it. libusb_kernel_driver_active() returns
        // 1 for an attached driver and 0 for none.
        if (libusb_has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER)) {
            int number = static_cast<int>(selected_interface_number());
            code = libusb_kernel_driver_active(handle, number);
            if (code == 1) {
                code = libusb_detach_kernel_driver(handle, number);
                if (libusb_error_occured(code))
                    throw_libusb_exception(code, timeout_ms);
                kernel_driver_detached = true;
                // Remembered so that close() and undo_open() reattach the driver to the same
                // interface.
                detached_interface = number;
            } else if (libusb_error_occured(code)) {
                throw_libusb_exception(code, timeout_ms);
            }
        }

        int active = 0;
        // The active configuration is read so that close() can restore it.
        code = libusb_get_configuration(handle, &active);
        if (libusb_error_occured(code))
            throw_libusb_exception(code, timeout_ms);
        // previous_configuration_value keeps the raw bConfigurationValue. previous_configuration
        // becomes its index when the description has it, and previous_configuration_known says
        // which of the two applies.
        previous_configuration_value = active;
        previous_configuration_known = false;
        previous_configuration = active;
        for (unsigned int i = 0; i < description->num_configurations; ++i) {
            if (static_cast<int>(description->configurations[i]->id) == active) {
                previous_configuration = static_cast<std::int32_t>(i);
                previous_configuration_known = true;
                break;
            }
        }

        if (configuration_set) {
            // An explicit choice is set only when it differs from the active one, so a device
            // already in it is not reconfigured. Example: if the choice is index 0 with id 1 and
            // id 1 is active, nothing is set.
            if (!previous_configuration_known || configuration_index != previous_configuration) {
                configuration_changed = true;
                code =
                    libusb_set_configuration(handle, static_cast<int>(selected_configuration().id));
                if (libusb_error_occured(code))
                    throw_libusb_exception(code, timeout_ms);
            }
        } else if (description->num_configurations > 0) {
            // Adopt the active configuration. One that is none of the device's
            // (an unconfigured device reports 0) cannot be adopted: the last
            // selected configuration, at first the first one, is set instead.
            unsigned int number = selected_interface_number();
            std::int32_t adopted =
                previous_configuration_known ? previous_configuration : configuration_index;
            bool moved = adopted != configuration_index;
            // configuration_index changes only after number was read, because
            // selected_interface_number() looks through the current configuration.
            configuration_index = adopted;
            configuration_set = true;
            // Example: index 0 is selected while the device is in the configuration at index 1.
            // adopted is 1 and moved is true, so the interface with the same number is looked up
            // in the configuration at index 1.
            if (moved && interface_set)
                reselect_interface(number);
            if (!previous_configuration_known) {
                configuration_changed = true;
                code =
                    libusb_set_configuration(handle, static_cast<int>(selected_configuration().id));
                if (libusb_error_occured(code))
                    throw_libusb_exception(code, timeout_ms);
            }
        }

        if (interface_set) {
            // interface() passes here because the configuration and the interface are both set; it
            // does not look at is_open.
            code = libusb_claim_interface(handle, static_cast<int>(interface()));
            if (libusb_error_occured(code))
                throw_libusb_exception(code, timeout_ms);
        }
    } catch (...) {
        // The open is undone and the error passed on, so is_open stays false.
        undo_open(configuration_changed);
        throw;
    }
    // Set only once every step has succeeded.
    is_open = true;
}

void libusb_usb_device::undo_open(bool configuration_changed) noexcept {
    // Best effort: the device may be gone, and the first error is what the caller sees.
    if (configuration_changed) {
        // Puts back the configuration read at open. A device that was unconfigured (value 0) gets
        // -1, which libusb takes as unconfigured.
        if (previous_configuration_known)
            libusb_set_configuration(
                handle, static_cast<int>(description->configurations[previous_configuration]->id));
        else if (previous_configuration_value == 0)
            libusb_set_configuration(handle, -1);
    }
    // The driver is reattached while the handle is still open.
    if (kernel_driver_detached)
        libusb_attach_kernel_driver(handle, detached_interface);
    kernel_driver_detached = false;
    libusb_close(handle);
    handle = nullptr;
}

void libusb_usb_device::close() {
    if (!is_open)
        return;
    // Cleared first, so the device counts as closed even when a step fails and close() throws; a
    // second close() then does nothing.
    is_open = false;
    // Every step is tried even after one failed, so that the kernel driver is
    // given back and the handle closed; the first failure is thrown at the end.
    int first_error = 0;
    auto step = [&first_error](int code) {
        if (libusb_error_occured(code) && first_error == 0)
            first_error = code;
    };
    // The claimed interface is released before the configuration is changed back.
    if (interface_set)
        step(libusb_release_interface(handle, static_cast<int>(selected_interface().id)));
    if (previous_configuration_known)
        step(libusb_set_configuration(
            handle, static_cast<int>(description->configurations[previous_configuration]->id)));
    else if (previous_configuration_value == 0)
        step(libusb_set_configuration(handle, -1)); // it was unconfigured
    // The next open() then adopts whatever configuration is active, with configuration_index as
    // its fallback. Until then configuration() throws.
    configuration_set = false;
    if (kernel_driver_detached) {
        step(libusb_attach_kernel_driver(handle, detached_interface));
        kernel_driver_detached = false;
    }
    libusb_close(handle);
    handle = nullptr;
    if (first_error != 0)
        throw_libusb_exception(first_error, timeout_ms);
}

// ---- Transfers ----

unsigned int libusb_usb_device::read(unsigned char* data, unsigned int size) {
    // Uses the stored time-out; timeout() also checks that init() ran.
    return read(data, size, timeout());
}

unsigned int libusb_usb_device::read(unsigned char* data, unsigned int size, unsigned int timeout) {
    require_initialized();
    require_open();
    require_configuration();
    require_interface();
    if (!input_endpoint_set)
        throw unconfigured_exception("USB input endpoint");
    // The result is the count of bytes received, which may be below size. A time-out error carries
    // the time-out passed in, not the stored one.
    int transferred = 0;
    int code = libusb_bulk_transfer(handle, static_cast<unsigned char>(input_endpoint()), data,
                                    static_cast<int>(size), &transferred, timeout);
    if (libusb_error_occured(code))
        throw_libusb_exception(code, timeout);
    return static_cast<unsigned int>(transferred);
}

unsigned int libusb_usb_device::write(const unsigned char* data, unsigned int size) {
    return write(data, size, timeout());
}

unsigned int libusb_usb_device::write(const unsigned char* data, unsigned int size,
                                      unsigned int timeout) {
    require_initialized();
    require_open();
    require_configuration();
    require_interface();
    if (!output_endpoint_set)
        throw unconfigured_exception("USB output endpoint");
    // libusb_bulk_transfer() takes a mutable buffer, so the caller's const data is copied into
    // one.
    std::vector<unsigned char> buffer(data, data + size);
    int transferred = 0;
    int code = libusb_bulk_transfer(handle, static_cast<unsigned char>(output_endpoint()),
                                    buffer.data(), static_cast<int>(size), &transferred, timeout);
    if (libusb_error_occured(code))
        throw_libusb_exception(code, timeout);
    return static_cast<unsigned int>(transferred);
}

// ---- Strings ----

std::string libusb_usb_device::get_manufacturer_string() {
    return read_string(manufacturer, MANUFACTURER);
}

std::string libusb_usb_device::get_product_string() {
    return read_string(product, PRODUCT);
}

std::string libusb_usb_device::get_serial_number() {
    return read_string(serial_number, SERIAL_NUMBER);
}

// Each string is fetched once and served from the cache afterwards. A closed device is opened for
// the read and closed again, which also runs open()'s configuration and driver steps.
std::string libusb_usb_device::read_string(cached_string& cache, int which) {
    require_initialized();
    if (cache.read)
        return cache.text;
    bool was_open = is_open;
    if (!was_open)
        open();
    std::string text;
    try {
        libusb_device_descriptor descriptor{};
        int code = libusb_get_device_descriptor(device, &descriptor);
        if (libusb_error_occured(code))
            throw_libusb_exception(code, timeout_ms);
        // The device descriptor is read again to get the index of the string that which asks for.
        std::uint8_t index = which == MANUFACTURER ? descriptor.iManufacturer
                             : which == PRODUCT    ? descriptor.iProduct
                                                   : descriptor.iSerialNumber;
        unsigned char buffer[512] = {};
        // A failed read leaves the buffer empty: the string is then empty.
        libusb_get_string_descriptor_ascii(handle, index, buffer, sizeof buffer);
        // The text ends at the first zero byte, or at the end of the buffer if it holds none.
        const unsigned char* end = std::find(buffer, buffer + sizeof buffer, 0);
        text.assign(static_cast<const unsigned char*>(buffer), end);
    } catch (...) {
        // Closes only what this call opened. A close error is dropped so that the first error
        // reaches the caller.
        if (!was_open) {
            try {
                close();
            } catch (const std::exception&) {
            }
        }
        throw;
    }
    if (!was_open)
        close();
    // Cached only after success, so a failed read is tried again next time.
    cache.text = text;
    cache.read = true;
    return text;
}

} // namespace usb

namespace usb {

// One bulk transfer in the library's hands. The library calls back on
// whichever thread handles its events; the thread that waits handles them
// itself until this transfer is done (alongside any other thread doing so).
class libusb_usb_device::library_transfer : public pending_transfer {
public:
    // Allocates a transfer with no isochronous packets; an allocation failure is reported as
    // LIBUSB_ERROR_NO_MEM.
    library_transfer(libusb_context* context, unsigned int timeout)
        : context(context), transfer(libusb_alloc_transfer(0)), timeout(timeout) {
        if (!transfer)
            throw_libusb_exception(LIBUSB_ERROR_NO_MEM, timeout);
    }

    ~library_transfer() override {
        // A transfer still in flight is cancelled, and the events run until the library reports
        // that it ended.
        if (submitted && !completed) {
            libusb_cancel_transfer(transfer);
            run_events();
        }
        // A transfer the library still holds must not be freed.
        if (!submitted || completed)
            libusb_free_transfer(transfer);
    }

    // done() gets the address of completed as user data and sets it to 1, which
    // libusb_handle_events_completed() watches. submit() keeps the object behind a unique_ptr, so
    // that address stays fixed. data must stay valid until the transfer ends.
    void submit(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                unsigned int size) {
        libusb_fill_bulk_transfer(transfer, handle, endpoint, data, static_cast<int>(size),
                                  &library_transfer::done, &completed, timeout);
        const int code = libusb_submit_transfer(transfer);
        if (libusb_error_occured(code))
            throw_libusb_exception(code, timeout);
        // Set only after the library accepted the transfer, so the destructor frees a transfer
        // whose submit failed at once.
        submitted = true;
    }

    // Can be called once; a second call throws.
    unsigned int wait() override {
        if (waited)
            throw exception("transfer already waited for");
        waited = true;
        const int events = run_events();
        // If the transfer is not completed after run_events(), the event handling failed, and its
        // code is thrown.
        if (!completed)
            throw_libusb_exception(events, timeout);
        // As the library's synchronous calls report a transfer's end.
        switch (transfer->status) {
        case LIBUSB_TRANSFER_COMPLETED:
            // The bytes actually moved, which may be fewer than requested.
            return static_cast<unsigned int>(transfer->actual_length);
        case LIBUSB_TRANSFER_TIMED_OUT:
            throw_libusb_exception(LIBUSB_ERROR_TIMEOUT, timeout);
        case LIBUSB_TRANSFER_STALL:
            throw_libusb_exception(LIBUSB_ERROR_PIPE, timeout);
        case LIBUSB_TRANSFER_NO_DEVICE:
            throw_libusb_exception(LIBUSB_ERROR_NO_DEVICE, timeout);
        case LIBUSB_TRANSFER_OVERFLOW:
            throw_libusb_exception(LIBUSB_ERROR_OVERFLOW, timeout);
        default:
            // Every other status, such as an error or a cancellation, becomes an I/O error.
            throw_libusb_exception(LIBUSB_ERROR_IO, timeout);
        }
    }

    // Waits for the transfer to end and ignores its result, and never throws. After this the
    // destructor finds the transfer ended and frees it.
    void discard() noexcept override {
        waited = true;
        run_events();
    }

private:
    // Runs inside libusb_handle_events_completed() on the thread handling events, and only marks
    // the transfer done.
    static void LIBUSB_CALL done(libusb_transfer* finished) {
        *static_cast<int*>(finished->user_data) = 1;
    }

    // Handles the library's events until the transfer has ended; returns 0,
    // or the error that kept it from ending.
    int run_events() noexcept {
        int failures = 0;
        while (submitted && !completed) {
            const int code = libusb_handle_events_completed(context, &completed);
            // A normal return or an interrupted wait just loops again while the transfer is still
            // open.
            if (code == 0 || code == LIBUSB_ERROR_INTERRUPTED)
                continue;
            // The event handling itself failed: call the transfer off and
            // try to see it end; give up after a few failures.
            if (++failures > 3)
                return code;
            libusb_cancel_transfer(transfer);
        }
        // Also returned when the transfer was never submitted.
        return 0;
    }

    libusb_context* context;
    libusb_transfer* transfer;
    unsigned int timeout;
    // An int because libusb_handle_events_completed() takes an int pointer; it becomes nonzero
    // once done() ran.
    int completed = 0;
    bool submitted = false;
    bool waited = false;
};

// submit_read() and submit_write() share this. It makes the same checks as read() and write(),
// then submits one library_transfer on the chosen endpoint and returns it for the caller to wait
// on or discard.
std::unique_ptr<pending_transfer> libusb_usb_device::submit(bool input, unsigned char* data,
                                                            unsigned int size,
                                                            unsigned int timeout) {
    require_initialized();
    require_open();
    require_configuration();
    require_interface();
    if (input && !input_endpoint_set)
        throw unconfigured_exception("USB input endpoint");
    if (!input && !output_endpoint_set)
        throw unconfigured_exception("USB output endpoint");
    auto transfer = std::make_unique<library_transfer>(context, timeout);
    transfer->submit(handle,
                     static_cast<unsigned char>(input ? input_endpoint() : output_endpoint()), data,
                     size);
    return transfer;
}

std::unique_ptr<pending_transfer>
libusb_usb_device::submit_read(unsigned char* data, unsigned int size, unsigned int timeout) {
    // Without a context, usb_device's own submit_read() is used.
    if (!context)
        return usb_device::submit_read(data, size, timeout);
    return submit(true, data, size, timeout);
}

std::unique_ptr<pending_transfer> libusb_usb_device::submit_write(const unsigned char* data,
                                                                  unsigned int size,
                                                                  unsigned int timeout) {
    if (!context)
        return usb_device::submit_write(data, size, timeout);
    // The library's transfer takes a mutable buffer; an OUT transfer only reads it.
    return submit(false, const_cast<unsigned char*>(data), size, timeout);
}

} // namespace usb
