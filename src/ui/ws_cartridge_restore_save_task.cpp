#include "ui/ws_cartridge_restore_save_task.h"

#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"
#include "verify/write_verification.h"

#include <fstream>

WsCartridgeRestoreSaveTask::WsCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge,
                                                       int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeRestoreSaveTask::~WsCartridgeRestoreSaveTask() = default;

void WsCartridgeRestoreSaveTask::run_task() {
    const QString filter = tr("WonderSwan File (*.wsf);;All Files (*)");
    const QString caption = tr("Open File");
    const QString name = TaskSupport::openFileName(parentWidget(), caption, filter);
    if (name.isEmpty())
        return;
    std::ifstream* file = TaskSupport::openInput(name);
    if (!file) {
        TaskSupport::message(QStringLiteral("Unable to open file"));
        return;
    }

    set_progress_label(QStringLiteral("Restoring save data to cartridge"));
    // Read back and compared afterwards unless the user turned it off.
    const bool verify = DumpChecks::instance()->verifyAfterWriting();
    bool verifying = false;
    try {
        restore_save_data_verified(*cart, *file, slot, this, verify, [&](write_phase phase) {
            // Read once, by the progress dialog that the read-back opens.
            verifying = phase == WRITE_PHASE_VERIFYING;
            if (verifying)
                set_progress_label(QLatin1String(DumpChecks::VERIFYING_LABEL));
        });
    } catch (...) {
        TaskSupport::closeInput(file);
        if (is_task_cancelled() && !verifying)
            TaskSupport::message(TaskSupport::OPERATION_ABORTED);
        throw;
    }
    // A read-back the user stopped leaves the written cartridge as it is.
    if (is_task_cancelled() && !verifying)
        TaskSupport::message(TaskSupport::OPERATION_ABORTED);
    else
        DumpChecks::instance()->written(verify && !is_task_cancelled());
    TaskSupport::closeInput(file);
}
