#pragma once

#include <QApplication>

class MainWindow;
class device_manager;
class ngp_game_catalog;
class program_services;
class ws_game_catalog;

// The application object as the window and its views see it: the services of
// the run, the main window, the current selection and the six flags that tell
// which operations are enabled. The program's own application object
// (PellixApp) derives from it and builds what it holds.
class AppState : public QApplication {
    Q_OBJECT
public:
    static const int NO_DEVICE = -1;
    static const int NO_SLOT = -1;

    // argc must stay valid for the life of the object, hence the reference.
    AppState(int& argc, char** argv, int flags);
    ~AppState() override;

    // The application object of the run; null without one.
    static AppState* instance();

    device_manager* getDeviceManager() const;
    // The services of the run (registry, catalogs, dump checks); null until
    // start-up has made them and after a failed start-up.
    program_services* getServices() const;
    MainWindow* getMainWindow() const;
    ws_game_catalog* getWonderswanGameCatalog() const;
    ngp_game_catalog* getNeoGeoGameCatalog() const;
    int getSelectedDevice() const;
    int getSelectedSlot() const;

signals:
    void gameBackupEnabledChanged(bool enabled);
    void gameFlashEnabledChanged(bool enabled);
    void gameVerifyEnabledChanged(bool enabled);
    void saveBackupEnabledChanged(bool enabled);
    void saveRestoreEnabledChanged(bool enabled);
    void saveVerifyEnabledChanged(bool enabled);
    void selectedDeviceChanged(int old_device_id, int new_device_id);
    void selectedSlotChanged(int old_slot_id, int new_slot_id);

public slots:
    void setGameBackupEnabled(bool enabled);
    void setGameFlashEnabled(bool enabled);
    void setGameVerifyEnabled(bool enabled);
    void setSaveBackupEnabled(bool enabled);
    void setSaveRestoreEnabled(bool enabled);
    void setSaveVerifyEnabled(bool enabled);
    void setSelectedDevice(int device_id);
    void setSelectedSlot(int slot_id);

protected:
    // Follows the main window's end, so that mainWindow never dangles.
    void watchMainWindow();

    // Made and deleted by the derived application object.
    MainWindow* mainWindow = nullptr;
    // The registry and the catalogs are the services'.
    program_services* services = nullptr;

private slots:
    void mainWindowDestroyed(QObject* obj);

private:
    void disableAllOperations();

    static AppState* current;

    int selectedDevice = NO_DEVICE;
    int selectedSlot = NO_SLOT;
};
