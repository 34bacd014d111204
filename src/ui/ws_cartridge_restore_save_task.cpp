/*
 * Restores a .wsf save file into a WonderSwan cartridge slot and returns at once when no file is
 * opened. Like the flash task, it hands the file to TaskSupport::writeVerified, passing false
 * where the game flash passes true, and lets it update the progress label through a callback.
 */
#include "ui/ws_cartridge_restore_save_task.h"

#include "cartridges/cartridge.h"
#include "ui/task_support.h"

#include <fstream>

WsCartridgeRestoreSaveTask::WsCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge,
                                                       int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeRestoreSaveTask::~WsCartridgeRestoreSaveTask() = default;

void WsCartridgeRestoreSaveTask::run_task() {
    const QString filter = tr("WonderSwan File (*.wsf);;All Files (*)");
    const QString caption = tr("Open File");
    std::ifstream* file = TaskSupport::chooseInput(parentWidget(), caption, filter);
    if (!file)
        return;

    set_progress_label(QStringLiteral("Restoring save data to cartridge"));
    TaskSupport::writeVerified(*cart, file, slot, false, this,
                               [this](const QString& label) { set_progress_label(label); });
}
