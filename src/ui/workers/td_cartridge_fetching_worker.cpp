/*
 * Builds a programmer's cartridge object on a worker thread and hands it out once through
 * finished(), with a failure text instead of a name on error, and with nothing when cancelled.
 * cancel() and isCancelled() share the cancelled flag under the mutex, and run() checks it between
 * the claim, the load and the name read. Before emitting, run() records the outgoing pointer in
 * delivered so that takeUndeliveredCartridge() can reclaim it if the queued signal never reaches
 * its receiver.
 */
#include "ui/workers/td_cartridge_fetching_worker.h"

#include "base/system_type.h"
#include "cartridges/cartridge.h"
#include "cartridges/cartridge_loader.h"
#include "ui/views/view_resources.h"

#include <QMetaType>

#include <mutex>

#include <exception>
#include <memory>
#include <stdexcept>

TdCartridgeFetchingWorker::TdCartridgeFetchingWorker(unsigned int device_id, QObject* parent)
    : QObject(parent), deviceId(device_id), cancelled(false), delivered(nullptr) {
    // finished() crosses threads: both of its argument types must be known by name.
    qRegisterMetaType<cartridge*>("cartridge*");
    qRegisterMetaType<std::string>("std::string");
}

bool TdCartridgeFetchingWorker::isCancelled() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
}

cartridge* TdCartridgeFetchingWorker::takeUndeliveredCartridge() {
    std::lock_guard<std::mutex> lock(mutex);
    cartridge* result = delivered;
    delivered = nullptr;
    return result;
}

void TdCartridgeFetchingWorker::cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    cancelled = true;
}

void TdCartridgeFetchingWorker::run() {
    std::unique_ptr<cartridge> built;
    std::string name;
    std::string failure;
    try {
        // Wait for the claim, but not past a cancellation: whoever cancels may
        // be waiting for this thread to end while holding the claim.
        cartridge_loader claim(applicationRegistry(), deviceId, [this] { return isCancelled(); });
        // A device that has left the registry becomes a failure rather than an empty result that
        // would read as a cancel.
        if (claim.vanished())
            throw std::runtime_error("Unknown connected device ID " + std::to_string(deviceId));
        if (claim.held() && !isCancelled()) {
            built = claim.load();
            if (!built)
                throw std::runtime_error("No cartridge found");
            if (!isCancelled())
                name = built->fetch_game_name(0);
        }
    } catch (const std::exception& e) {
        failure = e.what();
        // An exception whose what() is empty still reports "Unknown error", so a failure never
        // looks like a cancel.
        if (failure.empty())
            failure = "Unknown error";
        built.reset();
        name.clear();
    } catch (...) {
        failure = "Unknown error";
        built.reset();
        name.clear();
    }
    // A cancel that arrives after the load overrides both a result and a failure: no cartridge and
    // empty text.
    if (isCancelled()) {
        built.reset();
        name.clear();
        failure.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        delivered = built.get();
    }
    emit finished(built.release(), failure.empty() ? name : failure);
}
