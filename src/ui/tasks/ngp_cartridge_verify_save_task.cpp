/*
 * Neo Geo Pocket save verify: run_task() hands the verify-save operation and an open dialog to the
 * shared routine.
 */
#include "ui/tasks/ngp_cartridge_verify_save_task.h"

NgpCartridgeVerifySaveTask::NgpCartridgeVerifySaveTask(QWidget* parent, cartridge* cartridge,
                                                       int slot)
    : NgpCartridgeTask(parent, cartridge, slot) {}

NgpCartridgeVerifySaveTask::~NgpCartridgeVerifySaveTask() = default;

void NgpCartridgeVerifySaveTask::run_task() {
    // Compares against a chosen .ngf file; no name is proposed.
    runOperation(OPERATION_VERIFY_SAVE,
                 {tr("Open File"), tr("Neo Geo Pocket (*.ngf);;All files (*)"), QString()});
}
