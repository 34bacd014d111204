/*
 * WonderSwan game backup: run_task() hands the backup-game operation and a save dialog to the
 * shared routine.
 */
#include "ui/tasks/ws_cartridge_backup_task.h"

WsCartridgeBackupTask::WsCartridgeBackupTask(QWidget* parent, cartridge* cartridge, int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeBackupTask::~WsCartridgeBackupTask() = default;

void WsCartridgeBackupTask::run_task() {
    // Proposes backup.wsc; the filter also offers .ws.
    runOperation(OPERATION_BACKUP_GAME,
                 {tr("Save File"), tr("WonderSwan Color (*.wsc);;WonderSwan (*.ws);;All Files (*)"),
                  QStringLiteral("backup.wsc")});
}
