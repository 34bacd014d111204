#pragma once

#include "ui/tasks/ngp_cartridge_task.h"

// Writes a game file to a slot of a Neo Geo Pocket flash cartridge, or across
// the whole cartridge.
class NgpCartridgeFlashTask : public NgpCartridgeTask {
public:
    NgpCartridgeFlashTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeFlashTask() override;

protected:
    void run_task() override;
};
