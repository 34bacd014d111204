/*
 * Backs up a Neo Geo Pocket cartridge's save data to a file the user picks, refusing one cartridge
 * type up front. It then hands the written dump to the dump checks, which make a report.
 */
#include "ui/ngp_cartridge_backup_save_task.h"

#include "cartridges/backup_file.h"
#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"
#include "verify/dump_digest.h"

NgpCartridgeBackupSaveTask::NgpCartridgeBackupSaveTask(QWidget* parent, cartridge* cartridge,
                                                       int slot)
    : NgpCartridgeTask(parent, cartridge, slot), file(nullptr) {}

NgpCartridgeBackupSaveTask::~NgpCartridgeBackupSaveTask() {
    // The output file, if any, stays a member until now, so that it can be passed to
    // TaskSupport::discardOutput.
    TaskSupport::discardOutput(file);
}

void NgpCartridgeBackupSaveTask::go() {
    if (cart->type() == CARTRIDGE_PELLIX) {
        TaskSupport::message(QStringLiteral(
            "Unable to backup save game data.\n\nBecause of the cartridge type, this software is "
            "unable to detect where the game save data is stored."));
        // Returning here means the base task is never started.
        return;
    }
    NgpCartridgeTask::go();
}

void NgpCartridgeBackupSaveTask::run_task() {
    file = TaskSupport::chooseOutput(parentWidget(), tr("Save File"),
                                     QStringLiteral("save_backup.ngf"),
                                     tr("Neo Geo File (*.ngf);;All files (*)"));
    // A null file ends the task with nothing written.
    if (!file)
        return;

    // Slot -1 stands for the entire cartridge.
    setProgressLabel(slot == -1 ? QStringLiteral("Backing up save data in entire cartridge to file")
                                : QStringLiteral("Backing up save data in slot ") +
                                      TaskSupport::slotNumber(slot) + QStringLiteral(" to file"));
    TaskSupport::backUp(
        file, this, [&](std::ostream& out) { cart->backup_cartridge_save_data(out, slot, this); },
        [&](const digesting_ostream& dump) { DumpChecks::instance()->saveBackedUp(dump); });
}
