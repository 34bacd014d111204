#pragma once

#include "ui/tasks/ws_cartridge_task.h"

// Writes a save file to the save memory of the WonderSwan cartridge.
class WsCartridgeRestoreSaveTask : public WsCartridgeTask {
public:
    WsCartridgeRestoreSaveTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeRestoreSaveTask() override;

protected:
    void run_task() override;
};
