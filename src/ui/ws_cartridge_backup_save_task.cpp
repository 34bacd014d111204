/*
 * Backs up the save data of a WonderSwan cartridge slot to a file the user picks, with
 * save_backup.wsf as the default name. If no file comes back from the dialog, nothing happens.
 * Otherwise TaskSupport::backUp runs the cartridge's save dump into the file's stream, and the
 * digesting stream it passes on is recorded by DumpChecks as a saved backup.
 */
#include "ui/ws_cartridge_backup_save_task.h"

#include "cartridges/backup_file.h"
#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"
#include "verify/dump_digest.h"

WsCartridgeBackupSaveTask::WsCartridgeBackupSaveTask(QWidget* parent, cartridge* cartridge,
                                                     int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeBackupSaveTask::~WsCartridgeBackupSaveTask() = default;

void WsCartridgeBackupSaveTask::run_task() {
    const QString filter = tr("WonderSwan File (*.wsf);;All files (*)");
    const QString caption = tr("Save File");
    backup_file* file = TaskSupport::chooseOutput(parentWidget(), caption,
                                                  QStringLiteral("save_backup.wsf"), filter);
    if (!file)
        return;

    // The label is set only after a file is chosen, so a cancelled dialog leaves the progress
    // label untouched.
    set_progress_label(QStringLiteral("Creating game save backup"));
    TaskSupport::backUp(
        file, this, [&](std::ostream& out) { cart->backup_cartridge_save_data(out, slot, this); },
        [&](const digesting_ostream& dump) { DumpChecks::instance()->saveBackedUp(dump); });
}
