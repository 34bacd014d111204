/*
 * Neo Geo Pocket save backup: run_task() hands the backup-save operation and a save dialog to the
 * shared routine.
 */
#include "ui/tasks/ngp_cartridge_backup_save_task.h"

NgpCartridgeBackupSaveTask::NgpCartridgeBackupSaveTask(QWidget* parent, cartridge* cartridge,
                                                       int slot)
    : NgpCartridgeTask(parent, cartridge, slot) {}

NgpCartridgeBackupSaveTask::~NgpCartridgeBackupSaveTask() = default;

void NgpCartridgeBackupSaveTask::run_task() {
    // Runs on the operation's thread and proposes save_backup.ngf.
    runOperation(OPERATION_BACKUP_SAVE, {tr("Save File"), tr("Neo Geo File (*.ngf);;All files (*)"),
                                         QStringLiteral("save_backup.ngf")});
}
