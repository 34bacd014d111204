/*
 * Neo Geo Pocket verify: run_task() hands the verify-game operation and an open dialog to the
 * shared routine.
 */
#include "ui/tasks/ngp_cartridge_verify_task.h"

NgpCartridgeVerifyTask::NgpCartridgeVerifyTask(QWidget* parent, cartridge* cartridge, int slot)
    : NgpCartridgeTask(parent, cartridge, slot) {}

NgpCartridgeVerifyTask::~NgpCartridgeVerifyTask() = default;

void NgpCartridgeVerifyTask::run_task() {
    // Compares against a chosen .ngp file.
    runOperation(OPERATION_VERIFY_GAME,
                 {tr("Open File"), tr("Neo Geo Pocket (*.ngp);;All files (*)"), QString()});
}
