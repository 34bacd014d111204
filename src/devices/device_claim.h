#pragma once

#include <functional>

class device_manager;
class tandro_device;

// A claim on one programmer in the registry, held for the life of the object:
// every user of a programmer, on any thread, holds one while it talks to it,
// so that no two users talk to it at once and no refresh pass deletes it.
//
// A device that the registry no longer knows (it answers std::invalid_argument)
// or that has no programmer object has vanished: nothing is held then.
class device_claim {
public:
    // Tries once; a claim held elsewhere is not waited for.
    device_claim(device_manager* registry, unsigned int id);
    // Tries until the claim is had or the device has vanished, or until
    // `stop` answers true (asked before every try after the first).
    device_claim(device_manager* registry, unsigned int id, const std::function<bool()>& stop);
    device_claim(const device_claim&) = delete;
    device_claim& operator=(const device_claim&) = delete;
    ~device_claim();

    bool held() const { return claimed; }
    bool vanished() const { return gone; }
    unsigned int id() const { return device_id; }
    // The programmer, while the claim is held; null otherwise.
    tandro_device* device() const { return programmer; }

    // Gives the claim back early. Never throws: false when nothing was held,
    // or when the registry no longer knew the device.
    bool release() noexcept;

private:
    bool try_once();

    device_manager* registry;
    unsigned int device_id;
    bool claimed = false;
    bool gone = false;
    tandro_device* programmer = nullptr;
};
