#pragma once

class tandro_device;

// A claim on one programmer in the application's registry, tried once and
// never waited for, and released when the object goes. The views run on the
// GUI thread, where an operation may hold a programmer's claim while it pumps
// events: waiting there for the same claim would never end, so a view that
// cannot have the claim defers its work instead.
//
// A device id that the registry no longer knows (it answers
// std::invalid_argument) counts as vanished: nothing is claimed.
class DeviceClaim {
public:
    explicit DeviceClaim(unsigned int device_id);
    ~DeviceClaim();
    DeviceClaim(const DeviceClaim&) = delete;
    DeviceClaim& operator=(const DeviceClaim&) = delete;

    bool held() const { return claimed; }
    bool vanished() const { return gone; }
    // The programmer, while the claim is held; null otherwise.
    tandro_device* device() const { return programmer; }
    // Gives the claim back early; nothing happens when it is not held.
    void release();

private:
    unsigned int deviceId;
    bool claimed = false;
    bool gone = false;
    tandro_device* programmer = nullptr;
};
