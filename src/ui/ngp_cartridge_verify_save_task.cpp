/*
 * Compares the save data of the selected slot, or of the whole cartridge, with an .ngf file and
 * tells the user whether they match. A comparison that ran to its end is also handed to
 * DumpChecks. A cancelled one is neither recorded nor reported.
 */
#include "ui/ngp_cartridge_verify_save_task.h"

#include "cartridges/cartridge.h"
#include "ui/dump_checks.h"
#include "ui/task_support.h"

NgpCartridgeVerifySaveTask::NgpCartridgeVerifySaveTask(QWidget* parent, cartridge* cartridge,
                                                       int slot)
    : NgpCartridgeTask(parent, cartridge, slot), file(nullptr) {}

NgpCartridgeVerifySaveTask::~NgpCartridgeVerifySaveTask() {
    TaskSupport::closeInput(file);
}

void NgpCartridgeVerifySaveTask::run_task() {
    file = TaskSupport::chooseInput(parentWidget(), tr("Open File"),
                                    tr("Neo Geo Pocket (*.ngf);;All files (*)"));
    if (!file)
        return;

    setProgressLabel(slot == -1
                         ? QStringLiteral("Comparing cartridge save data to file")
                         : QStringLiteral("Comparing slot ") + TaskSupport::slotNumber(slot) +
                               QStringLiteral(" data to file"));
    bool equal = false;
    // On an exception the file is closed before it is rethrown to go's error box, which leaves
    // `file` null for the destructor.
    try {
        equal = cart->compare_cartridge_save_data(*file, slot, this);
    } catch (...) {
        TaskSupport::closeInput(file);
        throw;
    }
    // Checked separately for recording and for reporting. reportComparison skips its box when the
    // task was cancelled.
    if (!is_task_cancelled())
        DumpChecks::instance()->saveCompared(*file);
    TaskSupport::reportComparison(equal, is_task_cancelled());
    TaskSupport::closeInput(file);
}
