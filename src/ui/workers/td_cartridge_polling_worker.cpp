#include "ui/workers/td_cartridge_polling_worker.h"

#include "devices/device_claim.h"
#include "devices/tandro_device.h"
#include "ui/views/view_resources.h"

#include <exception>

TdCartridgePollingWorker::TdCartridgePollingWorker(unsigned int device_id, QObject* parent)
    : QObject(parent), deviceId(device_id), cartridgePresent(false), pollTimer(new QTimer(this)) {}

void TdCartridgePollingWorker::start() {
    pollTimer->setInterval(INTERVAL);
    pollTimer->setSingleShot(false);
    connect(pollTimer, &QTimer::timeout, this, &TdCartridgePollingWorker::run,
            Qt::UniqueConnection);
    pollTimer->start();
}

void TdCartridgePollingWorker::stop() {
    pollTimer->stop();
}

void TdCartridgePollingWorker::run() {
    bool present = false;
    {
        // One try per tick: an operation holding the programmer suspends
        // polling without being waited for; a programmer gone from the
        // registry is not probed.
        device_claim claim(applicationRegistry(), deviceId);
        if (!claim.held())
            return;
        try {
            present = claim.device()->test_for_cartridge();
        } catch (const std::exception&) {
            return; // a failed probe tells nothing new
        }
    }

    if (present == cartridgePresent)
        return;
    cartridgePresent = present;
    if (present)
        emit cartridgeInserted();
    else
        emit cartridgeRemoved();
}
