/*
 * Neo Geo Pocket save restore: run_task() hands the restore-save operation and an open dialog to
 * the shared routine.
 */
#include "ui/tasks/ngp_cartridge_restore_save_task.h"

NgpCartridgeRestoreSaveTask::NgpCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge,
                                                         int slot)
    : NgpCartridgeTask(parent, cartridge, slot) {}

NgpCartridgeRestoreSaveTask::~NgpCartridgeRestoreSaveTask() = default;

void NgpCartridgeRestoreSaveTask::run_task() {
    // Picks an .ngf save file; the empty name proposes none.
    runOperation(OPERATION_RESTORE_SAVE,
                 {tr("Open File"), tr("Neo Geo Pocket (*.ngf);;All files (*)"), QString()});
}
