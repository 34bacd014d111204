/*
 * Watches for a cartridge being inserted or removed. start makes a repeating timer call run on
 * every INTERVAL tick. Each tick tries once to claim the programmer, probes it, releases it and
 * compares the answer with cartridgePresent. A signal goes out only when presence changes; because
 * cartridgePresent starts false, a first probe that finds a cartridge emits cartridgeInserted. A
 * failed claim or probe skips the tick and changes nothing.
 */
#include "ui/td_cartridge_polling_worker.h"

#include "app/pellix_app.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"

#include <exception>

TdCartridgePollingWorker::TdCartridgePollingWorker(unsigned int device_id, QObject* parent)
    : QObject(parent), deviceId(device_id), cartridgePresent(false), pollTimer(new QTimer(this)) {}

void TdCartridgePollingWorker::start() {
    pollTimer->setInterval(INTERVAL);
    pollTimer->setSingleShot(false);
    // UniqueConnection keeps a repeated start from connecting run twice, which would probe twice
    // per tick.
    connect(pollTimer, &QTimer::timeout, this, &TdCartridgePollingWorker::run,
            Qt::UniqueConnection);
    pollTimer->start();
}

void TdCartridgePollingWorker::stop() {
    pollTimer->stop();
}

void TdCartridgePollingWorker::run() {
    PellixApp* app = PellixApp::getInstance();
    device_manager* registry = app ? app->getDeviceManager() : nullptr;
    if (!registry)
        return;
    bool present = false;
    try {
        // One try per tick: an operation holding the programmer suspends
        // polling without being waited for.
        if (!registry->try_claim_device(deviceId))
            return;
    } catch (const std::exception&) {
        return; // the programmer has left the registry
    }
    try {
        tandro_device* programmer = registry->get_tandro_device(deviceId);
        if (!programmer) {
            registry->release_device(deviceId);
            return;
        }
        present = programmer->test_for_cartridge();
    } catch (const std::exception&) {
        // A failed probe tells nothing new.
        try {
            registry->release_device(deviceId);
        } catch (const std::exception&) {
        }
        return;
    }
    try {
        registry->release_device(deviceId);
    } catch (const std::exception&) {
    }

    // Equal answers emit nothing, so listeners hear only edges. For example, false, true, true,
    // false gives one insert and then one remove.
    if (present == cartridgePresent)
        return;
    cartridgePresent = present;
    if (present)
        emit cartridgeInserted();
    else
        emit cartridgeRemoved();
}
