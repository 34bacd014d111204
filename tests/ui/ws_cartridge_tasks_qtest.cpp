// The emulation first: one of its headers has a member named like a Qt keyword.
#include "ui/task_rig.h"

#include "ui/tasks/ws_cartridge_backup_save_task.h"
#include "ui/tasks/ws_cartridge_backup_task.h"
#include "ui/tasks/ws_cartridge_flash_task.h"
#include "ui/tasks/ws_cartridge_restore_save_task.h"
#include "ui/tasks/ws_cartridge_verify_save_task.h"
#include "ui/tasks/ws_cartridge_verify_task.h"

#include "ui/dialog_script.h"
#include "ui/widgets/task_progress.h"

#include <QDir>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace {

// The filter text the game tasks hand to their file dialogs. DialogScript records every dialog as
// one line of text, so the expected lines below are built by joining this filter into them.
const QString gameFilter = "WonderSwan Color (*.wsc);;WonderSwan (*.ws);;All Files (*)";
// An open dialog is recorded as its kind, its title and the bracketed filter. A save dialog also
// has the suggested file name after the filter.
const QString openGame = "open Open File [" + gameFilter + "]";
const QString saveGame = "save Save File [" + gameFilter + "] backup.wsc";
// This warning is the last dialog line when a cancel stops a task that writes to the cartridge.
// Tasks that only read show no such warning.
const QString aborted = "Operation aborted: cartridge may be in an unplayable state.";
// These are the result boxes of the verify tasks, each answered by a queued press(). The tests
// compare them with the last line seen.
const QString match = "Cartridge and file match.";
const QString mismatch = "Cartridge data does not match the chosen file.";
// The read-back after a flash or a save restore ("Verify after writing", on by default).
const QString readBack = "progress Verifying the data written to the cartridge";
// Each progress line ends in the range 0..262144, which is this value in decimal. Half of it,
// 0x20000, is the block that the cancelled-flash test checks.
const int slotBytes = 0x40000; // 256 KiB: two flash blocks

// A blank cartridge of four 256 KiB slots.
std::unique_ptr<WsRig> blank() {
    // A slot_size_exponent of 18 gives slots of 2^18 = 262144 bytes, equal to slotBytes. So slot
    // indices 0 to 3 are valid, and one image fills exactly one slot.
    sim_ws_slot_layout layout;
    layout.num_slots = 4;
    layout.slot_size_exponent = 18;
    return std::make_unique<WsRig>(sim_ws_make_blank_programmer(layout));
}

// A game image filling a slot, whose footer gives no size (so that a backup
// takes the whole slot).
QByteArray slotImage(unsigned int seed) {
    // The seed makes the bytes repeatable, so a failing comparison shows the same data on every
    // run.
    QByteArray image = randomBytes(slotBytes, seed);
    image[slotBytes - 10 + 4] = 0;
    return image;
}

// Copies emulated memory into a QByteArray so QCOMPARE can match it against file contents. The int
// size cast holds for the largest region read here, 4 MiB.
QByteArray toBytes(const std::vector<unsigned char>& v) {
    return QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<int>(v.size()));
}

// The task lives only for this call. It is built with the parent window, the cartridge and the
// slot, and go() returns after the script has answered every dialog. So each check after run sees
// the finished result.
template <typename Task> void run(QWidget* parent, cartridge* cart, int slot) {
    Task task(parent, cart, slot);
    task.go();
}

} // namespace

// Qt Test calls init before each private slot and runs every slot as a separate test. Each slot
// builds its own rig, so no cartridge state carries over from one to the next.
class WsCartridgeTasksTest : public QObject {
    Q_OBJECT
private slots:
    // Events on every report, so that a cancel lands at the progress asked
    // for however fast the emulation runs.
    void init() { TaskProgress::setEventInterval(0); }

    // A random image flashed to a slot lands at its place, backs up
    // byte-identical, verifies, and a changed byte is found.
    void gameRoundTrip() {
        auto rig = blank();
        QTemporaryDir dir;
        const QString path = dir.filePath("game.wsc");
        const QByteArray image = slotImage(5);
        QVERIFY(writeFile(path, image));
        // The parents list records the parent of each dialog in the order shown, so it can be
        // checked against this window.
        QWidget window;
        {
            DialogScript user;
            // No press() is queued because a successful flash shows no message box. Only the open
            // dialog and the two progress dialogs appear.
            user.chooseFile(path);
            run<WsCartridgeFlashTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen,
                     (QStringList{openGame, "progress Writing data to cartridge 0..262144",
                                  readBack + " 0..262144"}));
            QCOMPARE(user.parents, (QList<QWidget*>{&window, &window, &window}));
        }
        QCOMPARE(toBytes(rig->usb->cartridge()->slot_contents(1)), image);
        // Slot 0 still reads 0xFF everywhere, so the write stayed inside slot 1.
        QCOMPARE(toBytes(rig->usb->cartridge()->slot_contents(0)), QByteArray(slotBytes, '\xFF'));

        // The main window builds a fresh cartridge for every action.
        rig = std::make_unique<WsRig>(std::make_unique<sim_ws_programmer>(rig->usb->cartridge()));
        {
            // copy.wsc does not exist yet, so no replace question is asked. Only the save dialog
            // and the progress are expected.
            const QString copy = dir.filePath("copy.wsc");
            DialogScript user;
            user.chooseFile(copy);
            run<WsCartridgeBackupTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen,
                     (QStringList{saveGame, "progress Creating cartridge backup 0..262144"}));
            QCOMPARE(readFile(copy), image);
        }
        {
            DialogScript user;
            user.chooseFile(path);
            // Answers the result box, which here reads match.
            user.press();
            run<WsCartridgeVerifyTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen,
                     (QStringList{openGame, "progress Verifying cartridge 0..262144", match}));
        }
        QByteArray changed = image;
        // Flipping the top bit of byte 1000 makes a one-byte difference, which is enough for the
        // verify to report a mismatch.
        changed[1000] = static_cast<char>(changed[1000] ^ 0x80);
        QVERIFY(writeFile(path, changed));
        {
            DialogScript user;
            user.chooseFile(path);
            user.press();
            run<WsCartridgeVerifyTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen.last(), mismatch);
        }
        {
            DialogScript user; // cancelled: no result at all
            user.chooseFile(path);
            // init sets the event interval to 0, so the cancel is seen at progress 64 of 262144,
            // long before the verify ends.
            user.cancelProgressAt(64);
            run<WsCartridgeVerifyTask>(&window, rig->cart.get(), 1);
            QCOMPARE(user.seen, (QStringList{openGame, "progress Verifying cartridge 0..262144"}));
        }
    }

    void fileLongerThanTheSlotIsAnError() {
        auto rig = blank();
        QTemporaryDir dir;
        const QString path = dir.filePath("long.wsc");
        // The file is 262145 bytes, one more than the slot, so the task refuses it before any
        // progress dialog appears.
        QVERIFY(writeFile(path, randomBytes(slotBytes + 1, 2)));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        // Answers the error box whose text is checked below.
        user.press();
        run<WsCartridgeFlashTask>(&window, rig->cart.get(), 0);
        QCOMPARE(user.seen, (QStringList{openGame, "An error occured during operation.\n\nFile "
                                                   "too large for destination"}));
        QCOMPARE(user.parents.last(), &window);
    }

    void cancelledFlashWarnsAndShowsNoError() {
        auto rig = blank();
        QTemporaryDir dir;
        const QString path = dir.filePath("game.wsc");
        const QByteArray image = slotImage(8);
        QVERIFY(writeFile(path, image));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        user.press();
        // A cancel at 64 bytes stops the flash while it is still in the first of the slot's two
        // 0x20000-byte halves.
        user.cancelProgressAt(64);
        run<WsCartridgeFlashTask>(&window, rig->cart.get(), 2);
        QCOMPARE(user.seen,
                 (QStringList{openGame, "progress Writing data to cartridge 0..262144", aborted}));
        // The second block of the slot was never erased.
        QCOMPARE(toBytes(rig->usb->cartridge()->slot_contents(2)).mid(0x20000),
                 QByteArray(0x20000, '\xFF'));
    }

    // The 4 MiB save memory backed up; a save file restored with a slot
    // selected writes the same memory as with the whole cartridge; verify.
    void saveRoundTrip() {
        auto rig = blank();
        // A reference to the emulated chips, used to seed and read the save memory directly,
        // bypassing the tasks.
        sim_ws_cartridge& chips = *rig->usb->cartridge();
        // 0x400000 bytes is 4194304, the range shown in the backup's progress line.
        const QByteArray memory = randomBytes(0x400000, 17);
        chips.sram().write_run(0, reinterpret_cast<const unsigned char*>(memory.constData()),
                               0x400000);
        QTemporaryDir dir;
        QWidget window;
        const QString backup = dir.filePath("save_backup.wsf");
        {
            DialogScript user;
            user.chooseFile(backup);
            // Slot 3 is passed, yet the progress range shows that the whole 4 MiB memory is read.
            run<WsCartridgeBackupSaveTask>(&window, rig->cart.get(), 3);
            QCOMPARE(user.seen,
                     (QStringList{"save Save File [WonderSwan File (*.wsf);;All files (*)] "
                                  "save_backup.wsf",
                                  "progress Creating game save backup 0..4194304"}));
        }
        QCOMPARE(readFile(backup), memory);

        // The save file is 0x8000 = 32768 bytes, the range of both the restore's progress line and
        // its read-back line.
        const QByteArray save = randomBytes(0x8000, 19);
        const QString path = dir.filePath("save.wsf");
        QVERIFY(writeFile(path, save));
        // Slot 2 and slot -1 must give the same result. The memory is reseeded before each pass,
        // so the second pass does not inherit the first pass's write.
        for (int slot : {2, -1}) {
            chips.sram().write_run(0, reinterpret_cast<const unsigned char*>(memory.constData()),
                                   0x400000);
            DialogScript user;
            user.chooseFile(path);
            run<WsCartridgeRestoreSaveTask>(&window, rig->cart.get(), slot);
            QCOMPARE(user.seen,
                     (QStringList{"open Open File [WonderSwan File (*.wsf);;All Files (*)]",
                                  "progress Restoring save data to cartridge 0..32768",
                                  readBack + " 0..32768"}));
            QCOMPARE(toBytes(chips.sram_contents(0, 0x8000)), save);
            // The 0x1000 bytes after the file's end still hold the seeded memory, so the restore
            // writes only as many bytes as the file holds.
            QCOMPARE(toBytes(chips.sram_contents(0x8000, 0x1000)), memory.mid(0x8000, 0x1000));
        }
        // The verify-save task's open dialog carries its own filter text, which differs from the
        // restore's.
        const QString openSave = "open Open File [WonderSwan Color (*.wsf);;All Files (*)]";
        {
            DialogScript user;
            user.chooseFile(path);
            user.press();
            run<WsCartridgeVerifySaveTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen,
                     (QStringList{openSave, "progress Verifying cartridge 0..32768", match}));
        }
        // Changes the lowest bit of the last byte in the 32768-byte range. The mismatch is found
        // only if the verify reads to the very end.
        chips.sram().poke(0x7FFF, static_cast<unsigned char>(save[0x7FFF] ^ 1));
        {
            DialogScript user;
            user.chooseFile(path);
            user.press();
            run<WsCartridgeVerifySaveTask>(&window, rig->cart.get(), 0);
            QCOMPARE(user.seen.last(), mismatch);
        }
    }

    void cancelledSaveRestoreWarns() {
        auto rig = blank();
        QTemporaryDir dir;
        const QString path = dir.filePath("save.wsf");
        // A 0x40000-byte save file, so the cancel at 64 lands early in its write.
        QVERIFY(writeFile(path, randomBytes(0x40000, 4)));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        user.press();
        user.cancelProgressAt(64);
        run<WsCartridgeRestoreSaveTask>(&window, rig->cart.get(), -1);
        QCOMPARE(user.seen.last(), aborted);
        // Three lines are expected: the open dialog, the progress and the warning. No read-back
        // runs after a cancel.
        QCOMPARE(user.seen.size(), 3);
    }

    void cancellingTheFileDialogEndsEveryTask() {
        auto rig = blank();
        QWidget window;
        cartridge* cart = rig->cart.get();
        // The baseline is taken after blank(), so only transfers made by the tasks would count.
        const std::uint64_t before = rig->usb->transfer_count();
        // Passes 0 to 5 run the six cartridge tasks in the order of the switch below.
        for (int task = 0; task < 6; ++task) {
            DialogScript user;
            user.cancelFileDialog();
            switch (task) {
            case 0:
                run<WsCartridgeBackupTask>(&window, cart, 0);
                break;
            case 1:
                run<WsCartridgeFlashTask>(&window, cart, 0);
                break;
            case 2:
                run<WsCartridgeVerifyTask>(&window, cart, 0);
                break;
            case 3:
                run<WsCartridgeBackupSaveTask>(&window, cart, 0);
                break;
            case 4:
                run<WsCartridgeRestoreSaveTask>(&window, cart, 0);
                break;
            default:
                run<WsCartridgeVerifySaveTask>(&window, cart, 0);
                break;
            }
            // Only the cancelled file dialog is seen; no task goes on to a progress dialog or a
            // message.
            QCOMPARE(user.seen.size(), 1);
        }
        // No USB transfer happened at all, so each task stopped before it touched the cartridge.
        QCOMPARE(rig->usb->transfer_count(), before);
    }

    void unreadableOrUnwritableFiles() {
        auto rig = blank();
        cartridge* cart = rig->cart.get();
        QTemporaryDir dir;
        QWidget window;
        const std::uint64_t before = rig->usb->transfer_count();
        for (int task = 0; task < 6; ++task) {
            // The folder is made again on each pass, because the previous pass's callback removed
            // it.
            const QString folder = dir.filePath("gone");
            QVERIFY(QDir().mkpath(folder));
            const QString path = folder + "/file";
            QVERIFY(writeFile(path, randomBytes(64, 1)));
            // The backup tasks write to the chosen file. Since it existed when it was chosen, they
            // first ask whether to replace it.
            const bool backup = task == 0 || task == 3;
            DialogScript user;
            // The callback removes the folder after the file is chosen, leaving the task with a
            // path that no longer exists.
            user.chooseFile(path, [folder] { QDir(folder).removeRecursively(); });
            if (backup)
                user.press(QMessageBox::Yes); // "replace it?"
            // Answers the error box whose text is compared below.
            user.press();
            // The reading tasks report this text; the two backup cases replace it with the
            // destination text.
            QString expected = "Unable to open file";
            switch (task) {
            case 0:
                run<WsCartridgeBackupTask>(&window, cart, 0);
                expected = "Unable to open destination file";
                break;
            case 1:
                run<WsCartridgeFlashTask>(&window, cart, 0);
                break;
            case 2:
                run<WsCartridgeVerifyTask>(&window, cart, 0);
                break;
            case 3:
                run<WsCartridgeBackupSaveTask>(&window, cart, 0);
                expected = "Unable to open destination file";
                break;
            case 4:
                run<WsCartridgeRestoreSaveTask>(&window, cart, 0);
                break;
            default:
                run<WsCartridgeVerifySaveTask>(&window, cart, 0);
                break;
            }
            QCOMPARE(user.seen.last(), expected);
        }
        // Every failure happened before any cartridge access.
        QCOMPARE(rig->usb->transfer_count(), before);
    }

    // A cancelled game backup over an earlier file leaves that file as it was.
    void cancelledBackupKeepsTheEarlierFile() {
        auto rig = blank();
        QTemporaryDir dir;
        const QString path = dir.filePath("backup.wsc");
        // The earlier backup holds a short marker text, so any overwrite would show.
        QVERIFY(writeFile(path, "earlier"));
        QWidget window;
        DialogScript user;
        user.chooseFile(path);
        user.press(QMessageBox::Yes);
        // Cancels at 0x10000 = 65536 bytes, a quarter of the way into the 262144-byte slot.
        user.cancelProgressAt(0x10000);
        run<WsCartridgeBackupTask>(&window, rig->cart.get(), 0);
        // Three lines are expected: the save dialog, the replace question and the progress. No
        // warning follows a cancelled backup.
        QCOMPARE(user.seen.size(), 3);
        QCOMPARE(readFile(path), QByteArray("earlier"));
        // Hidden files are listed too, so a partial file left beside backup.wsc would also fail
        // this check.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"backup.wsc"});
    }
};

// QTEST_MAIN supplies main with the application object the widgets need. The moc include adds the
// meta-object code for the Q_OBJECT class defined in this file.
QTEST_MAIN(WsCartridgeTasksTest)
#include "ws_cartridge_tasks_qtest.moc"
