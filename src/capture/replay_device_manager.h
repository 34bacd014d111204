#pragma once

#include "devices/device_registry.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usb {
struct usb_capture;
class replay_position;
} // namespace usb

// A registry of the programmers in a capture, played back in place of the
// USB bus: each device of the capture (a bus number and device number) is
// set up as the USB registry sets up a programmer, on a replay_usb_device.
// A device the capture cannot describe is listed as unusable, with the
// reason. Nothing comes or goes: the one pass runs in the constructor, and
// later passes find nothing new.
class replay_device_manager : public device_registry<unsigned int> {
public:
    // The bus's name for a device: its place in the capture.
    using connected_device = registered_device<unsigned int>;

    // Throws std::runtime_error naming the file when it cannot be read.
    explicit replay_device_manager(const std::string& capture_path);
    ~replay_device_manager() override;

    void refresh_device_list() override;

    const usb::usb_capture& capture() const { return *file; }
    // Where the replay of a registered device stands; throws
    // std::invalid_argument for an id that is not registered.
    std::shared_ptr<const usb::replay_position> replay_of(unsigned int id);
    // Empty when every registered device was replayed to the end of its
    // transfers without a divergence; otherwise what went wrong, a line for
    // each device.
    std::string unfinished();

private:
    std::shared_ptr<const usb::usb_capture> file;
    // One for each device of the capture, by its place.
    std::vector<std::shared_ptr<usb::replay_position>> positions;

    std::mutex context_mutex;
    std::map<unsigned int, connected_device> connected_devices;
    std::mutex devices_mutex;
};
