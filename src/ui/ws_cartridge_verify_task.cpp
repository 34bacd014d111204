/*
 * Verifies the game data. It asks for a .wsc or .ws file and compares it with the cartridge's game
 * data in the slot. Unless cancelled, it records the result with DumpChecks, then reports it.
 */
#include "ui/ws_cartridge_verify_task.h"

#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"

#include <fstream>

WsCartridgeVerifyTask::WsCartridgeVerifyTask(QWidget* parent, cartridge* cartridge, int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeVerifyTask::~WsCartridgeVerifyTask() = default;

void WsCartridgeVerifyTask::run_task() {
    const QString filter = tr("WonderSwan Color (*.wsc);;WonderSwan (*.ws);;All Files (*)");
    const QString caption = tr("Open File");
    std::ifstream* file = TaskSupport::chooseInput(parentWidget(), caption, filter);
    if (!file)
        return;

    set_progress_label(QStringLiteral("Verifying cartridge"));
    bool equal = false;
    try {
        equal = cart->compare_cartridge_game_data(*file, slot, this);
    } catch (...) {
        TaskSupport::closeInput(file);
        throw;
    }
    // Unlike the save check, this record also takes the cartridge, the slot and the comparison
    // result.
    if (!is_task_cancelled())
        DumpChecks::instance()->gameCompared(*cart, slot, *file, equal);
    TaskSupport::reportComparison(equal, is_task_cancelled());
    TaskSupport::closeInput(file);
}
