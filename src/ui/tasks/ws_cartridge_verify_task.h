#pragma once

#include "ui/tasks/ws_cartridge_task.h"

// Compares a slot of the WonderSwan flash cartridge, or the whole flash, with a game file.
class WsCartridgeVerifyTask : public WsCartridgeTask {
public:
    WsCartridgeVerifyTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeVerifyTask() override;

protected:
    void run_task() override;
};
