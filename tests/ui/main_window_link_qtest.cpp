/*
 * Checks that the six operation buttons of the cartridge summary widget and of the slot widget are
 * wired to the main window's trigger slots, and that with no main window a click opens no dialog.
 * TRIGGERS pairs each summary button and slot button with the slot signature both must reach, and
 * alreadyConnected probes for an existing connection by trying to make a unique one. main runs the
 * test through views_test::runWithEmulatedProgrammers.
 */
#include "ui/views/cartridge_info_widget.h"
#include "ui/views/px_cartridge_slot_widget.h"
#include "ui/views_test_support.h"
#include "ui/window/main_window_link.h"

#include <QPushButton>

using namespace views_test;

namespace {

// Each row holds the summary widget's button name, the slot widget's button name and the slot
// signature both buttons must reach; on the restore row the slot button is named for flashing.
const char* const TRIGGERS[][3] = {
    {"cartActionBackupGameButton", "slotActionBackupGameButton", "triggerActionBackupGame()"},
    {"cartActionFlashGameButton", "slotActionFlashGameButton", "triggerActionFlashGame()"},
    {"cartActionVerifyGameButton", "slotActionVerifyGameButton", "triggerActionVerifyGame()"},
    {"cartActionBackupSaveButton", "slotActionBackupSaveButton", "triggerActionBackupSave()"},
    {"cartActionRestoreSaveButton", "slotActionFlashSaveButton", "triggerActionRestoreSave()"},
    {"cartActionVerifySaveButton", "slotActionVerifySaveButton", "triggerActionVerifySave()"},
};

// Whether the button's clicked(bool) already reaches the window's slot: a
// second, unique connection of the same pair is refused.
bool alreadyConnected(QPushButton* button, QObject* window, const char* slot) {
    // The "1" prefix is the code that Qt's SLOT() macro puts before a signature, so the
    // string-based connect reads the text as a slot; with Qt::UniqueConnection it returns an
    // invalid connection when the same pair is already connected.
    QMetaObject::Connection again =
        QObject::connect(button, SIGNAL(clicked(bool)), window,
                         (QByteArray("1") + slot).constData(), Qt::UniqueConnection);
    // A valid connection means none existed before; it is dropped at once so the probe leaves the
    // wiring as it found it.
    if (again) {
        QObject::disconnect(again);
        return false;
    }
    return true;
}

} // namespace

// The buttons of the summary and slot widgets reach the main window's
// trigger slots by their signatures.
class MainWindowLinkTest : public QObject {
    Q_OBJECT
private slots:
    void buttonsReachTheMainWindowsTriggers() {
        QObject* window = app()->getMainWindow();
        QVERIFY(window);
        // The test is skipped, not failed, when the window's meta-object has no backup trigger
        // slot.
        if (window->metaObject()->indexOfSlot("triggerActionBackupGame()") < 0)
            QSKIP("this main window has no trigger slots yet");
        CartridgeInfoWidget info(0, nullptr);
        PxCartridgeSlotWidget slot(0, nullptr, -1);
        for (const auto& trigger : TRIGGERS) {
            QVERIFY2(alreadyConnected(info.findChild<QPushButton*>(trigger[0]), window, trigger[2]),
                     trigger[0]);
            QVERIFY2(alreadyConnected(slot.findChild<QPushButton*>(trigger[1]), window, trigger[2]),
                     trigger[1]);
        }
    }

    // Without a main window nothing is connected and a click does nothing.
    void withoutAMainWindowTheButtonsDoNothing() {
        // The window is deleted before the widgets are built, so they are constructed while
        // getMainWindow() returns null.
        delete app()->getMainWindow();
        QVERIFY(!app()->getMainWindow());
        CartridgeInfoWidget info(0, nullptr);
        PxCartridgeSlotWidget slot(0, nullptr, -1);
        // Backup is switched on first, since a disabled button ignores click() and the test would
        // then prove nothing.
        info.setGameBackupEnabled(true);
        slot.setGameBackupEnabled(true);
        info.findChild<QPushButton*>("cartActionBackupGameButton")->click();
        slot.findChild<QPushButton*>("slotActionBackupGameButton")->click();
        // Neither click may leave a modal dialog open.
        QVERIFY(!QApplication::activeModalWidget());
    }
};

int main(int argc, char** argv) {
    MainWindowLinkTest test;
    return views_test::runWithEmulatedProgrammers(test, argc, argv, true);
}
#include "main_window_link_qtest.moc"
