/*
 * Backs up the game data of one slot, or of the whole cartridge, into a chosen .ngp file. run_task
 * first offers the whole cartridge when a game spans the slot, then opens a destination and hands
 * the writing to TaskSupport::backUp. backUp passes the checksums of the written bytes on to
 * DumpChecks only when the user did not cancel. The destructor throws away any destination that is
 * still held.
 */
#include "ui/ngp_cartridge_backup_task.h"

#include "cartridges/backup_file.h"
#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"
#include "verify/dump_digest.h"

NgpCartridgeBackupTask::NgpCartridgeBackupTask(QWidget* parent, cartridge* cartridge, int slot)
    : NgpCartridgeTask(parent, cartridge, slot), file(nullptr) {}

NgpCartridgeBackupTask::~NgpCartridgeBackupTask() {
    TaskSupport::discardOutput(file);
}

void NgpCartridgeBackupTask::run_task() {
    const int s = slotOrWholeCartridge(SPANNING_BACKUP_QUESTION);

    file = TaskSupport::chooseOutput(parentWidget(), tr("Save File"), QStringLiteral("backup.ngp"),
                                     tr("Neo Geo Pocket (*.ngp);;All files (*)"));
    if (!file)
        return;

    setProgressLabel(s == -1 ? QStringLiteral("Backing up entire cartridge to file")
                             : QStringLiteral("Backing up slot ") + TaskSupport::slotNumber(s) +
                                   QStringLiteral(" to file"));
    // backUp nulls `file` on every path, by committing it or by discarding it, so the destructor's
    // discardOutput then does nothing.
    TaskSupport::backUp(
        file, this, [&](std::ostream& out) { cart->backup_cartridge_game_data(out, s, this); },
        [&](const digesting_ostream& dump) {
            DumpChecks::instance()->gameBackedUp(*cart, s, dump);
        });
}
