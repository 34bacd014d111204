#pragma once

#include "cartridges/operation_rules.h"
#include "operations/run_operation.h"
#include "tasks/task_controller.h"
#include "ui/widgets/task_progress.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class OperationReports;
class QEventLoop;
class QFileDialog;
class QProgressDialog;
class QWidget;
class cartridge;
class cartridge_loader;
class device_manager;
class dump_services;
class game_catalog;

// The file dialog of a task: its caption, filter and proposed file name.
struct TaskFileDialog {
    QString caption;
    QString filter;
    // Empty: none.
    QString proposedName;
};

// What the operation tasks of both systems share: each is the progress sink
// of one cartridge operation. The operation runs on a thread of its own, the
// operation's thread, while the window's thread keeps the window painting and
// shows the task's progress dialog, questions, messages and file dialogs; the
// operation waits for the user's answers. The progress reaches the dialog by
// queued calls, at most once per event interval of TaskProgress, and Cancel
// stops the operation at its next step.
class CartridgeTask : public QObject, public task_controller {
    Q_OBJECT
public:
    // How long the operation waits for a programmer that another user holds
    // before it gives up.
    static constexpr int CLAIM_TIMEOUT_MS = 10000;

    // The parent is the parent of every dialog the task opens.
    CartridgeTask(QWidget* parent, cartridge* cartridge, int slot);
    ~CartridgeTask() override;

    // Runs run_task() on the operation's thread and returns when it has
    // ended, with the window's events running meanwhile; then closes the
    // progress dialog. An exception of run_task() is shown in the error box,
    // unless the operation was cancelled.
    virtual void go();
    // From the operation's thread: the reports reach the progress dialog.
    void on_task_start(int expected_work) override;
    void on_task_update(task_status status, int work) override;
    void on_task_end(task_status status, int work) override;
    // Cancel was pressed in the progress dialog (false again after go()).
    bool is_task_cancelled() const override;
    virtual void run_task() = 0;

    // The cartridge is built from the device on the operation's thread, in
    // place of one given, and deleted again at its end; the operation holds
    // the device's claim throughout. A set-up that fails is told in a message
    // box, and run_task() does not run.
    void setDevice(device_manager* registry, unsigned int device_id);
    // The last go() could not build the cartridge (so no operation ran).
    bool setUpFailed() const { return setupFailed; }
    // Where the report of each operation is published, under the task's
    // device (-1 without one); may be null.
    void setReports(OperationReports* reports);
    // The catalog that names the games and the dump checks: the
    // application's, unless set here.
    void setGameCatalog(game_catalog* catalog);
    void setDumpServices(dump_services* dumps);
    // How the last operation ended.
    const operation_outcome& outcome() const { return last; }
    // Whether the last go() ran an operation (rather than failing to set up).
    bool ranAnOperation() const { return ranOperation; }
    // How long the last operation took, from its start to its outcome, in
    // seconds: with its questions and dialogs (the transfer's own time is
    // the outcome's).
    double operationSeconds() const { return seconds; }
    // The serial number of the task's programmer, as read while the
    // operation held it (empty when unknown).
    const std::string& programmerSerial() const { return serial; }
    // Stops the running operation at its next step, as Cancel in the
    // progress dialog does; on the window's thread.
    void cancel();

    // The file dialog of the tasks on a parent: Qt's own (not the desktop's:
    // it behaves the same everywhere and tests can drive it), made once and
    // kept by the parent, since making one takes longer than a frame. Without
    // a parent the caller owns a new one.
    static QFileDialog* fileDialogFor(QWidget* parent);

protected:
    // The task's operation on its cartridge and slot through the shared
    // routine, with the file chosen in the given dialog; on the operation's
    // thread. A failure is thrown on, for go()'s error box.
    void runOperation(cartridge_operation operation, const TaskFileDialog& dialog);
    QString label() const;
    void setLabel(const QString& label);
    QWidget* parentWidget() const;

    cartridge* cart;
    int slot;

private:
    class Frontend;
    class Resources;
    friend class Frontend;

    // Runs `call` on the window's thread and waits for it. False, with `call`
    // not run, when the window stopped waiting for the operation (the
    // application is quitting).
    bool onWindowThread(const std::function<void()>& call);

    // The set-up on the operation's thread: each leaves the reason in
    // setupMessage when it cannot (none when cancelled).
    std::unique_ptr<cartridge_loader> claimDevice();
    std::unique_ptr<cartridge> buildCartridge(const cartridge_loader& claim);
    // Posts to the window's thread, where it runs while go() runs.
    void post(const std::function<void()>& call);
    // A progress report for the dialog, posted or (without an event
    // interval) waited for.
    void report(const std::function<void()>& show);
    void openDialog(const QString& text, int expectedWork);
    void refresh(bool last);
    void closeDialog();
    void abandon();
    bool cancelled() const { return cancelRequested; }
    int reportDevice() const;

    std::mutex controllerMutex;
    device_manager* registry = nullptr;
    unsigned int deviceId = 0;
    OperationReports* reports = nullptr;
    game_catalog* gameCatalog = nullptr;
    dump_services* dumpServices = nullptr;
    Resources* resources;

    // The window's thread only.
    bool running = false;
    QEventLoop* loop = nullptr;
    bool finished = false;
    QProgressDialog* dialog = nullptr;
    TaskProgress progress;

    // Written by the operation's thread, read by the window's after go()'s end.
    bool setupFailed = false;
    QString setupMessage;
    operation_outcome last;
    bool ranOperation = false;
    double seconds = 0;
    std::string serial;
    std::chrono::steady_clock::time_point startedAt;
    bool verifyAfterWriting = true;
    bool readTwice = false;

    // Shared by both threads.
    std::atomic<bool> cancelRequested{false};
    std::atomic<int> progressNow{0};
    std::atomic<bool> refreshPending{false};
    mutable std::mutex labelMutex;
    QString progressLabel;
    std::mutex callMutex;
    std::condition_variable callDone;
    bool abandoned = false; // under callMutex

    // The operation's thread only: when the progress was last posted.
    qint64 lastPost = 0;
};
