/*
 * Runs the verify-save operation, passing it an open-file dialog title and filters for .wsf files
 * or any file.
 */
#include "ui/tasks/ws_cartridge_verify_save_task.h"

WsCartridgeVerifySaveTask::WsCartridgeVerifySaveTask(QWidget* parent, cartridge* cartridge,
                                                     int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeVerifySaveTask::~WsCartridgeVerifySaveTask() = default;

void WsCartridgeVerifySaveTask::run_task() {
    runOperation(OPERATION_VERIFY_SAVE,
                 {tr("Open File"), tr("WonderSwan Color (*.wsf);;All Files (*)"), QString()});
}
