/*
 * Verifies the save data. It asks for a .wsf file and compares it with the cartridge's save data
 * in the slot, using this task as the progress sink. Unless cancelled, it records the file with
 * DumpChecks, then reports the outcome.
 */
#include "ui/ws_cartridge_verify_save_task.h"

#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"

#include <fstream>

WsCartridgeVerifySaveTask::WsCartridgeVerifySaveTask(QWidget* parent, cartridge* cartridge,
                                                     int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeVerifySaveTask::~WsCartridgeVerifySaveTask() = default;

void WsCartridgeVerifySaveTask::run_task() {
    const QString filter = tr("WonderSwan Color (*.wsf);;All Files (*)");
    const QString caption = tr("Open File");
    std::ifstream* file = TaskSupport::chooseInput(parentWidget(), caption, filter);
    // Null means no file was chosen, so nothing runs.
    if (!file)
        return;

    set_progress_label(QStringLiteral("Verifying cartridge"));
    bool equal = false;
    try {
        equal = cart->compare_cartridge_save_data(*file, slot, this);
    } catch (...) {
        // The file is closed before the compare's error is passed on to go().
        TaskSupport::closeInput(file);
        throw;
    }
    if (!is_task_cancelled())
        DumpChecks::instance()->saveCompared(*file);
    TaskSupport::reportComparison(equal, is_task_cancelled());
    TaskSupport::closeInput(file);
}
