/*
 * Drives one cartridge operation and shows its progress in a dialog. go() runs run_task() through
 * TaskSupport::runReportingErrors, with is_task_cancelled() as the cancel check, and afterwards
 * closes and frees any dialog. The start callback opens the dialog through TaskProgress, sized by
 * the expected work. The update and end callbacks pass the work progress on. Each callback and the
 * cancel check hold the mutex, since they touch progressDialog and the controller's counters.
 */
#include "ui/ws_cartridge_task.h"

#include "ui/task_support.h"

#include <QProgressDialog>
#include <QWidget>

// The dialog stays null until on_task_start() opens one.
WsCartridgeTask::WsCartridgeTask(QWidget* parent, cartridge* cartridge, int slot)
    : QObject(parent), cart(cartridge), slot(slot), mutex(new std::mutex), progressDialog(nullptr) {
}

WsCartridgeTask::~WsCartridgeTask() {
    delete progressDialog;
    delete mutex;
}

void WsCartridgeTask::go() {
    TaskSupport::runReportingErrors(
        parentWidget(), [this] { run_task(); }, [this] { return is_task_cancelled(); });
    if (progressDialog) {
        progress.close();
        progressDialog->close();
        delete progressDialog;
        progressDialog = nullptr;
    }
}

void WsCartridgeTask::on_task_start(int expected_work) {
    std::lock_guard<std::mutex> lock(*mutex);
    task_controller::on_task_start(expected_work);
    // A repeated start replaces the earlier dialog instead of keeping two.
    delete progressDialog;
    progressDialog = progress.open(progressLabel, get_task_expected_work(), parentWidget());
}

void WsCartridgeTask::on_task_update(task_status status, int work) {
    std::lock_guard<std::mutex> lock(*mutex);
    task_controller::on_task_update(status, work);
    progress.update(get_task_work_progress());
}

void WsCartridgeTask::on_task_end(task_status status, int work) {
    std::lock_guard<std::mutex> lock(*mutex);
    task_controller::on_task_end(status, work);
    progress.finish(get_task_work_progress());
}

bool WsCartridgeTask::is_task_cancelled() const {
    std::lock_guard<std::mutex> lock(*mutex);
    // With no dialog yet, the task counts as not cancelled.
    return progressDialog && progressDialog->wasCanceled();
}

QString WsCartridgeTask::get_progress_label() const {
    return progressLabel;
}

void WsCartridgeTask::set_progress_label(QString label) {
    progressLabel = label;
}

QWidget* WsCartridgeTask::parentWidget() const {
    return qobject_cast<QWidget*>(parent());
}
