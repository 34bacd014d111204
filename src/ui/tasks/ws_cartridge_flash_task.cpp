/*
 * WonderSwan flashing: run_task() hands the flash operation and an open dialog to the shared
 * routine.
 */
#include "ui/tasks/ws_cartridge_flash_task.h"

WsCartridgeFlashTask::WsCartridgeFlashTask(QWidget* parent, cartridge* cartridge, int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeFlashTask::~WsCartridgeFlashTask() = default;

void WsCartridgeFlashTask::run_task() {
    // Accepts .wsc or .ws; no name is proposed.
    runOperation(OPERATION_FLASH_GAME,
                 {tr("Open File"), tr("WonderSwan Color (*.wsc);;WonderSwan (*.ws);;All Files (*)"),
                  QString()});
}
