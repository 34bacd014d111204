#include "devices/device_claim.h"

#include "devices/device_manager.h"

#include <chrono>
#include <exception>
#include <stdexcept>
#include <thread>

namespace {

// Other users hold a programmer for one probe or one load at a time.
const std::chrono::milliseconds retry_interval(2);

} // namespace

device_claim::device_claim(device_manager* registry, unsigned int id)
    : registry(registry), device_id(id) {
    try_once();
}

device_claim::device_claim(device_manager* registry, unsigned int id,
                           const std::function<bool()>& stop)
    : registry(registry), device_id(id) {
    while (!try_once() && !gone && !stop())
        std::this_thread::sleep_for(retry_interval);
}

device_claim::~device_claim() {
    release();
}

bool device_claim::try_once() {
    if (!registry) {
        gone = true;
        return false;
    }
    try {
        if (!registry->try_claim_device(device_id))
            return false;
    } catch (const std::invalid_argument&) {
        gone = true;
        return false;
    }
    claimed = true;
    try {
        programmer = registry->get_tandro_device(device_id);
    } catch (const std::invalid_argument&) {
        // Claimed devices stay registered: this one went in between.
    } catch (...) {
        // The object is not made: nothing may stay claimed behind it.
        release();
        throw;
    }
    if (!programmer) {
        release();
        gone = true;
    }
    return claimed;
}

bool device_claim::release() noexcept {
    if (!claimed)
        return false;
    claimed = false;
    programmer = nullptr;
    try {
        registry->release_device(device_id);
        return true;
    } catch (const std::exception&) {
        // A claimed device stays registered; one the registry no longer
        // knows holds nothing to give back.
        return false;
    }
}
