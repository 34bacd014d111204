#pragma once

#include "catalogs/slot_spanning.h"
#include "tasks/task_controller.h"
#include "ui/task_progress.h"

#include <QObject>
#include <QString>

#include <mutex>

class QProgressDialog;
class QWidget;
class cartridge;
class game_catalog;

// Base of the Neo Geo Pocket operation tasks: the progress sink of one
// cartridge operation, which shows it in a modal progress dialog that the user
// can cancel, and reports its error in a message box.
class NgpCartridgeTask : public QObject, public task_controller {
    Q_OBJECT
public:
    // The parent is the parent of every dialog the task opens.
    NgpCartridgeTask(QWidget* parent, cartridge* cartridge, int slot);
    ~NgpCartridgeTask() override;

    virtual void go();
    void on_task_start(int expected_work) override;
    void on_task_update(task_status status, int work) override;
    void on_task_end(task_status status, int work) override;
    bool is_task_cancelled() const override;
    virtual void run_task() = 0;
    virtual QString getProgressLabel() const;
    virtual void setProgressLabel(QString label);

    // The catalog that names the games in the slots: the application's Neo
    // Geo Pocket catalog unless one is set here.
    void setGameCatalog(game_catalog* catalog);

protected:
    // Whether a game spills over from the slot before this one into it, or
    // from this slot into the next, by the catalog and the learned games.
    slot_spanning examineSlotSpan();
    // The slot, or -1 when a game spans it and the user takes the whole
    // cartridge instead (asked with the given question, Yes or No).
    int slotOrWholeCartridge(const char* question);

    QWidget* parentWidget() const;

    cartridge* cart;
    int slot;

private:
    game_catalog* catalog() const;

    std::mutex* mutex;
    QProgressDialog* progressDialog;
    QString progressLabel;
    TaskProgress progress;
    game_catalog* gameCatalog;
};
