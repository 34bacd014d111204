/*
 * Claims a programmer in the registry once, at construction, and gives it back on release or on
 * destruction.
 */
#include "ui/device_claim.h"

#include "app/pellix_app.h"
#include "devices/device_manager.h"

#include <stdexcept>

DeviceClaim::DeviceClaim(unsigned int device_id) : deviceId(device_id) {
    PellixApp* app = PellixApp::getInstance();
    device_manager* registry = app ? app->getDeviceManager() : nullptr;
    if (!registry) {
        gone = true;
        return;
    }
    try {
        // A busy device leaves the claim neither held nor vanished, so the caller can defer its
        // work and try again later.
        if (!registry->try_claim_device(deviceId))
            return;
        claimed = true;
        programmer = registry->get_tandro_device(deviceId);
    } catch (const std::invalid_argument&) {
        gone = true;
    }
    // A claimed id with no programmer behind it is given back at once and counts as vanished.
    if (claimed && !programmer) {
        release();
        gone = true;
    }
}

DeviceClaim::~DeviceClaim() {
    release();
}

void DeviceClaim::release() {
    if (!claimed)
        return;
    // The state is cleared before the registry call, so a second release does nothing.
    claimed = false;
    programmer = nullptr;
    PellixApp* app = PellixApp::getInstance();
    device_manager* registry = app ? app->getDeviceManager() : nullptr;
    if (!registry)
        return;
    try {
        registry->release_device(deviceId);
    } catch (const std::invalid_argument&) {
        // A claimed device stays registered; nothing to give back otherwise.
    }
}
