/*
 * Base of the Neo Geo Pocket tasks. go runs run_task through runReportingErrors and then tears
 * down any progress dialog that is left. The task_controller callbacks, each under the heap-held
 * mutex, open, update and finish that dialog, and cancellation is read from the dialog's
 * wasCanceled. The catalog and span helpers decide whether a game spanning the slot makes the
 * whole cartridge worth offering.
 */
#include "ui/ngp_cartridge_task.h"

#include "app/pellix_app.h"
#include "cartridges/cartridge.h"
#include "catalogs/game_descriptor.h"
#include "catalogs/ngp_game_catalog.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"
#include "verify/dump_services.h"
#include "verify/learned_catalog.h"

#include <QMessageBox>

#include <QProgressDialog>
#include <QWidget>

#include <memory>

NgpCartridgeTask::NgpCartridgeTask(QWidget* parent, cartridge* cartridge, int slot)
    : QObject(parent), cart(cartridge), slot(slot), mutex(new std::mutex), progressDialog(nullptr),
      gameCatalog(nullptr) {}

NgpCartridgeTask::~NgpCartridgeTask() {
    delete progressDialog;
    delete mutex;
}

void NgpCartridgeTask::go() {
    TaskSupport::runReportingErrors(
        parentWidget(), [this] { run_task(); }, [this] { return is_task_cancelled(); });
    // The dialog is deleted and nulled here, so a later go starts without one and the destructor's
    // delete does nothing.
    if (progressDialog) {
        progress.close();
        progressDialog->close();
        delete progressDialog;
        progressDialog = nullptr;
    }
}

void NgpCartridgeTask::on_task_start(int expected_work) {
    std::lock_guard<std::mutex> lock(*mutex);
    task_controller::on_task_start(expected_work);
    // A second start within one operation, such as a write followed by its read-back, replaces the
    // earlier dialog with a new one.
    delete progressDialog;
    progressDialog = progress.open(progressLabel, get_task_expected_work(), parentWidget());
}

void NgpCartridgeTask::on_task_update(task_status status, int work) {
    std::lock_guard<std::mutex> lock(*mutex);
    task_controller::on_task_update(status, work);
    progress.update(get_task_work_progress());
}

void NgpCartridgeTask::on_task_end(task_status status, int work) {
    std::lock_guard<std::mutex> lock(*mutex);
    task_controller::on_task_end(status, work);
    progress.finish(get_task_work_progress());
}

bool NgpCartridgeTask::is_task_cancelled() const {
    std::lock_guard<std::mutex> lock(*mutex);
    // Before any dialog exists, the task counts as not cancelled.
    return progressDialog && progressDialog->wasCanceled();
}

QString NgpCartridgeTask::getProgressLabel() const {
    return progressLabel;
}

void NgpCartridgeTask::setProgressLabel(QString label) {
    progressLabel = label;
}

void NgpCartridgeTask::setGameCatalog(game_catalog* catalog) {
    gameCatalog = catalog;
}

QWidget* NgpCartridgeTask::parentWidget() const {
    return qobject_cast<QWidget*>(parent());
}

game_catalog* NgpCartridgeTask::catalog() const {
    // A catalog set through setGameCatalog wins. Without one and without an application instance,
    // the result is null, and examineSlotSpan then reports a default slot_spanning.
    if (gameCatalog)
        return gameCatalog;
    PellixApp* app = PellixApp::getInstance();
    return app ? app->getNeoGeoGameCatalog() : nullptr;
}

slot_spanning NgpCartridgeTask::examineSlotSpan() {
    game_catalog* games = catalog();
    if (!games)
        return slot_spanning();
    // Wraps the catalog with the games DumpChecks has learned, so those count when the span is
    // checked.
    learning_game_catalog named(games, &DumpChecks::instance()->services().learned());
    return check_slot_spanning(*cart, named, slot);
}

int NgpCartridgeTask::slotOrWholeCartridge(const char* question) {
    // The question is asked only when a game spills over in either direction. Answering No, or
    // having no spill at all, keeps the selected slot.
    if (examineSlotSpan().either_spills_over() &&
        QMessageBox::question(parentWidget(), QLatin1String(SPANNING_TITLE),
                              QLatin1String(question), QMessageBox::Yes | QMessageBox::No,
                              QMessageBox::Yes) == QMessageBox::Yes)
        return -1;
    return slot;
}
