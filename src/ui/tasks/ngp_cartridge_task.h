#pragma once

#include "ui/tasks/cartridge_task.h"

#include <QString>

// Base of the Neo Geo Pocket operation tasks.
class NgpCartridgeTask : public CartridgeTask {
    Q_OBJECT
public:
    // The parent is the parent of every dialog the task opens.
    NgpCartridgeTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeTask() override;

    // The label of the progress dialog, read when the operation announces its work.
    virtual QString getProgressLabel() const;
    virtual void setProgressLabel(QString label);
};
