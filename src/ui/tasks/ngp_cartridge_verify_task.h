#pragma once

#include "ui/tasks/ngp_cartridge_task.h"

// Compares a slot of a Neo Geo Pocket cartridge, or the whole cartridge, with a game file.
class NgpCartridgeVerifyTask : public NgpCartridgeTask {
public:
    NgpCartridgeVerifyTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeVerifyTask() override;

protected:
    void run_task() override;
};
