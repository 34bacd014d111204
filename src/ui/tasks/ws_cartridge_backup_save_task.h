#pragma once

#include "ui/tasks/ws_cartridge_task.h"

// Backs up the save memory of the WonderSwan cartridge to a save file.
class WsCartridgeBackupSaveTask : public WsCartridgeTask {
public:
    WsCartridgeBackupSaveTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeBackupSaveTask() override;

protected:
    void run_task() override;
};
