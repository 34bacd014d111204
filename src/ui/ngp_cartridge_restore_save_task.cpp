#include "ui/ngp_cartridge_restore_save_task.h"

#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"
#include "verify/write_verification.h"

NgpCartridgeRestoreSaveTask::NgpCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge,
                                                         int slot)
    : NgpCartridgeTask(parent, cartridge, slot), file(nullptr) {}

NgpCartridgeRestoreSaveTask::~NgpCartridgeRestoreSaveTask() {
    TaskSupport::closeInput(file);
}

void NgpCartridgeRestoreSaveTask::run_task() {
    const QString name = TaskSupport::openFileName(parentWidget(), tr("Open File"),
                                                   tr("Neo Geo Pocket (*.ngf);;All files (*)"));
    if (name.isEmpty())
        return;
    file = TaskSupport::openInput(name);
    if (!file) {
        TaskSupport::message(QStringLiteral("Unable to open file"));
        return;
    }

    setProgressLabel(slot == -1 ? QStringLiteral("Restoring save data to entire cartridge")
                                : QStringLiteral("Restoring save data to slot ") +
                                      TaskSupport::slotNumber(slot));
    // Read back and compared afterwards unless the user turned it off.
    const bool verify = DumpChecks::instance()->verifyAfterWriting();
    bool verifying = false;
    try {
        restore_save_data_verified(*cart, *file, slot, this, verify, [&](write_phase phase) {
            // Read once, by the progress dialog that the read-back opens.
            verifying = phase == WRITE_PHASE_VERIFYING;
            if (verifying)
                setProgressLabel(QLatin1String(DumpChecks::VERIFYING_LABEL));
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
