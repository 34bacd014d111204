/*
 * Neo Geo Pocket flashing: run_task() hands the flash operation and an open dialog to the shared
 * routine.
 */
#include "ui/tasks/ngp_cartridge_flash_task.h"

NgpCartridgeFlashTask::NgpCartridgeFlashTask(QWidget* parent, cartridge* cartridge, int slot)
    : NgpCartridgeTask(parent, cartridge, slot) {}

NgpCartridgeFlashTask::~NgpCartridgeFlashTask() = default;

void NgpCartridgeFlashTask::run_task() {
    // The empty name proposes no file.
    runOperation(OPERATION_FLASH_GAME,
                 {tr("Open File"), tr("Neo Geo Pocket (*.ngp);;All files (*)"), QString()});
}
