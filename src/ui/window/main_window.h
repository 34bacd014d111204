#pragma once

#include "base/system_type.h"
#include "devices/device_manager.h"

#include <QMainWindow>
#include <QString>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

class CartridgeTask;
class QAbstractNativeEventFilter;
class OperationReports;
class QAction;
class QLabel;
class QListWidgetItem;
class QTimer;
class Ui_MainWindow;
class cartridge;

// The program's one top-level window: the list of connected programmers on
// the left, the detail view of the selected one on the right, and the six
// operation actions. The list is brought in step with the registry whenever
// the registry tells that what it lists has changed; nothing is polled.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // A new initialised cartridge for the device, owned by the caller, or
    // null when the device is gone, of an unknown product, or busy for too
    // long. An error of the cartridge's init() reaches the caller, with the
    // device released. It waits for the programmer on the calling thread: the
    // window's operations build their cartridges on their own threads.
    cartridge* buildCartridgeForDevice(int device_id);

    // Whether an operation is running (its progress dialog is then modal to
    // the window).
    bool isOperationRunning() const { return runningTask != nullptr; }

    // Ends the program in order without asking: a running operation is
    // cancelled at its next step (its open dialogs answered "no") and waited
    // for; otherwise the window closes at once.
    void quitWhenIdle();

    // Runs an operation task on a device: the task is the one a close of the
    // window cancels, and its outcome goes to the log. True when the
    // cartridge could be built (and so an operation ran).
    bool runCartridgeTask(CartridgeTask& task, unsigned int device_id);

    // What "About NeoTandro" says: version, licence, where the manual is.
    static QString aboutText();

    // The "Verify after writing" setting and the last operation's report.
    OperationReports* operationReports() const { return reports; }

signals:
    void cartridgeContentChanged(int device_id, int slot);

public slots:
    void setGameBackupEnabled(bool enabled);
    void setGameFlashEnabled(bool enabled);
    void setGameVerifyEnabled(bool enabled);
    void setSaveBackupEnabled(bool enabled);
    void setSaveRestoreEnabled(bool enabled);
    void setSaveVerifyEnabled(bool enabled);
    void triggerActionBackupGame();
    void triggerActionFlashGame();
    void triggerActionVerifyGame();
    void triggerActionBackupSave();
    void triggerActionRestoreSave();
    void triggerActionVerifySave();
    void refreshDeviceList_timeout();

protected:
    // A close while an operation runs asks whether to cancel it and quit.
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void on_deviceListWidget_currentRowChanged(int currentRow);

private:
    // Runs a task on a device's cartridge, built on the operation's thread;
    // true when the cartridge could be built (and so an operation ran).
    using TaskRunner = std::function<bool(MainWindow* window, unsigned int device_id, int slot)>;

    void setUpKeyboard();
    void logOperation(const CartridgeTask& task, unsigned int device_id);
    // A programmer came or went: its name, serial number and device id.
    void logProgrammer(const char* what, unsigned int device_id, const QString& name);
    const QListWidgetItem* rowOf(unsigned int device_id) const;
    // The window's geometry and splitter, kept in the settings at its close.
    void restoreWindowSettings();
    void saveWindowSettings();
    // Grows the window (up to the screen) so that the selected programmer's
    // view fits without scroll bars, the first time the view is complete.
    void fitFirstView();
    void addHelpMenu();
    void showAbout();
    // The trigger pattern shared by the six actions.
    void runOperation(const TaskRunner& ngpTask, const TaskRunner& wsTask);
    void addDevice(unsigned int device_id);
    // False when the registry was busy and nothing could be learnt.
    bool updateUnusableDevicesNotice();
    // The status bar is shown while it has something to tell.
    void updateStatusBarVisibility();
    // The selected programmer's last report in the status bar.
    void showDumpReport();
    void showMessage(const QString& text);

    Ui_MainWindow* ui;
    // Runs the list's refresh again shortly when the registry was busy.
    QTimer* refreshTimer;
    // The registry whose news the window takes, and whether a refresh for
    // its news is already on its way to the window's thread.
    device_manager* listenedRegistry;
    std::atomic<bool> refreshQueued;
    std::vector<unsigned int> deviceIdsByRow;
    // The poll's answer from the registry, kept so that a poll allocates
    // nothing while nothing changes.
    std::vector<unsigned int> polledIds;
    // The last selected row, as the poll last found it by walking the rows;
    // valid until the list's rows or selection change.
    int knownSelectedRow;
    bool selectionKnown;
    std::map<unsigned int, QWidget*> detailWidgets;
    // The system of each listed programmer, as it was when it was listed.
    std::map<unsigned int, system_type> deviceSystems;
    // The serial number of each listed programmer, for the log when it goes.
    std::map<unsigned int, QString> deviceSerials;
    QWidget* promptWidget;
    QWidget* currentDetailWidget;

    // Programmers that are plugged in but cannot be used, as last shown.
    QLabel* unusableDevicesLabel;
    std::vector<unusable_device> shownUnusableDevices;
    QString unusableDevicesText;
    bool operationRunning;
    // The task of the running operation, which a close may cancel; whether
    // the window closes once it has ended; whether the close question is open.
    CartridgeTask* runningTask;
    bool closeWhenDone;
    bool closeAsked;
    // The programmers whose first complete view the window has grown to fit.
    std::set<int> fittedDevices;
    bool fitPending;
    // Takes the window manager's close requests that Qt would drop while an
    // operation runs (on X11 only; null elsewhere).
    std::unique_ptr<QAbstractNativeEventFilter> closeRequests;

    // The reports of the operations, the selected programmer's in the status
    // bar; and the "Options" menu's "Verify after writing".
    OperationReports* reports;
    QLabel* dumpReportLabel;
    QAction* verifyAfterWritingAction;
};
