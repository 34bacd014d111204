/*
 * Restores save data from an .ngf file into the selected slot, or into the whole cartridge when
 * the slot is -1. No span question is asked. writeVerified writes the save data, reads it back
 * when the setting asks for that, and closes the file.
 */
#include "ui/ngp_cartridge_restore_save_task.h"

#include "cartridges/cartridge.h"
#include "ui/task_support.h"

NgpCartridgeRestoreSaveTask::NgpCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge,
                                                         int slot)
    : NgpCartridgeTask(parent, cartridge, slot), file(nullptr) {}

NgpCartridgeRestoreSaveTask::~NgpCartridgeRestoreSaveTask() {
    TaskSupport::closeInput(file);
}

void NgpCartridgeRestoreSaveTask::run_task() {
    file = TaskSupport::chooseInput(parentWidget(), tr("Open File"),
                                    tr("Neo Geo Pocket (*.ngf);;All files (*)"));
    if (!file)
        return;

    setProgressLabel(slot == -1 ? QStringLiteral("Restoring save data to entire cartridge")
                                : QStringLiteral("Restoring save data to slot ") +
                                      TaskSupport::slotNumber(slot));
    // `false` selects save data rather than game data.
    TaskSupport::writeVerified(*cart, file, slot, false, this,
                               [this](const QString& label) { setProgressLabel(label); });
}
