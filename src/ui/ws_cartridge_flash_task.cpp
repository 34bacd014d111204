/*
 * Writes a user-chosen .wsc or .ws file into a WonderSwan cartridge slot through
 * TaskSupport::writeVerified, and does nothing if no file is opened. The first progress label is
 * set here, and later labels come from writeVerified through the callback.
 */
#include "ui/ws_cartridge_flash_task.h"

#include "cartridges/cartridge.h"
#include "ui/task_support.h"

#include <fstream>

WsCartridgeFlashTask::WsCartridgeFlashTask(QWidget* parent, cartridge* cartridge, int slot)
    : WsCartridgeTask(parent, cartridge, slot) {}

WsCartridgeFlashTask::~WsCartridgeFlashTask() = default;

void WsCartridgeFlashTask::run_task() {
    const QString filter = tr("WonderSwan Color (*.wsc);;WonderSwan (*.ws);;All Files (*)");
    const QString caption = tr("Open File");
    std::ifstream* file = TaskSupport::chooseInput(parentWidget(), caption, filter);
    if (!file)
        return;

    set_progress_label(QStringLiteral("Writing data to cartridge"));
    // The true argument is what sets this game write apart from the save restore, which passes
    // false.
    TaskSupport::writeVerified(*cart, file, slot, true, this,
                               [this](const QString& label) { set_progress_label(label); });
}
