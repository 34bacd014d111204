#pragma once

#include "ui/tasks/ws_cartridge_task.h"

// Writes a game file to a slot of the WonderSwan flash cartridge, or over the whole flash.
class WsCartridgeFlashTask : public WsCartridgeTask {
public:
    WsCartridgeFlashTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeFlashTask() override;

protected:
    void run_task() override;
};
