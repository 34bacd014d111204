/*
 * Runs the restore-save operation, passing it an open-file dialog title and filters for .wsf save
 * files or any file.
 */
#include "ui/tasks/ws_cartridge_restore_save_task.h"

WsCartridgeRestoreSaveTask::WsCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge,
                                                       int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeRestoreSaveTask::~WsCartridgeRestoreSaveTask() = default;

void WsCartridgeRestoreSaveTask::run_task() {
    runOperation(OPERATION_RESTORE_SAVE,
                 {tr("Open File"), tr("WonderSwan File (*.wsf);;All Files (*)"), QString()});
}
