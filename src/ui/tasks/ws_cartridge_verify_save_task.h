#pragma once

#include "ui/tasks/ws_cartridge_task.h"

// Compares the save memory of the WonderSwan cartridge with a save file.
class WsCartridgeVerifySaveTask : public WsCartridgeTask {
public:
    WsCartridgeVerifySaveTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeVerifySaveTask() override;

protected:
    void run_task() override;
};
