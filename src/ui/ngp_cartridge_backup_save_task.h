#pragma once

#include "ui/ngp_cartridge_task.h"

class backup_file;

// Backs up the save blocks of a Neo Geo Pocket retail cartridge to a save file.
class NgpCartridgeBackupSaveTask : public NgpCartridgeTask {
public:
    NgpCartridgeBackupSaveTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeBackupSaveTask() override;

    // Refuses the maker's flash cartridges, whose save blocks cannot be told.
    void go() override;

protected:
    void run_task() override;

private:
    backup_file* file;
};
