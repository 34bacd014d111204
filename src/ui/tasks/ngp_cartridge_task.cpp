/*
 * The Neo Geo Pocket task base: its progress-label accessors only forward to CartridgeTask's
 * label() and setLabel().
 */
#include "ui/tasks/ngp_cartridge_task.h"

NgpCartridgeTask::NgpCartridgeTask(QWidget* parent, cartridge* cartridge, int slot)
    : CartridgeTask(parent, cartridge, slot) {}

NgpCartridgeTask::~NgpCartridgeTask() = default;

QString NgpCartridgeTask::getProgressLabel() const {
    return label();
}

void NgpCartridgeTask::setProgressLabel(QString text) {
    setLabel(text);
}
