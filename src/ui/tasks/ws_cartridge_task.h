#pragma once

#include "ui/tasks/cartridge_task.h"

#include <QString>

// Base of the WonderSwan operation tasks.
class WsCartridgeTask : public CartridgeTask {
    Q_OBJECT
public:
    // The parent is the parent of every dialog the task opens.
    WsCartridgeTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeTask() override;

    // The label of the progress dialog, read when the operation announces its work.
    virtual QString get_progress_label() const;
    virtual void set_progress_label(QString label);
};
