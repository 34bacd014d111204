// A USB capture from anywhere (a user's bug report, a Wireshark file),
// read whole and played back as the programmers it names.
//
// Input: the file, as it would be on disk (pcapng or pcap, plain or gzip).
//
// Besides the sanitizers it checks that every way a file can be wrong ends
// in a std::runtime_error with a message, and that what a replayed device
// describes is a description: endpoints whose direction is their address's.
#include "capture/replay_device_manager.h"
#include "capture/replay_usb_device.h"
#include "capture/usb_capture.h"
#include "fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

void check_description(const usb::usb_device::device_description& d) {
    for (unsigned int c = 0; c < d.num_configurations; ++c)
        for (unsigned int i = 0; i < d.configurations[c]->num_interfaces; ++i) {
            const auto& interface = *d.configurations[c]->interfaces[i];
            for (unsigned int a = 0; a < interface.num_alt_settings; ++a)
                for (unsigned int e = 0; e < interface.alt_settings[a]->num_endpoints; ++e) {
                    const auto& endpoint = *interface.alt_settings[a]->endpoints[e];
                    fuzz_check((endpoint.direction == usb::usb_device::DIRECTION_IN) ==
                                   ((endpoint.address & 0x80) != 0),
                               "endpoint direction differs from its address");
                }
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("capture", 0);
    if (fd < 0)
        return 0;
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    try {
        const auto capture = usb::usb_capture::load(path);
        for (std::size_t i = 0; i < capture->devices.size() && i < 8; ++i) {
            auto position = std::make_shared<usb::replay_position>(capture, i);
            usb::replay_usb_device device(position);
            try {
                device.init();
                check_description(device.get_device_description());
                device.get_manufacturer_string();
                device.get_serial_number();
            } catch (const std::runtime_error&) {
            }
            position->unfinished();
        }
        replay_device_manager registry(path);
        for (unsigned int id : registry.get_connected_devices())
            registry.get_product_string(id);
        registry.unfinished();
    } catch (const std::runtime_error& e) {
        fuzz_check(*e.what() != '\0', "an error without a message");
    }
    close(fd);
    return 0;
}
