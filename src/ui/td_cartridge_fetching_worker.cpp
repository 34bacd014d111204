/*
 * Loads a programmer's cartridge off the GUI thread. run waits for a claim on the programmer,
 * retrying every CLAIM_RETRY_MS until cancelled, then builds the cartridge, calls
 * fetch_game_name(0), releases the claim and emits finished exactly once. The cancelled flag and
 * the delivered pointer are shared with the owning thread under one mutex. cancel may arrive at
 * any time and is checked between steps, and takeUndeliveredCartridge lets the owner recover a
 * cartridge whose finished call never arrived.
 */
#include "ui/td_cartridge_fetching_worker.h"

#include "app/pellix_app.h"
#include "cartridges/cartridge.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"

#include <QMetaType>
#include <QThread>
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

// Hands the recorded cartridge over once; a second call returns null, so the owner cannot delete
// it twice.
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
    PellixApp* app = PellixApp::getInstance();
    device_manager* registry = app ? app->getDeviceManager() : nullptr;

    bool claimed = false;
    try {
        if (!registry)
            throw std::runtime_error("No device registry");
        // Wait for the claim, but not past a cancellation: whoever cancels may
        // be waiting for this thread to end while holding the claim.
        while (!isCancelled()) {
            if (registry->try_claim_device(deviceId)) {
                claimed = true;
                break;
            }
            QThread::msleep(CLAIM_RETRY_MS);
        }
        // Cancellation is checked again before each slow step, so after a cancel only the step
        // already in progress still runs.
        if (claimed && !isCancelled()) {
            tandro_device* programmer = registry->get_tandro_device(deviceId);
            if (!programmer)
                throw std::runtime_error("Programmer not available");
            if (!isCancelled()) {
                built.reset(programmer->build_cartridge());
                if (!built)
                    throw std::runtime_error("No cartridge found");
                if (!isCancelled())
                    name = built->fetch_game_name(0);
            }
        }
    } catch (const std::invalid_argument& e) {
        // The registry no longer knows the programmer: it has been unplugged.
        failure = e.what();
        built.reset();
        name.clear();
    } catch (const std::exception& e) {
        failure = e.what();
        // A failure text is never left empty, because the receiver reads an empty text with a null
        // cartridge as a cancel.
        if (failure.empty())
            failure = "Unknown error";
        built.reset();
        name.clear();
    } catch (...) {
        failure = "Unknown error";
        built.reset();
        name.clear();
    }
    // The claim is released whether the load succeeded or failed; an error while releasing is
    // swallowed so that finished is still emitted.
    if (claimed) {
        try {
            registry->release_device(deviceId);
        } catch (const std::exception&) {
        }
    }
    // A cancelled run delivers a null cartridge with empty text. Any result or failure is dropped.
    if (isCancelled()) {
        built.reset();
        name.clear();
        failure.clear();
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Recorded before the emit, so the owner can still take the cartridge if the queued
        // delivery dies with its receiver.
        delivered = built.get();
    }
    // Ownership of the cartridge passes with the signal. The text is the failure when there is
    // one, otherwise the game name.
    emit finished(built.release(), failure.empty() ? name : failure);
}
