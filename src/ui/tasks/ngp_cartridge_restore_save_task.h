#pragma once

#include "ui/tasks/ngp_cartridge_task.h"

// Writes a save file back to the save blocks of a Neo Geo Pocket cartridge.
class NgpCartridgeRestoreSaveTask : public NgpCartridgeTask {
public:
    NgpCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeRestoreSaveTask() override;

protected:
    void run_task() override;
};
