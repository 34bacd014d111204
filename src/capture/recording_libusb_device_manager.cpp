/*
 * Extends the plain libusb registry so that each device it makes is wrapped in a
 * recording_usb_device. The wrapper records into whatever capture the shared switch holds. It is
 * given the device's bus number, address and device descriptor, so its events carry them.
 */
#include "capture/recording_libusb_device_manager.h"

#include "capture/capture_switch.h"
#include "capture/capture_writer.h"
#include "capture/recording_usb_device.h"

#include <cstdint>
#include <vector>

namespace {

void put16(std::vector<std::uint8_t>& out, unsigned int value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The 18 bytes of the device's own descriptor; empty when the library cannot give them.
std::vector<std::uint8_t> device_descriptor_of(libusb_device* device) {
    // Rebuilds the 18-byte descriptor field by field in USB order, with 16-bit fields low byte
    // first.
    libusb_device_descriptor d{};
    if (libusb_get_device_descriptor(device, &d) != 0)
        return {};
    std::vector<std::uint8_t> out{d.bLength, d.bDescriptorType};
    put16(out, d.bcdUSB);
    out.insert(out.end(),
               {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
    put16(out, d.idVendor);
    put16(out, d.idProduct);
    put16(out, d.bcdDevice);
    out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
    return out;
}

} // namespace

recording_libusb_device_manager::recording_libusb_device_manager(
    std::shared_ptr<usb::capture_writer> capture)
    : recording_libusb_device_manager(std::make_shared<usb::capture_switch>(std::move(capture))) {}

recording_libusb_device_manager::recording_libusb_device_manager(
    std::shared_ptr<usb::capture_switch> source)
    : libusb_device_manager(without_refresh_thread()), source(std::move(source)) {
    // The base is built without its refresh thread, which is started only here, once `source` is
    // set for make_usb_device().
    start_auto_refresh();
}

// Waiting here ensures the refresh thread has finished before `source` and the rest of this object
// are destroyed.
recording_libusb_device_manager::~recording_libusb_device_manager() {
    // No pass may reach this object while it goes.
    stop_auto_refresh_and_wait();
}

usb::usb_device* recording_libusb_device_manager::make_usb_device(libusb_device* device) {
    // The unique_ptr deletes the plain device if building the wrapper throws. The pointer is
    // released only once the wrapper that was handed it exists.
    std::unique_ptr<usb::usb_device> plain(libusb_device_manager::make_usb_device(device));
    auto* recorded = new usb::recording_usb_device(
        plain.get(), source, libusb_get_bus_number(device), libusb_get_device_address(device),
        device_descriptor_of(device));
    plain.release();
    return recorded;
}
