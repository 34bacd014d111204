#pragma once

#include <QApplication>
#include <QString>

#include <functional>
#include <string>

class MainWindow;
class device_manager;
class ngp_game_catalog;
class program_services;
class ws_game_catalog;

// The program's application object: owns the long-lived services, knows the
// main window, holds the current selection and relays the six flags that tell
// which operations are enabled.
class PellixApp : public QApplication {
    Q_OBJECT
public:
    static const int NO_DEVICE = -1;
    static const int NO_SLOT = -1;

    // argc must stay valid for the life of the object, hence the reference.
    // A failure while building the services does not leave the constructor:
    // what was built is torn down again and startupFailed() tells the caller.
    PellixApp(int& argc, char** argv, int flags);
    ~PellixApp() override;

    static PellixApp* getInstance();

    device_manager* getDeviceManager() const;
    // The services of the run (registry, catalogs, dump checks); null until
    // start-up has made them and after a failed start-up.
    program_services* getServices() const;
    MainWindow* getMainWindow() const;
    ws_game_catalog* getWonderswanGameCatalog() const;
    ngp_game_catalog* getNeoGeoGameCatalog() const;
    int getSelectedDevice() const;
    int getSelectedSlot() const;

    bool startupFailed() const;
    // The reason start-up failed (the exception's text), empty when it did not.
    QString startupError() const;

    // Runs the event loop and returns its value. When start-up failed, it shows
    // the reason in a message box instead and returns 1.
    int run();

    // Test seam: a step that start-up runs after the services and before the
    // main window. Tests make it throw to walk the failure path. Pass an empty
    // function to remove it.
    static void setExtraStartupStep(std::function<void()> step);

    // Whether start-up makes the registry of emulated programmers in place of
    // the USB one (the program's --simulate option). Set before construction.
    static void setSimulatedDevices(bool simulated);
    static bool simulatedDevices();
    // The program's --capture FILE (record every USB transfer from the
    // start) and --replay FILE (the programmers of a capture in place of the
    // USB ones). Set before construction; empty: none.
    static void setCaptureFile(const std::string& path);
    static void setReplayFile(const std::string& path);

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

private slots:
    void mainWindowDestroyed(QObject* obj);

private:
    void startUp();
    void shutDown();
    void disableAllOperations();

    static PellixApp* instance;

    MainWindow* mainWindow;
    // The registry and the catalogs are the services'.
    program_services* services;
    int selectedDevice;
    int selectedSlot;

    bool failed;
    QString failure;
};
