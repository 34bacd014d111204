#pragma once

#include "tasks/task_controller.h"
#include "ui/task_progress.h"

#include <QObject>
#include <QString>

#include <mutex>

class QProgressDialog;
class QWidget;
class cartridge;

// Base of the WonderSwan operation tasks: the progress sink of one cartridge
// operation, which shows it in a modal progress dialog that the user can
// cancel, and reports its error in a message box.
class WsCartridgeTask : public QObject, public task_controller {
    Q_OBJECT
public:
    // The parent is the parent of every dialog the task opens.
    WsCartridgeTask(QWidget* parent, cartridge* cartridge, int slot);
    ~WsCartridgeTask() override;

    virtual void go();
    void on_task_start(int expected_work) override;
    void on_task_update(task_status status, int work) override;
    void on_task_end(task_status status, int work) override;
    bool is_task_cancelled() const override;
    virtual void run_task() = 0;
    virtual QString get_progress_label() const;
    virtual void set_progress_label(QString label);

protected:
    QWidget* parentWidget() const;

    cartridge* cart;
    int slot;

private:
    std::mutex* mutex;
    QProgressDialog* progressDialog;
    QString progressLabel;
    TaskProgress progress;
};
