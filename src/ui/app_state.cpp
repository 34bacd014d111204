/*
 * Holds the run's services, main window and selection for the views, and turns selection changes
 * and the six enable setters into signals. The enable setters store nothing; each one only emits,
 * so the listeners keep that state. Choosing no device emits false on all six.
 */
#include "ui/app_state.h"

#include "services/program_services.h"
#include "ui/window/main_window.h"

AppState* AppState::current = nullptr;

AppState::AppState(int& argc, char** argv, int flags) : QApplication(argc, argv, flags) {
    // Only the first object constructed becomes current, and only that object clears it when
    // destroyed.
    if (!current)
        current = this;
}

AppState::~AppState() {
    if (current == this)
        current = nullptr;
}

AppState* AppState::instance() {
    return current;
}

// The registry and the catalogs come from the services, so each is null until the derived object
// sets services.
device_manager* AppState::getDeviceManager() const {
    return services ? services->registry() : nullptr;
}

program_services* AppState::getServices() const {
    return services;
}

MainWindow* AppState::getMainWindow() const {
    return mainWindow;
}

ws_game_catalog* AppState::getWonderswanGameCatalog() const {
    return services ? services->ws_catalog() : nullptr;
}

ngp_game_catalog* AppState::getNeoGeoGameCatalog() const {
    return services ? services->ngp_catalog() : nullptr;
}

int AppState::getSelectedDevice() const {
    return selectedDevice;
}

int AppState::getSelectedSlot() const {
    return selectedSlot;
}

void AppState::setGameBackupEnabled(bool enabled) {
    emit gameBackupEnabledChanged(enabled);
}

void AppState::setGameFlashEnabled(bool enabled) {
    emit gameFlashEnabledChanged(enabled);
}

void AppState::setGameVerifyEnabled(bool enabled) {
    emit gameVerifyEnabledChanged(enabled);
}

void AppState::setSaveBackupEnabled(bool enabled) {
    emit saveBackupEnabledChanged(enabled);
}

void AppState::setSaveRestoreEnabled(bool enabled) {
    emit saveRestoreEnabledChanged(enabled);
}

void AppState::setSaveVerifyEnabled(bool enabled) {
    emit saveVerifyEnabledChanged(enabled);
}

void AppState::setSelectedDevice(int device_id) {
    const int old = selectedDevice;
    selectedDevice = device_id;
    // The signal fires even when the id is unchanged, carrying both the old and the new id.
    emit selectedDeviceChanged(old, device_id);
    if (selectedDevice == NO_DEVICE)
        disableAllOperations();
}

void AppState::setSelectedSlot(int slot_id) {
    const int old = selectedSlot;
    selectedSlot = slot_id;
    emit selectedSlotChanged(old, slot_id);
    // The check follows the device, not the slot: with no device selected, any slot change turns
    // every operation off again.
    if (selectedDevice == NO_DEVICE)
        disableAllOperations();
}

void AppState::disableAllOperations() {
    setGameBackupEnabled(false);
    setGameFlashEnabled(false);
    setGameVerifyEnabled(false);
    setSaveBackupEnabled(false);
    setSaveRestoreEnabled(false);
    setSaveVerifyEnabled(false);
}

void AppState::watchMainWindow() {
    // mainWindow must already be set, since it is the sender the connection is made from.
    connect(mainWindow, &QObject::destroyed, this, &AppState::mainWindowDestroyed);
}

void AppState::mainWindowDestroyed(QObject* obj) {
    // Only the window still held is forgotten; the end of any other object leaves mainWindow as it
    // is.
    if (obj == mainWindow)
        mainWindow = nullptr;
}
