/*
 * Runs one cartridge operation on a worker thread while the window thread turns a local event
 * loop. go resets the per-run state, claims the programmer and builds the cartridge when a device
 * registry is set, and runs run_task on the worker. Frontend carries the operation's questions,
 * notices and file choices over to the window thread through onWindowThread, which blocks the
 * worker until the call has run or the task is abandoned. task_controller progress arrives on the
 * worker and goes to the progress dialog through report. Once the worker ends, go shows any error
 * or setup message and publishes the outcome to OperationReports.
 */
#include "ui/tasks/cartridge_task.h"

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_loader.h"
#include "devices/device_manager.h"
#include "devices/programmer_models.h"
#include "services/program_services.h"
#include "ui/app_state.h"
#include "ui/views/view_resources.h"
#include "ui/widgets/plain_text.h"
#include "ui/window/operation_reports.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLayout>
#include <QMessageBox>
#include <QProgressDialog>
#include <QSettings>
#include <QTime>
#include <QWidget>

#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

namespace {

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

// The window's texts about the programmer, as the main window words them.
QString windowText(const char* text) {
    // The "MainWindow" context lets these strings share the main window's translations.
    return QCoreApplication::translate("MainWindow", text);
}

} // namespace

// The task's side of an operation: its questions and messages in boxes, its
// file in a dialog, its progress in the task's dialog, all on the window's
// thread.
class CartridgeTask::Frontend : public operation_frontend {
public:
    Frontend(CartridgeTask& task, const TaskFileDialog& dialog) : task(task), dialog(dialog) {}

    // The programmer's earlier report goes as soon as this operation starts.
    void started(cartridge_operation, int) override {
        // runOperation measures `seconds` from this moment.
        task.startedAt = std::chrono::steady_clock::now();
        // Posted without waiting; post drops the call if go has already finished.
        task.post([this] {
            if (task.reports)
                task.reports->clear(task.reportDevice());
        });
    }

    bool ask(const operation_question& question) override {
        bool yes = false;
        task.onWindowThread([&] {
            // BUTTONS_OK_CANCEL gives Ok and Cancel, and BUTTONS_YES_NO gives Yes and No. Any
            // other value gives Yes and Cancel.
            const QMessageBox::StandardButton yesButton =
                question.buttons == BUTTONS_OK_CANCEL ? QMessageBox::Ok : QMessageBox::Yes;
            const QMessageBox::StandardButton noButton =
                question.buttons == BUTTONS_YES_NO ? QMessageBox::No : QMessageBox::Cancel;
            QMessageBox box(QMessageBox::Question, fromUtf8(question.title),
                            fromUtf8(question.text), yesButton | noButton, task.parentWidget());
            box.setDefaultButton(question.default_yes ? yesButton : noButton);
            if (!question.informative.empty())
                box.setInformativeText(fromUtf8(question.informative));
            makePlainTextBox(box);
            box.exec();
            // Only a click on the affirmative button answers yes. Closing the box any other way
            // answers no. An abandoned task, whose call never runs, also leaves `yes` false.
            yes = box.standardButton(box.clickedButton()) == yesButton;
        });
        return yes;
    }

    void tell(const operation_notice& notice) override {
        task.onWindowThread([&] {
            // A notice with a title gets an information box on the parent. One without a title
            // gets the parentless plain box.
            if (!notice.title.empty()) {
                QMessageBox box(QMessageBox::Information, fromUtf8(notice.title),
                                fromUtf8(notice.text), QMessageBox::Ok, task.parentWidget());
                makePlainTextBox(box);
                box.exec();
                return;
            }
            // A plain box of text, without a parent.
            QMessageBox box;
            box.setText(fromUtf8(notice.text));
            makePlainTextBox(box);
            box.exec();
        });
    }

    std::string choose_file(const file_choice& choice) override {
        QString name;
        task.onWindowThread([&] {
            // The dialog may be one kept from an earlier operation, so its options, title, filter
            // and modes are all set again here.
            QFileDialog* files = CartridgeTask::fileDialogFor(task.parentWidget());
            // As a fresh dialog has it, with this task's caption, filter and name.
            files->setOptions(QFileDialog::DontUseNativeDialog);
            files->setWindowTitle(dialog.caption);
            files->setNameFilter(dialog.filter);
            files->setAcceptMode(choice.for_writing ? QFileDialog::AcceptSave
                                                    : QFileDialog::AcceptOpen);
            files->setFileMode(choice.for_writing ? QFileDialog::AnyFile
                                                  : QFileDialog::ExistingFile);
            // Each operation's dialog opens where its last file was.
            QSettings settings(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
            // One remembered folder per system and operation, such as "folders/ws-" followed by
            // the operation's number.
            const QString folderKey = folderSetting(choice.operation);
            const QString folder = settings.value(folderKey).toString();
            // A remembered folder is used only while it still exists as a directory.
            if (!folder.isEmpty() && QFileInfo(folder).isDir())
                files->setDirectory(folder);
            // When reading, an empty selection clears whatever name an earlier operation left
            // selected.
            files->selectFile(choice.for_writing ? dialog.proposedName : QString());
            if (files->exec() == QDialog::Accepted) {
                name = files->selectedFiles().value(0);
                // Only an accepted, non-empty choice moves the remembered folder. A cancel leaves
                // `name` empty.
                if (!name.isEmpty())
                    settings.setValue(folderKey, QFileInfo(name).absolutePath());
            }
            // A parentless dialog is made fresh on each call, so it is deleted here. One with a
            // parent is kept as its child for reuse.
            if (!task.parentWidget())
                delete files;
        });
        // An empty string tells the operation that the user chose no file.
        return name.toUtf8().toStdString();
    }

    // The task itself is the operation's progress controller.
    task_controller& progress() override { return task; }

    void set_progress_label(const std::string& label) override { task.setLabel(fromUtf8(label)); }

private:
    // The setting of an operation's last folder, per system: the games of
    // the two are usually kept apart.
    QString folderSetting(cartridge_operation operation) const {
        system_type system = SYSTEM_UNKNOWN;
        // system() may throw. The key then falls back to SYSTEM_UNKNOWN, which maps to "ngp" like
        // any non-WonderSwan system.
        try {
            if (task.cart)
                system = task.cart->system();
        } catch (const std::exception&) {
        }
        return QStringLiteral("folders/%1-%2")
            .arg(system == SYSTEM_WONDERSWAN ? QStringLiteral("ws") : QStringLiteral("ngp"))
            .arg(static_cast<int>(operation));
    }

    CartridgeTask& task;
    const TaskFileDialog& dialog;
};

// The catalogs and dump checks of the application's services, unless a test
// gave others.
class CartridgeTask::Resources : public operation_resources {
public:
    explicit Resources(CartridgeTask& task) : task(task) {}

    game_catalog* games(system_type system) override {
        // A catalog set by setGameCatalog is returned for every system.
        if (task.gameCatalog)
            return task.gameCatalog;
        program_services* services = applicationServices();
        return services ? services->games(system) : nullptr;
    }

    dump_services* dumps() override {
        if (task.dumpServices)
            return task.dumpServices;
        program_services* services = applicationServices();
        return services ? services->dumps() : nullptr;
    }

private:
    static program_services* applicationServices() {
        AppState* app = AppState::instance();
        return app ? app->getServices() : nullptr;
    }

    CartridgeTask& task;
};

// `resources` is owned by the task and deleted in the destructor.
CartridgeTask::CartridgeTask(QWidget* parent, cartridge* cartridge, int slot)
    : QObject(parent), cart(cartridge), slot(slot), resources(new Resources(*this)) {}

CartridgeTask::~CartridgeTask() {
    // The dialog is closed and disconnected before the rest of the task is destroyed.
    closeDialog();
    delete resources;
}

void CartridgeTask::setDevice(device_manager* devices, unsigned int id) {
    registry = devices;
    deviceId = id;
}

int CartridgeTask::reportDevice() const {
    // Without a registry the device id has no meaning, so -1 is reported.
    return registry ? static_cast<int>(deviceId) : -1;
}

void CartridgeTask::setReports(OperationReports* target) {
    reports = target;
}

void CartridgeTask::setGameCatalog(game_catalog* catalog) {
    gameCatalog = catalog;
}

void CartridgeTask::setDumpServices(dump_services* dumps) {
    dumpServices = dumps;
}

void CartridgeTask::go() {
    // All per-run state is reset here, so one task object can run go again.
    running = true;
    finished = false;
    setupFailed = false;
    setupMessage.clear();
    ranOperation = false;
    last = operation_outcome();
    seconds = 0;
    serial.clear();
    cancelRequested = false;
    refreshPending = false;
    {
        std::lock_guard<std::mutex> lock(callMutex);
        // Written under callMutex because onWindowThread reads it from the worker.
        abandoned = false;
    }
    // Read once on the window thread and copied into the operation's request.
    verifyAfterWriting = OperationReports::verifyAfterWriting();
    readTwice = OperationReports::readTwice();

    QEventLoop eventLoop;
    // Lets the worker's queued quit reach this loop. It is cleared after the join, and the queued
    // lambda tests it for null.
    loop = &eventLoop;
    std::exception_ptr error;
    std::thread operation([&] {
        try {
            std::unique_ptr<cartridge_loader> claim;
            std::unique_ptr<cartridge> built;
            // With a registry, the claim and the build happen on the worker. A failure sets
            // setupFailed and skips run_task, and go shows setupMessage afterwards. Without a
            // registry, `cart` is used as it was given.
            if (registry) {
                claim = claimDevice();
                if (claim)
                    built = buildCartridge(*claim);
                setupFailed = !built;
            }
            if (!setupFailed) {
                // The cartridge built here goes before the claim is given back.
                struct Forget {
                    cartridge*& cart;
                    bool built;
                    ~Forget() {
                        if (built)
                            cart = nullptr;
                    }
                } forget{cart, built != nullptr};
                // Forget, destroyed at the end of this block and before `built` and `claim`, nulls
                // `cart` on every exit, including an exception. It does so only when the cartridge
                // was built here, so a cartridge given to the constructor is kept.
                if (built)
                    cart = built.get();
                run_task();
            }
        } catch (...) {
            error = std::current_exception();
        }
        // Queued to the window thread, where `finished` is set and the loop is told to quit.
        QMetaObject::invokeMethod(
            this,
            [this] {
                finished = true;
                if (loop)
                    loop->quit();
            },
            Qt::QueuedConnection);
    });
    // The one event loop of the operation. It ends early only when the
    // application quits: the operation is then cancelled, and its questions
    // are answered "no", so that it ends at its next step.
    eventLoop.exec();
    // Not finished means the loop ended because the application quit. abandon then cancels the
    // operation and releases a worker waiting in onWindowThread, so the join can return.
    if (!finished)
        abandon();
    operation.join();
    loop = nullptr;

    // End closes the dialog and clears the running and cancel flags on every way out of go,
    // including an exception thrown from a box.
    struct End {
        CartridgeTask* core;
        ~End() {
            core->closeDialog();
            core->cancelRequested = false;
            core->running = false;
        }
    } end{this};
    // Only a std::exception is shown. An error of any other type passes out of go once End has
    // run.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            // The error of an operation the user cancelled is not shown.
            if (!cancelled()) {
                QMessageBox box(parentWidget());
                box.setText(QStringLiteral("An error occured during operation.\n\n") +
                            QString::fromUtf8(e.what()));
                makePlainTextBox(box);
                box.exec();
            }
        }
    }
    // Set by claimDevice or buildCartridge on the worker, and shown here on the window thread once
    // the worker has ended.
    if (!setupMessage.isEmpty()) {
        QMessageBox box(parentWidget());
        box.setText(setupMessage);
        makePlainTextBox(box);
        box.exec();
    }
    // ranOperation is set before a failure is thrown, so a failed outcome is published as well. A
    // task that never reached run_operation publishes nothing.
    if (reports && ranOperation)
        reports->publish(reportDevice(), last, QTime::currentTime());
}

void CartridgeTask::abandon() {
    // The cancel is set first, so the worker, once woken and refused by onWindowThread, ends at
    // its next step.
    cancelRequested = true;
    {
        std::lock_guard<std::mutex> lock(callMutex);
        abandoned = true;
    }
    callDone.notify_all();
}

std::unique_ptr<cartridge_loader> CartridgeTask::claimDevice() {
    // A view's worker may hold the programmer for a moment: wait for it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(CLAIM_TIMEOUT_MS);
    // The loader is given a predicate that becomes true once the user cancels or the
    // CLAIM_TIMEOUT_MS deadline has passed.
    auto claim = std::make_unique<cartridge_loader>(registry, deviceId, [&] {
        return cancelRequested || std::chrono::steady_clock::now() >= deadline;
    });
    if (claim->held())
        return claim;
    // A programmer that disappeared and a busy one get different messages. A claim given up
    // because the user cancelled gets none.
    if (claim->vanished())
        setupMessage = windowText("The selected programmer is no longer connected.");
    else if (!cancelRequested)
        setupMessage = windowText("The programmer is busy. Please try again in a moment.");
    return nullptr;
}

std::unique_ptr<cartridge> CartridgeTask::buildCartridge(const cartridge_loader& claim) {
    try {
        // The window works on the programmers it knows by their product id.
        const programmer_model* model = find_programmer_model(registry->get_vendor_id(deviceId),
                                                              registry->get_product_id(deviceId));
        // An unknown programmer model is never loaded and gets the same message as a load that
        // returned nothing.
        std::unique_ptr<cartridge> built = model ? claim.load() : nullptr;
        if (!built) {
            setupMessage = windowText("Please select a Pellix and a game slot.");
            return nullptr;
        }
        // For the log; read once and kept by the registry.
        try {
            // Failing to read the serial does not fail the operation; `serial` stays empty.
            serial = registry->get_serial_number(deviceId);
        } catch (const std::exception&) {
        }
        return built;
    } catch (const std::invalid_argument&) {
        setupMessage = windowText("The selected programmer is no longer connected.");
    } catch (const std::exception& e) {
        setupMessage =
            windowText("Unable to read the cartridge.\n\n") + QString::fromUtf8(e.what());
    }
    return nullptr;
}

void CartridgeTask::runOperation(cartridge_operation operation, const TaskFileDialog& fileDialog) {
    // Thrown on the worker, so go reports it in its error box.
    if (!cart)
        throw std::runtime_error("Cartridge not initialized");
    Frontend frontend(*this, fileDialog);
    operation_request request;
    request.operation = operation;
    request.slot = slot;
    request.verify_after_writing = verifyAfterWriting;
    request.read_twice = readTwice;
    request.resources = resources;
    // Blocks the worker for the whole operation, which reaches the window through `frontend`.
    last = run_operation(*cart, request, frontend);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();
    ranOperation = true;
    // A failed outcome becomes an exception, so go shows last.error. ranOperation is already set
    // at this point.
    if (last.result == OPERATION_FAILED)
        throw std::runtime_error(last.error);
}

bool CartridgeTask::onWindowThread(const std::function<void()>& call) {
    // Shared, because the queued lambda can outlive this call once the task is abandoned.
    auto done = std::make_shared<bool>(false);
    {
        std::lock_guard<std::mutex> lock(callMutex);
        // Once the task is abandoned nothing more is posted, and false tells the caller that the
        // call did not run.
        if (abandoned)
            return false;
    }
    QMetaObject::invokeMethod(
        this,
        [this, done, call] {
            {
                std::lock_guard<std::mutex> lock(callMutex);
                // Checked again on the window thread, so a call queued before abandon() never
                // runs.
                if (abandoned)
                    return;
            }
            call();
            {
                std::lock_guard<std::mutex> lock(callMutex);
                *done = true;
            }
            callDone.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(callMutex);
    // Woken by the call finishing or by abandon. The return value says whether the call actually
    // ran.
    callDone.wait(lock, [&] { return *done || abandoned; });
    return *done;
}

void CartridgeTask::cancel() {
    // Only sets the flag. The operation stops when it next asks is_task_cancelled.
    cancelRequested = true;
}

bool CartridgeTask::is_task_cancelled() const {
    return cancelRequested;
}

QString CartridgeTask::label() const {
    std::lock_guard<std::mutex> lock(labelMutex);
    return progressLabel;
}

void CartridgeTask::setLabel(const QString& text) {
    std::lock_guard<std::mutex> lock(labelMutex);
    progressLabel = text;
}

void CartridgeTask::post(const std::function<void()>& call) {
    QMetaObject::invokeMethod(
        this,
        [this, call] {
            // Calls that arrive after go has finished are dropped.
            if (running)
                call();
        },
        Qt::QueuedConnection);
}

QFileDialog* CartridgeTask::fileDialogFor(QWidget* parent) {
    static const char* const name = "operationFileDialog";
    // With a parent, a dialog kept as its direct child under this name is reused. Otherwise a new
    // one is made, owned by the parent if there is one and by the caller if not.
    if (parent)
        if (auto* kept =
                parent->findChild<QFileDialog*>(QLatin1String(name), Qt::FindDirectChildrenOnly))
            return kept;
    auto* files = new QFileDialog(parent);
    files->setObjectName(QLatin1String(name));
    files->setOption(QFileDialog::DontUseNativeDialog);
    // Styled and laid out now, rather than when it is first shown.
    files->ensurePolished();
    if (files->layout())
        files->layout()->activate();
    return files;
}

QWidget* CartridgeTask::parentWidget() const {
    return qobject_cast<QWidget*>(parent());
}

void CartridgeTask::on_task_start(int expected_work) {
    QString text;
    int expectedWork = 0;
    {
        // controllerMutex guards the task_controller counters and progressNow and lastPost, which
        // the worker writes and refresh reads.
        std::lock_guard<std::mutex> lock(controllerMutex);
        task_controller::on_task_start(expected_work);
        expectedWork = get_task_expected_work();
        // The label is read once, as the operation announces its work.
        text = label();
        progressNow = 0;
        lastPost = TaskProgress::now();
    }
    // The label and the work count are captured here, so the dialog opens with the values of this
    // start.
    report([this, text, expectedWork] { openDialog(text, expectedWork); });
}

void CartridgeTask::on_task_update(task_status status, int work) {
    {
        std::lock_guard<std::mutex> lock(controllerMutex);
        task_controller::on_task_update(status, work);
        progressNow = get_task_work_progress();
        const qint64 now = TaskProgress::now();
        // Throttling: with an interval of 100 ms, an update 40 ms after the last post only records
        // progressNow, and the next refresh shown picks it up.
        if (now - lastPost < TaskProgress::eventInterval())
            return;
        lastPost = now;
        // One refresh at a time is on its way; it shows the latest progress.
        if (refreshPending.exchange(true) && TaskProgress::eventInterval() > 0)
            return;
    }
    report([this] { refresh(false); });
}

void CartridgeTask::on_task_end(task_status status, int work) {
    {
        std::lock_guard<std::mutex> lock(controllerMutex);
        task_controller::on_task_end(status, work);
        progressNow = get_task_work_progress();
        // The final report is sent whatever refresh is pending. Setting the flag keeps later
        // throttled updates from posting another refresh.
        refreshPending = true;
    }
    report([this] { refresh(true); });
}

void CartridgeTask::report(const std::function<void()>& show) {
    // Without an event interval every report is shown before the operation
    // goes on, so that a cancel lands where it was pressed.
    if (TaskProgress::eventInterval() == 0)
        onWindowThread([this, show] {
            // A report that reaches the window after go has finished is not shown.
            if (running)
                show();
        });
    else
        post(show);
}

void CartridgeTask::openDialog(const QString& text, int expectedWork) {
    // A write's read-back gets a dialog of its own.
    closeDialog();
    dialog = progress.open(text, expectedWork, parentWidget());
    // The Cancel button reaches the operation through cancelRequested.
    connect(dialog, &QProgressDialog::canceled, this, [this] { cancelRequested = true; });
}

void CartridgeTask::refresh(bool lastReport) {
    // Cleared first, so the next update may post another refresh.
    refreshPending = false;
    if (!dialog)
        return;
    // Cancelled by its button, or by a call of cancel().
    if (dialog->wasCanceled())
        cancelRequested = true;
    if (lastReport)
        progress.finish(progressNow);
    else
        progress.update(progressNow);
}

void CartridgeTask::closeDialog() {
    if (!dialog)
        return;
    // A dialog that closes says it was cancelled: not to the operation.
    dialog->disconnect(this);
    progress.close();
    dialog->close();
    delete dialog;
    dialog = nullptr;
}
