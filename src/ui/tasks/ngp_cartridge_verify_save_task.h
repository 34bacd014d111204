#pragma once

#include "ui/tasks/ngp_cartridge_task.h"

// Compares the save blocks of a Neo Geo Pocket cartridge with a save file.
class NgpCartridgeVerifySaveTask : public NgpCartridgeTask {
public:
    NgpCartridgeVerifySaveTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeVerifySaveTask() override;

protected:
    void run_task() override;
};
