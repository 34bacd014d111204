/*
 * Compares game data with an .ngp file, for the slot or for the whole cartridge when a spanning
 * game makes the user take it. Unless the user cancelled, DumpChecks learns the result together
 * with the cartridge, the slot and whether they matched, and a box reports the verdict.
 */
#include "ui/ngp_cartridge_verify_task.h"

#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"

NgpCartridgeVerifyTask::NgpCartridgeVerifyTask(QWidget* parent, cartridge* cartridge, int slot)
    : NgpCartridgeTask(parent, cartridge, slot), file(nullptr) {}

NgpCartridgeVerifyTask::~NgpCartridgeVerifyTask() {
    TaskSupport::closeInput(file);
}

void NgpCartridgeVerifyTask::run_task() {
    // Either the selected slot or -1 for the whole cartridge. The label and the comparison both
    // use this value.
    const int s = slotOrWholeCartridge(SPANNING_VERIFY_QUESTION);

    file = TaskSupport::chooseInput(parentWidget(), tr("Open File"),
                                    tr("Neo Geo Pocket (*.ngp);;All files (*)"));
    if (!file)
        return;

    setProgressLabel(s == -1 ? QStringLiteral("Comparing cartridge data to file")
                             : QStringLiteral("Comparing slot ") + TaskSupport::slotNumber(s) +
                                   QStringLiteral(" data to file"));
    bool equal = false;
    // The file is closed before the exception passes on to go, which shows it unless the task was
    // cancelled.
    try {
        equal = cart->compare_cartridge_game_data(*file, s, this);
    } catch (...) {
        TaskSupport::closeInput(file);
        throw;
    }
    // The match flag goes to DumpChecks along with the file, and is recorded only when the
    // comparison was not cancelled.
    if (!is_task_cancelled())
        DumpChecks::instance()->gameCompared(*cart, s, *file, equal);
    TaskSupport::reportComparison(equal, is_task_cancelled());
    TaskSupport::closeInput(file);
}
