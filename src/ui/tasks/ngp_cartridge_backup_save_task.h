#pragma once

#include "ui/tasks/ngp_cartridge_task.h"

// Backs up the save blocks of a Neo Geo Pocket retail cartridge to a save file.
class NgpCartridgeBackupSaveTask : public NgpCartridgeTask {
public:
    NgpCartridgeBackupSaveTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeBackupSaveTask() override;

protected:
    void run_task() override;
};
