/*
 * Manages the ownership of the device description tree and supplies the default submitted
 * transfers. Each node owns a heap array of pointers to owned children. Constructors make the
 * array with null slots for the builder to fill, copy constructors copy the whole subtree, and
 * destructors free it level by level. The default submit_read and submit_write return a deferred
 * transfer that does nothing until wait() runs the matching synchronous read() or write() with the
 * timeout given at submission.
 */
#include "usb/usb_device.h"

#include "usb/exception.h"

namespace usb {

namespace {

// Owned arrays of owned children: made empty, filled by the builder, copied deeply.
template <typename T> T** make_children(unsigned int n) {
    // A count of zero gives a null array, which copy_children and delete_children both accept.
    if (n == 0)
        return nullptr;
    T** children = new T*[n];
    // Every slot starts null, so a tree the builder filled only in part can still be deleted.
    for (unsigned int i = 0; i < n; ++i)
        children[i] = nullptr;
    return children;
}

template <typename T> T** copy_children(T* const* source, unsigned int n) {
    T** children = make_children<T>(n);
    // Each child's copy constructor copies its own children in turn, so the whole subtree is
    // duplicated; a null source slot stays null.
    try {
        for (unsigned int i = 0; i < n; ++i)
            children[i] = source[i] ? new T(*source[i]) : nullptr;
    } catch (...) {
        // If any copy throws, the children already copied and the array are freed before the
        // exception goes on, so nothing leaks.
        for (unsigned int i = 0; i < n; ++i)
            delete children[i];
        delete[] children;
        throw;
    }
    return children;
}

template <typename T> void delete_children(T** children, unsigned int n) {
    // A null array (count zero) is a no-op; null child slots are harmless to delete.
    if (!children)
        return;
    for (unsigned int i = 0; i < n; ++i)
        delete children[i];
    delete[] children;
}

} // namespace

usb_device::~usb_device() = default;

pending_transfer::~pending_transfer() = default;

namespace {

// A transfer of a synchronous device: it runs when it is waited for.
class deferred_transfer : public pending_transfer {
public:
    // Only the device reference and the buffer pointer are kept, so both must outlive the
    // transfer; no check or I/O happens here.
    deferred_transfer(usb_device& device, bool input, unsigned char* in, const unsigned char* out,
                      unsigned int size, unsigned int timeout)
        : device(device), input(input), in(in), out(out), size(size), timeout(timeout) {}

    // A second wait() throws rather than running the transfer twice.
    unsigned int wait() override {
        if (done)
            throw exception("transfer already waited for");
        // Marked done before the call, so a wait() whose read or write threw cannot be retried.
        done = true;
        // The overloads that take a timeout are used, so the limit given at submission applies
        // instead of the device's current one; their errors reach the caller of wait().
        return input ? device.read(in, size, timeout) : device.write(out, size, timeout);
    }

    // A discarded transfer never runs, and a later wait() throws.
    void discard() noexcept override { done = true; }

private:
    usb_device& device;
    bool input;
    unsigned char* in;
    const unsigned char* out;
    unsigned int size;
    unsigned int timeout;
    bool done = false;
};

} // namespace

std::unique_ptr<pending_transfer> usb_device::submit_read(unsigned char* data, unsigned int size,
                                                          unsigned int timeout) {
    // Nothing is checked at submission; read()'s preconditions are only checked when the transfer
    // is waited for.
    return std::make_unique<deferred_transfer>(*this, true, data, nullptr, size, timeout);
}

std::unique_ptr<pending_transfer>
usb_device::submit_write(const unsigned char* data, unsigned int size, unsigned int timeout) {
    return std::make_unique<deferred_transfer>(*this, false, nullptr, data, size, timeout);
}

usb_device::device_alt_setting::device_alt_setting(unsigned int n)
    : num_endpoints(n), endpoints(make_children<device_endpoint>(n)) {}

// A deep copy: the endpoints are duplicated, not shared, so the copy and the original each free
// their own.
usb_device::device_alt_setting::device_alt_setting(const device_alt_setting& other)
    : interface_id(other.interface_id), id(other.id), num_endpoints(other.num_endpoints),
      endpoints(copy_children(other.endpoints, other.num_endpoints)) {}

usb_device::device_alt_setting::~device_alt_setting() {
    delete_children(endpoints, num_endpoints);
}

usb_device::device_interface::device_interface(unsigned int n)
    : num_alt_settings(n), alt_settings(make_children<device_alt_setting>(n)) {}

usb_device::device_interface::device_interface(const device_interface& other)
    : id(other.id), num_alt_settings(other.num_alt_settings),
      alt_settings(copy_children(other.alt_settings, other.num_alt_settings)) {}

usb_device::device_interface::~device_interface() {
    delete_children(alt_settings, num_alt_settings);
}

usb_device::device_configuration::device_configuration(unsigned int n)
    : num_interfaces(n), interfaces(make_children<device_interface>(n)) {}

usb_device::device_configuration::device_configuration(const device_configuration& other)
    : id(other.id), num_interfaces(other.num_interfaces),
      interfaces(copy_children(other.interfaces, other.num_interfaces)) {}

usb_device::device_configuration::~device_configuration() {
    delete_children(interfaces, num_interfaces);
}

usb_device::device_description::device_description(unsigned int n)
    : num_configurations(n), configurations(make_children<device_configuration>(n)) {}

usb_device::device_description::device_description(const device_description& other)
    : device_class(other.device_class), vendor_id(other.vendor_id), product_id(other.product_id),
      num_configurations(other.num_configurations),
      configurations(copy_children(other.configurations, other.num_configurations)) {}

usb_device::device_description::~device_description() {
    delete_children(configurations, num_configurations);
}

} // namespace usb
