/*
 * Runs the verify-game operation, passing it an open-file dialog title and filters for .wsc, .ws
 * or any file.
 */
#include "ui/tasks/ws_cartridge_verify_task.h"

WsCartridgeVerifyTask::WsCartridgeVerifyTask(QWidget* parent, cartridge* cartridge, int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeVerifyTask::~WsCartridgeVerifyTask() = default;

void WsCartridgeVerifyTask::run_task() {
    runOperation(OPERATION_VERIFY_GAME,
                 {tr("Open File"), tr("WonderSwan Color (*.wsc);;WonderSwan (*.ws);;All Files (*)"),
                  QString()});
}
