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
    const QString name =
        TaskSupport::saveFileName(parentWidget(), caption, QStringLiteral("backup.wsc"), filter);
    if (name.isEmpty())
        return;
    backup_file* file = TaskSupport::openOutput(name);
    if (!file) {
        TaskSupport::message(QStringLiteral("Unable to open destination file"));
        return;
    }

    set_progress_label(QStringLiteral("Creating cartridge backup"));
    // The checksums are of exactly the bytes that go to the file.
    digesting_ostream out(TaskSupport::outputStream(*file));
    try {
        cart->backup_cartridge_game_data(out, slot, this);
    } catch (...) {
        TaskSupport::discardOutput(file);
        throw;
    }
    const bool cancelled = is_task_cancelled();
    TaskSupport::finishOutput(file, cancelled);
    if (!cancelled)
        DumpChecks::instance()->gameBackedUp(*cart, slot, out);
}
