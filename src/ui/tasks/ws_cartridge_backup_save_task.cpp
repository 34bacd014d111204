/*
 * WonderSwan save backup: run_task() hands the backup-save operation and a save dialog to the
 * shared routine.
 */
#include "ui/tasks/ws_cartridge_backup_save_task.h"

WsCartridgeBackupSaveTask::WsCartridgeBackupSaveTask(QWidget* parent, cartridge* cartridge,
                                                     int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeBackupSaveTask::~WsCartridgeBackupSaveTask() = default;

void WsCartridgeBackupSaveTask::run_task() {
    // On the operation's thread; a failure reaches go()'s error box.
    runOperation(OPERATION_BACKUP_SAVE,
                 {tr("Save File"), tr("WonderSwan File (*.wsf);;All files (*)"),
                  QStringLiteral("save_backup.wsf")});
}
