/*
 * Backs up the game data of a WonderSwan cartridge slot to a user-chosen file, with backup.wsc as
 * the default name. If no file is chosen, it returns without touching the cartridge. Otherwise
 * TaskSupport::backUp streams the game dump into the file and hands the digesting stream to
 * DumpChecks.
 */
#include "ui/ws_cartridge_backup_task.h"

#include "cartridges/backup_file.h"
#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"
#include "verify/dump_digest.h"

WsCartridgeBackupTask::WsCartridgeBackupTask(QWidget* parent, cartridge* cartridge, int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeBackupTask::~WsCartridgeBackupTask() = default;

void WsCartridgeBackupTask::run_task() {
    const QString filter = tr("WonderSwan Color (*.wsc);;WonderSwan (*.ws);;All Files (*)");
    const QString caption = tr("Save File");
    backup_file* file =
        TaskSupport::chooseOutput(parentWidget(), caption, QStringLiteral("backup.wsc"), filter);
    if (!file)
        return;

    set_progress_label(QStringLiteral("Creating cartridge backup"));
    TaskSupport::backUp(
        file, this, [&](std::ostream& out) { cart->backup_cartridge_game_data(out, slot, this); },
        [&](const digesting_ostream& dump) {
            // Unlike the save backup's record, the game record also takes the cartridge and slot.
            DumpChecks::instance()->gameBackedUp(*cart, slot, dump);
        });
}
