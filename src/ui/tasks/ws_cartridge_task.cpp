/*
 * Maps the progress-label accessors onto the inherited label and setLabel, so subclasses can
 * override either one.
 */
#include "ui/tasks/ws_cartridge_task.h"

WsCartridgeTask::WsCartridgeTask(QWidget* parent, cartridge* cartridge, int slot)
    : CartridgeTask(parent, cartridge, slot) {}

WsCartridgeTask::~WsCartridgeTask() = default;

QString WsCartridgeTask::get_progress_label() const {
    return label();
}

void WsCartridgeTask::set_progress_label(QString text) {
    setLabel(text);
}
