#pragma once

#include "ui/tasks/ngp_cartridge_task.h"

// Backs up the game data of a slot of a Neo Geo Pocket cartridge, or of the
// whole cartridge, to a file.
class NgpCartridgeBackupTask : public NgpCartridgeTask {
public:
    NgpCartridgeBackupTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeBackupTask() override;

protected:
    void run_task() override;
};
