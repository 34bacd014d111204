#pragma once

#include "ui/tasks/ws_cartridge_task.h"

// Backs up the game in a slot of the WonderSwan flash cartridge, or the whole flash, to a file.
class WsCartridgeBackupTask : public WsCartridgeTask {
public:
    WsCartridgeBackupTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeBackupTask() override;

protected:
    void run_task() override;
};
