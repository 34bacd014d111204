/*
 * Flashes an .ngp file's game data onto a Pellix cartridge, into the chosen slot or across the
 * whole cartridge. go refuses any other cartridge type before the base class runs run_task.
 * run_task asks about a game spilling in from the previous slot, then opens the file and checks
 * its size against the cartridge and against the slot. It then hands the write, with its optional
 * read-back, to TaskSupport::writeVerified.
 */
#include "ui/ngp_cartridge_flash_task.h"

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_descriptor.h"
#include "ui/task_support.h"

#include <QMessageBox>

#include <cstdint>

NgpCartridgeFlashTask::NgpCartridgeFlashTask(QWidget* parent, cartridge* cartridge, int slot)
    : NgpCartridgeTask(parent, cartridge, slot), file(nullptr) {}

NgpCartridgeFlashTask::~NgpCartridgeFlashTask() {
    TaskSupport::closeInput(file);
}

void NgpCartridgeFlashTask::go() {
    // Checked before the base go, so no file dialog or progress dialog appears for a cartridge
    // that cannot be written.
    if (cart->type() != CARTRIDGE_PELLIX) {
        TaskSupport::message(QStringLiteral(
            "Unable to flash data to cartridge.\n\nBecause of the cartridge type, this software is "
            "unable to overwrite the data stored on this cartridge."));
        return;
    }
    NgpCartridgeTask::go();
}

void NgpCartridgeFlashTask::run_task() {
    // A local copy: it becomes -1 when the user agrees to write the whole cartridge, while the
    // member `slot` keeps the slot that was selected.
    int s = slot;
    const slot_spanning span = examineSlotSpan();
    // Only a spill from the previous slot is asked about here. Declining returns before any file
    // is open, so there is nothing to close.
    if (span.previous_spills_over) {
        const QString text = QString::fromStdString(spanning_flash_question(span));
        if (QMessageBox::question(parentWidget(), QLatin1String(SPANNING_TITLE), text,
                                  QMessageBox::Yes | QMessageBox::Cancel,
                                  QMessageBox::Yes) != QMessageBox::Yes)
            return;
    }

    file = TaskSupport::chooseInput(parentWidget(), tr("Open File"),
                                    tr("Neo Geo Pocket (*.ngp);;All files (*)"));
    if (!file)
        return;

    // A negative length means the stream could not be measured. The file is closed here at once
    // rather than left for the destructor.
    const std::streamoff size = TaskSupport::inputLength(*file);
    if (size < 0) {
        TaskSupport::closeInput(file);
        TaskSupport::message(QStringLiteral("Unable to open file"));
        return;
    }
    const cartridge_descriptor* layout = cart->descriptor();
    // The descriptor's byte count when the layout is known, else slot_size(-1), the
    // whole-cartridge value that -1 stands for elsewhere. The size is known to be non-negative
    // below, so the unsigned cast keeps its value.
    const std::uint64_t capacity = layout ? layout->num_bytes : cart->slot_size(-1);
    if (static_cast<std::uint64_t>(size) > capacity) {
        TaskSupport::closeInput(file);
        QMessageBox::information(
            parentWidget(), QStringLiteral("File Too Large"),
            QStringLiteral("The selected file is too large to fit on this cartridge."),
            QMessageBox::Ok);
        return;
    }
    // A 3 MB file for a 2 MB slot on an 8 MB cartridge passes the capacity check but stops here.
    // Ok turns the write into a whole-cartridge write with s = -1.
    if (s != -1 && static_cast<std::uint64_t>(size) > cart->slot_size(s)) {
        if (QMessageBox::question(parentWidget(), QStringLiteral("File Too Large"),
                                  QStringLiteral("The selected file is too large to fit in the "
                                                 "selected slot. Overwrite entire cartridge?"),
                                  QMessageBox::Ok | QMessageBox::Cancel,
                                  QMessageBox::Ok) != QMessageBox::Ok) {
            TaskSupport::closeInput(file);
            return;
        }
        s = -1;
    }
    // Reached only while s is still a slot, so a file written across the whole cartridge is never
    // warned about being small.
    if (s != -1 && static_cast<std::uint64_t>(size) < cart->slot_size(s)) {
        if (QMessageBox::question(
                parentWidget(), QStringLiteral("Compatibility Warning"),
                QStringLiteral("The selected file is smaller than the selected slot on this "
                               "cartridge. There is a chance that the game will not work as "
                               "expected due to hardware differences. Continue?"),
                QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) != QMessageBox::Ok) {
            TaskSupport::closeInput(file);
            return;
        }
    }

    setProgressLabel(s == -1 ? QStringLiteral("Flashing data from file to entire cartridge")
                             : QStringLiteral("Flashing data from file to slot ") +
                                   TaskSupport::slotNumber(s));
    // `true` selects game data. writeVerified closes and nulls `file` on every path, including
    // when it throws.
    TaskSupport::writeVerified(*cart, file, s, true, this,
                               [this](const QString& label) { setProgressLabel(label); });
}
