/*
 * Neo Geo Pocket game backup: run_task() hands the backup-game operation and a save dialog to the
 * shared routine.
 */
#include "ui/tasks/ngp_cartridge_backup_task.h"

NgpCartridgeBackupTask::NgpCartridgeBackupTask(QWidget* parent, cartridge* cartridge, int slot)
    : NgpCartridgeTask(parent, cartridge, slot) {}

NgpCartridgeBackupTask::~NgpCartridgeBackupTask() = default;

void NgpCartridgeBackupTask::run_task() {
    // The dialog proposes backup.ngp.
    runOperation(OPERATION_BACKUP_GAME,
                 {tr("Save File"), tr("Neo Geo Pocket (*.ngp);;All files (*)"),
                  QStringLiteral("backup.ngp")});
}
