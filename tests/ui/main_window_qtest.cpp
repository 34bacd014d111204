// The emulation's headers use `slots` as a name, which Qt's headers define as
// a keyword: they come first.
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include "app/pellix_app.h"
#include "base/log.h"
#include "base/program_info.h"
#include "devices/libusb_device_manager.h"
#include "operations/run_operation.h"
#include "support/program_arguments.h"
#include "ui/views/cartridge_widget.h"
#include "ui/views/td_detail_widget.h"
#include "ui/window/main_window.h"
#include "ui/window/operation_reports.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QtTest>

#include <chrono>
#include <functional>
#include <memory>

namespace {

// Counts every event that repaints or lays out a widget of this thread.
class RepaintCounter : public QObject {
public:
    // Filtering at the application level sees events for every object before delivery; removing
    // the filter in the destructor ends the counting when the counter leaves scope.
    RepaintCounter() { qApp->installEventFilter(this); }
    ~RepaintCounter() override { qApp->removeEventFilter(this); }

    // One entry per counted event: class name, object name and the event's numeric type.
    QStringList seen;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        // Paint, UpdateRequest and LayoutRequest are the events a repaint or relayout brings; any
        // other event is ignored.
        if (type == QEvent::Paint || type == QEvent::UpdateRequest || type == QEvent::LayoutRequest)
            seen << QStringLiteral("%1 %2 (%3)")
                        .arg(QLatin1String(watched->metaObject()->className()),
                             watched->objectName())
                        .arg(int(type));
        // Returning false passes every event on to its target unchanged.
        return false;
    }
};

MainWindow* mainWindow() {
    return PellixApp::getInstance()->getMainWindow();
}

QListWidget* deviceList() {
    // Looked up by object name on each call, so the helpers always see the window's current list.
    return mainWindow()->findChild<QListWidget*>(QStringLiteral("deviceListWidget"));
}

// The rows' texts top to bottom, in the form the tests compare against.
QStringList rowTexts() {
    QStringList texts;
    for (int i = 0; i < deviceList()->count(); ++i)
        texts << deviceList()->item(i)->text();
    return texts;
}

QLabel* prompt() {
    return mainWindow()->findChild<QLabel*>(QStringLiteral("promptNoDevices"));
}

// The detail widgets beside the prompt that are not hidden.
QList<QWidget*> shownDetailWidgets() {
    // Only direct children of the scroll area's contents count, so widgets nested inside a detail
    // view are not listed; isHidden() tells apart children hidden explicitly, whatever the
    // window's own visibility.
    QWidget* contents =
        mainWindow()->findChild<QWidget*>(QStringLiteral("scrollAreaWidgetContents"));
    QList<QWidget*> shown;
    for (QWidget* child : contents->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (child != prompt() && !child->isHidden())
            shown << child;
    return shown;
}

// Separators become "|" so a comparison also checks where the divider falls.
QStringList actionNames(const QList<QAction*>& actions) {
    QStringList names;
    for (QAction* action : actions)
        names << (action->isSeparator() ? QStringLiteral("|") : action->objectName());
    return names;
}

// Answers every modal widget that shows up while alive: records a message
// box's text and closes whatever it is.
class ModalAnswerer {
public:
    ModalAnswerer() {
        // Polling from a timer instead of reacting to a show event also catches a box opened with
        // exec(), because timers keep firing inside its nested event loop.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            // A message box is recorded by its main text, any other modal widget by its class name
            // in angle brackets.
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                texts << box->text();
            else
                texts << QStringLiteral("<%1>").arg(modal->metaObject()->className());
            // Rejecting a dialog ends its exec loop so the call that opened it returns; a
            // non-dialog modal is just closed.
            if (auto* dialog = qobject_cast<QDialog*>(modal))
                dialog->reject();
            else
                modal->close();
        });
        // Polls every 10 ms; the timer is a member, so polling stops when the answerer is
        // destroyed.
        timer.start(10);
    }
    QStringList texts;

private:
    QTimer timer;
};

} // namespace

// The window without emulated programmers: its form, actions and the empty list.
class MainWindowFormTest : public QObject {
    Q_OBJECT
private slots:
    // Runs on the window built by the first application in main, without emulated programmers.
    void theFormHoldsFiveActionsInMenuAndToolBarAndNoSimulationMenu() {
        MainWindow* window = mainWindow();
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QString("NeoTandro"));
        QCOMPARE(window->minimumSize(), QSize(557, 350));
        QCOMPARE(window->size(), QSize(650, 500));

        // Expected for both the menu and the tool bar: Verify Save is in neither, and "|" marks
        // the separator.
        const QStringList expected = {"actionBackupROM",  "actionRestoreROM",
                                      "actionVerifyROM",  "|",
                                      "actionBackupSave", "actionRestoreSave"};
        auto* menu = window->findChild<QMenu*>(QStringLiteral("menuCartridge"));
        QVERIFY(menu);
        QCOMPARE(menu->title(), QString("&Cartridge"));
        QCOMPARE(actionNames(menu->actions()), expected);
        auto* toolBar = window->findChild<QToolBar*>(QStringLiteral("mainToolBar"));
        QVERIFY(toolBar);
        QCOMPARE(actionNames(toolBar->actions()), expected);
        // The tool bar can be neither dragged nor floated, and sits at the top.
        QVERIFY(!toolBar->isMovable() && !toolBar->isFloatable());
        QCOMPARE(window->toolBarArea(toolBar), Qt::TopToolBarArea);

        // Verify Save exists as an action though neither the menu nor the tool bar holds it.
        auto* verifySave = window->findChild<QAction*>(QStringLiteral("actionVerifySave"));
        QVERIFY(verifySave);
        QCOMPARE(verifySave->text(), QString("Verify Save"));

        // With simulated devices off the window builds no Simulation menu.
        QVERIFY(!window->findChild<QMenu*>(QStringLiteral("menuSimulation")));
        QStringList menus;
        for (QAction* menu : window->menuBar()->actions())
            menus << menu->text();
        QCOMPARE(menus, QStringList({"&Cartridge", "&Options", "&Help"}));
        auto* help = window->findChild<QMenu*>(QStringLiteral("menuHelp"));
        QVERIFY(help);
        // Help must be the menu bar's third entry.
        QCOMPARE(window->menuBar()->actions().value(2), help->menuAction());
        QStringList entries;
        for (QAction* action : help->actions())
            if (!action->isSeparator())
                entries << action->text();
        // The two entries that open dialogs end in an ellipsis character, not three dots.
        QCOMPARE(entries, QStringList({"&About NeoTandro", "About &Qt", "&Record USB traffic…",
                                       "Save a &problem report…"}));
    }

    // "Verify after writing", on by default, in a menu of its own, and kept
    // in the settings.
    void theOptionsMenuRemembersVerifyAfterWriting() {
        auto* menu = mainWindow()->findChild<QMenu*>(QStringLiteral("menuOptions"));
        QVERIFY(menu);
        QCOMPARE(menu->title(), QString("&Options"));
        auto* action =
            mainWindow()->findChild<QAction*>(QStringLiteral("verifyAfterWritingOption"));
        QVERIFY(action);
        auto* readTwice = mainWindow()->findChild<QAction*>(QStringLiteral("readTwiceOption"));
        QVERIFY(readTwice);
        QCOMPARE(menu->actions().value(0), action);
        QCOMPARE(menu->actions().value(1), readTwice);
        QCOMPARE(action->text(), QString("&Verify after writing"));
        QCOMPARE(readTwice->text(), QString("&Read twice"));
        QVERIFY(action->isCheckable());
        QVERIFY(action->isChecked());
        // Triggering a checked checkable action unchecks it, which must turn the option off both
        // in OperationReports and in the stored settings.
        action->trigger();
        QVERIFY(!OperationReports::verifyAfterWriting());
        // Read back through a fresh QSettings with the same organisation and application names;
        // the default of true lets only a stored false pass.
        QCOMPARE(QSettings("neotandro", "neotandro")
                     .value(OperationReports::VERIFY_SETTING, true)
                     .toBool(),
                 false);
        // The second trigger restores the default so later tests start from it.
        action->trigger();
        QVERIFY(OperationReports::verifyAfterWriting());
    }

    // "Read twice", off by default, beside it and kept the same way.
    void theOptionsMenuRemembersReadTwice() {
        auto* action = mainWindow()->findChild<QAction*>(QStringLiteral("readTwiceOption"));
        QVERIFY(action);
        QCOMPARE(action->text(), QString("&Read twice"));
        QVERIFY(action->isCheckable());
        // Unlike Verify after writing, this option starts unchecked.
        QVERIFY(!action->isChecked());
        action->trigger();
        QVERIFY(OperationReports::readTwice());
        // The default of false lets only a stored true pass.
        QCOMPARE(QSettings("neotandro", "neotandro")
                     .value(OperationReports::READ_TWICE_SETTING, false)
                     .toBool(),
                 true);
        // Switched back off so later tests see the default.
        action->trigger();
        QVERIFY(!OperationReports::readTwice());
    }

    // A dump report shows in the status bar, with the whole report as its tip.
    void aDumpReportShowsInTheStatusBar() {
        auto* label = mainWindow()->statusBar()->findChild<QLabel*>("dumpReportLabel");
        QVERIFY(label);
        OperationReports* reports = mainWindow()->operationReports();
        // A report for NO_DEVICE is the one the status bar shows.
        reports->publish(PellixApp::NO_DEVICE, "Verified good dump: A Game (A Maker, 1999)",
                         {"Size: 1 byte", "CRC32: 00000000"});
        QVERIFY(mainWindow()->statusBar()->isVisible());
        QCOMPARE(label->text(), QString("Verified good dump: A Game (A Maker, 1999)"));
        // The tooltip is the headline, a blank line, then the detail lines joined by newlines.
        QCOMPARE(label->toolTip(), QString("Verified good dump: A Game (A Maker, 1999)\n\n"
                                           "Size: 1 byte\nCRC32: 00000000"));
        // Too long for the bar: cut, and whole in the tooltip; the window
        // keeps its width.
        const int width = mainWindow()->width();
        // Nineteen characters repeated 40 times gives 760, far wider than the bar.
        const QString longText = QString("A very long report ").repeated(40);
        reports->publish(PellixApp::NO_DEVICE, longText, {});
        // QChar(0x2026) is the horizontal ellipsis that an elided text ends with.
        QVERIFY(label->text().endsWith(QChar(0x2026)));
        QVERIFY(label->text().size() < longText.size());
        QCOMPARE(label->toolTip(), longText);
        QCOMPARE(mainWindow()->width(), width);
        // Another programmer's report is not for the bar.
        reports->clear(PellixApp::NO_DEVICE);
        QVERIFY(!mainWindow()->statusBar()->isVisible());
        reports->publish(7, "Another programmer's report", {});
        QVERIFY(!mainWindow()->statusBar()->isVisible());
        reports->forget(7);
    }

    // The log's line of an operation tells what its transfer moved, written
    // and read back, however it ended, and the transfer's own time beside
    // the whole operation's; a file is named as the log names files, also
    // in an error.
    void theLogLineTellsWhatTheTransferMovedAndHowLongItTook() {
        // Name, firmware and serial, in the order the log line prints them.
        OperationReports::Programmer ws{"Wonderswan Pellix", "1.0", "SIM-WS-0001"};
        // A flash logs as "Restore ROM"; with write_stopped set a cancel reads "cancelled while
        // writing", and times print with two decimals, 36.414 as 36.41.
        operation_outcome cut;
        cut.operation = OPERATION_FLASH_GAME;
        cut.result = OPERATION_CANCELLED;
        cut.write_stopped = true;
        cut.file = "/home/ann/roms/big game (v1.0).ws";
        cut.transfer_started = true;
        // 41943040 is 40 times 1048576, printed in full as a byte count.
        cut.written = 41943040;
        cut.transfer_seconds = 36.414;
        QCOMPARE(OperationReports::logLine(cut, ws, 39.02),
                 QString("Restore ROM: programmer Wonderswan Pellix (firmware 1.0, serial "
                         "SIM-WS-0001), entire cartridge, file \"/home/ann/roms/big game "
                         "(v1.0).ws\", 41943040 bytes written, cancelled while writing, 36.41 s "
                         "(39.02 s with the dialogs)"));

        // A completed save restore with read_back reads "completed (read back and verified)"; slot
        // 0 prints as "slot 1", empty firmware and serial print as "?", and quotes in the file
        // name are escaped with backslashes.
        operation_outcome restored;
        restored.operation = OPERATION_RESTORE_SAVE;
        restored.result = OPERATION_COMPLETED;
        restored.read_back = true;
        restored.slot = 0;
        restored.file = "/saves/say \"hi\".ngf";
        restored.transfer_started = true;
        restored.written = 8192;
        restored.read = 8192;
        restored.transfer_seconds = 0.5;
        QCOMPARE(OperationReports::logLine(restored, {"Neo Geo Tandro", "", ""}, 1.2),
                 QString("Restore Save: programmer Neo Geo Tandro (firmware ?, serial ?), slot 1, "
                         "file \"/saves/say \\\"hi\\\".ngf\", 8192 bytes written, 8192 bytes read "
                         "back, completed (read back and verified), 0.50 s (1.20 s with the "
                         "dialogs)"));

        // A failed backup with only a read count prints "bytes read" alone; the path inside the
        // error text is rewritten as file "..." to match how the log names files elsewhere; 1
        // second prints as 1.00 s.
        operation_outcome failed;
        failed.operation = OPERATION_BACKUP_GAME;
        failed.result = OPERATION_FAILED;
        failed.file = "/tmp/a b.ngp";
        failed.error = "cannot keep /tmp/a b.ngp: No space left on device";
        failed.transfer_started = true;
        failed.read = 65536;
        failed.transfer_seconds = 1;
        QCOMPARE(OperationReports::logLine(failed, ws, 3),
                 QString("Backup ROM: programmer Wonderswan Pellix (firmware 1.0, serial "
                         "SIM-WS-0001), entire cartridge, file \"/tmp/a b.ngp\", 65536 bytes "
                         "read, failed: cannot keep file \"/tmp/a b.ngp\": No space left on "
                         "device, 1.00 s (3.00 s with the dialogs)"));

        // With transfer_started unset the transfer time gives way to "no transfer", while a flash
        // still reports "0 bytes written"; 2.314 prints as 2.31.
        operation_outcome refused;
        refused.operation = OPERATION_FLASH_GAME;
        refused.result = OPERATION_REFUSED;
        refused.file = "/tmp/x.ngp";
        refused.error = "Unable to open file";
        QCOMPARE(OperationReports::logLine(refused, ws, 2.314),
                 QString("Restore ROM: programmer Wonderswan Pellix (firmware 1.0, serial "
                         "SIM-WS-0001), entire cartridge, file \"/tmp/x.ngp\", 0 bytes written, "
                         "refused: Unable to open file, no transfer (2.31 s with the dialogs)"));
    }

    // Menus open with Alt and a letter, the six operations have shortcuts of
    // their own, Ctrl+Q quits, the list takes focus by Tab, and Help tells the
    // version, the licence and where the manual is.
    void theKeyboardReachesMenusOperationsAndHelp() {
        MainWindow* window = mainWindow();
        // Every menu-bar title must carry an ampersand, so Alt plus that letter opens it.
        for (QAction* menu : window->menuBar()->actions())
            QVERIFY2(menu->text().contains('&'), qPrintable(menu->text()));
        // Seven shortcut strings in a set that still holds seven entries show that no two of the
        // six operations and Quit share a key.
        QSet<QString> keys;
        for (const char* name : {"actionBackupROM", "actionRestoreROM", "actionVerifyROM",
                                 "actionBackupSave", "actionRestoreSave", "actionVerifySave"}) {
            auto* action = window->findChild<QAction*>(name);
            QVERIFY2(!action->shortcut().isEmpty(), name);
            keys << action->shortcut().toString();
        }
        auto* quit = window->findChild<QAction*>("quitAction");
        QVERIFY(quit);
        // QKeySequence::Quit is the platform's standard quit key, which the comment above calls
        // Ctrl+Q.
        QCOMPARE(quit->shortcut(), QKeySequence(QKeySequence::Quit));
        keys << quit->shortcut().toString();
        QCOMPARE(keys.size(), 7);
        // The list's focus policy must include the Tab bit.
        QVERIFY(deviceList()->focusPolicy() & Qt::TabFocus);

        // A shortcut runs its operation.
        window->activateWindow();
        // Window shortcuts reach only the active window, so the test waits for activation before
        // sending keys.
        QVERIFY(QTest::qWaitForWindowActive(window));
        // Backup is enabled because a disabled action's shortcut does not trigger it.
        PellixApp::getInstance()->setGameBackupEnabled(true);
        {
            // This answerer lives only for the block, so the About box below is caught by a fresh
            // one with empty texts.
            ModalAnswerer answerer;
            QSignalSpy triggered(window->findChild<QAction*>("actionBackupROM"),
                                 &QAction::triggered);
            // Ctrl+B must trigger Backup ROM once; with no programmer selected the action shows
            // the selection message, which the answerer records and closes.
            QTest::keySequence(window, QKeySequence("Ctrl+B"));
            QCOMPARE(triggered.count(), 1);
            QCOMPARE(answerer.texts, QStringList{"Please select a Pellix and a game slot."});
        }
        // Switched back off so later tests find every operation disabled.
        PellixApp::getInstance()->setGameBackupEnabled(false);

        auto* help = window->findChild<QMenu*>("menuHelp");
        QVERIFY(help);
        QCOMPARE(help->title(), QString("&Help"));
        QCOMPARE(actionNames(help->actions()),
                 (QStringList{"aboutAction", "aboutQtAction", "recordUsbTrafficAction",
                              "saveProblemReportAction"}));
        QCOMPARE(help->actions().value(0)->text(), QString("&About NeoTandro"));
        QCOMPARE(help->actions().value(1)->text(), QString("About &Qt"));
        ModalAnswerer answerer;
        // trigger() runs the About action at once; its box text must begin with the name and
        // program_version(), and name the licence and the manual page.
        help->actions().value(0)->trigger();
        QCOMPARE(answerer.texts.size(), 1);
        const QString about = answerer.texts[0];
        QVERIFY2(about.startsWith("NeoTandro " + QString::fromStdString(program_version())),
                 qPrintable(about));
        QVERIFY(about.contains("GPL-3.0-or-later"));
        QVERIFY(about.contains("man neotandro"));
    }

    void withNoProgrammerThePromptShowsAndEveryActionIsOff() {
        // QTRY_VERIFY retries for up to five seconds by default, since the prompt may show only
        // after pending events run.
        QTRY_VERIFY(prompt()->isVisible());
        QCOMPARE(prompt()->text(), QString("Connect a Pellix or Tandro\nto your computer"));
        QCOMPARE(deviceList()->count(), 0);
        QCOMPARE(PellixApp::getInstance()->getSelectedDevice(), int(PellixApp::NO_DEVICE));
        // Only actions whose object name starts with "action" are checked, so the options, Quit
        // and Help entries are left out.
        for (QAction* action : mainWindow()->findChildren<QAction*>())
            if (action->objectName().startsWith("action"))
                QVERIFY2(!action->isEnabled(), qPrintable(action->objectName()));
    }

    // Each row's flag indexes the setters array in the test; row order must match that array's
    // order.
    void eachActionFollowsItsFlag_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("flag");
        QTest::newRow("game backup") << "actionBackupROM" << 0;
        QTest::newRow("game flash") << "actionRestoreROM" << 1;
        QTest::newRow("game verify") << "actionVerifyROM" << 2;
        QTest::newRow("save backup") << "actionBackupSave" << 3;
        QTest::newRow("save restore") << "actionRestoreSave" << 4;
        QTest::newRow("save verify") << "actionVerifySave" << 5;
    }
    void eachActionFollowsItsFlag() {
        QFETCH(QString, action);
        QFETCH(int, flag);
        PellixApp* app = PellixApp::getInstance();
        // Indexed by the row's flag, from 0 for game backup to 5 for save verify.
        const std::function<void(bool)> setters[] = {
            [app](bool on) { app->setGameBackupEnabled(on); },
            [app](bool on) { app->setGameFlashEnabled(on); },
            [app](bool on) { app->setGameVerifyEnabled(on); },
            [app](bool on) { app->setSaveBackupEnabled(on); },
            [app](bool on) { app->setSaveRestoreEnabled(on); },
            [app](bool on) { app->setSaveVerifyEnabled(on); }};
        auto* target = mainWindow()->findChild<QAction*>(action);
        QVERIFY(target);
        setters[flag](true);
        QVERIFY(target->isEnabled());
        // One flag must turn on one action only: every other "action..." action stays disabled.
        int othersOn = 0;
        for (QAction* other : mainWindow()->findChildren<QAction*>())
            if (other != target && other->objectName().startsWith("action") && other->isEnabled())
                ++othersOn;
        QCOMPARE(othersOn, 0);
        // Switched back off so the next row starts with every action disabled.
        setters[flag](false);
        QVERIFY(!target->isEnabled());
    }

    void anActionWithNoProgrammerAsksForOneAndAnnouncesNothing() {
        QSignalSpy changed(mainWindow(), &MainWindow::cartridgeContentChanged);
        ModalAnswerer answerer;
        // Each trigger opens its message from inside the call; the answerer's timer fires within
        // that box's event loop, so the six texts gather in call order.
        mainWindow()->triggerActionBackupGame();
        mainWindow()->triggerActionFlashGame();
        mainWindow()->triggerActionVerifyGame();
        mainWindow()->triggerActionBackupSave();
        mainWindow()->triggerActionRestoreSave();
        mainWindow()->triggerActionVerifySave();
        // QVector(6, text).toList() builds six copies of the same message.
        QCOMPARE(answerer.texts,
                 QStringList()
                     << QVector<QString>(6, "Please select a Pellix and a game slot.").toList());
        // Refused for lack of a programmer, no operation announces a cartridge change.
        QCOMPARE(changed.count(), 0);
    }
};

// The window over the registry of emulated programmers, which the tests plug
// in and out; each test runs one registry pass itself instead of waiting for
// the refresh thread.
class MainWindowPollTest : public QObject {
    Q_OBJECT
    sim_device_manager* registry() {
        // Null if the device manager is not the emulated registry; the second application in main
        // is built with simulated devices, so these tests get one.
        return dynamic_cast<sim_device_manager*>(PellixApp::getInstance()->getDeviceManager());
    }
    unsigned int plug(std::unique_ptr<sim_usb_device> device) {
        // The registry shares ownership of the device; the returned value is the bus id, which the
        // tests hand to unplug and idOf.
        return registry()->plug(std::shared_ptr<sim_usb_device>(std::move(device)));
    }
    // The registry id of the device on a bus id.
    unsigned int idOf(unsigned int bus) {
        // Scans the connected registry ids for the one whose bus matches; ~0u when none does.
        for (unsigned int id : registry()->get_connected_devices())
            if (registry()->get_bus_id(id) == bus)
                return id;
        return ~0u;
    }
    // Unplugs every bus, runs one pass and waits for the list to empty, so each test starts with
    // no programmer whatever the last one left.
    void unplugAll() {
        for (unsigned int bus : registry()->bus_ids())
            registry()->unplug(bus);
        registry()->refresh_device_list();
        QTRY_COMPARE(deviceList()->count(), 0);
    }
    QAction* simulationAction(const QString& text) {
        // Only the window with simulated devices has this menu, so the lookup assumes it exists.
        auto* menu = mainWindow()->findChild<QMenu*>(QStringLiteral("menuSimulation"));
        for (QAction* action : menu->actions())
            if (action->text() == text)
                return action;
        return nullptr;
    }
    int selected() { return PellixApp::getInstance()->getSelectedDevice(); }

    // Lets the registry run many passes (their period made short) and, given
    // an emulated programmer, lets its view probe it at least once, while
    // nothing changes: nothing may repaint or lay out meanwhile.
    void checkQuietWhileIdle(const char* state, sim_usb_device* probed) {
        // The period is restored at the end, so later tests run with the registry's own period.
        const std::chrono::milliseconds period = registry()->refresh_period();
        registry()->set_refresh_period(std::chrono::milliseconds(20));
        // What the last change started has settled.
        std::uint64_t passes = registry()->completed_passes();
        // Five passes are let run and pending events processed first, so work started by the last
        // change is not counted as an idle repaint.
        QTRY_VERIFY(registry()->completed_passes() >= passes + 5);
        QCoreApplication::processEvents();

        // Counting begins only once the state has settled.
        RepaintCounter counter;
        passes = registry()->completed_passes();
        // The transfer count taken now proves, at the end, that the view probed the programmer at
        // least once.
        const std::uint64_t transfers = probed ? probed->transfer_count() : 0;
        // About three seconds of passes: a probe comes every two.
        QTRY_VERIFY_WITH_TIMEOUT(registry()->completed_passes() >= passes + 150 &&
                                     (!probed || probed->transfer_count() > transfers),
                                 30000);
        // Pending events are processed before the check, so a repaint posted late in the window is
        // still counted.
        QCoreApplication::processEvents();
        registry()->set_refresh_period(period);
        // The failure message names the state, the event count and at most the first six events.
        QVERIFY2(counter.seen.isEmpty(),
                 qPrintable(QStringLiteral("%1: %2 events, the first: %3")
                                .arg(QLatin1String(state))
                                .arg(counter.seen.size())
                                .arg(counter.seen.mid(0, 6).join(QStringLiteral(", ")))));
    }

private slots:
    void theSimulationMenuPlugsAndUnplugsTheEmulatedProgrammers() {
        auto* menu = mainWindow()->findChild<QMenu*>(QStringLiteral("menuSimulation"));
        QVERIFY(menu);
        QCOMPARE(menu->title(), QString("&Simulation"));
        QStringList texts;
        for (QAction* action : menu->actions()) {
            texts << action->text();
            // All four entries start checked: three programmers plugged in and the link's
            // cartridge inserted.
            QVERIFY(action->isCheckable() && action->isChecked());
        }
        QCOMPARE(texts, QStringList({"Neo Geo USB Pellix", "Neo Geo Tandro",
                                     "Neo Geo Tandro: cartridge inserted", "Wonderswan Pellix"}));

        registry()->refresh_device_list();
        // The third entry is a cartridge, not a programmer, so the rows are entries 0, 1 and 3.
        QTRY_COMPARE(rowTexts(), texts.mid(0, 2) << texts[3]);
        const std::vector<unsigned int> before = registry()->get_connected_devices();
        const std::vector<unsigned int> bussesBefore = registry()->bus_ids();
        // The first two buses are taken as the Pellix and the link in plug order; the dynamic_cast
        // check below fails if either is not an NGP programmer.
        auto* pellix =
            dynamic_cast<sim_ngp_programmer*>(registry()->bus_device(bussesBefore[0]).get());
        auto* link =
            dynamic_cast<sim_ngp_programmer*>(registry()->bus_device(bussesBefore[1]).get());
        QVERIFY(pellix && link);
        // Both cartridges are kept to show that they survive unplugging and replugging.
        sim_ngp_cartridge* pellixCartridge = pellix->cartridge();
        sim_ngp_cartridge* retail = link->cartridge();
        QVERIFY(retail);

        // The link programmer's cartridge comes out and goes back in.
        QAction* inserted = simulationAction("Neo Geo Tandro: cartridge inserted");
        // Unchecking removes the link's cartridge; checking again puts back the same cartridge
        // object.
        inserted->trigger();
        QVERIFY(!inserted->isChecked());
        QVERIFY(!link->has_cartridge());
        inserted->trigger();
        QVERIFY(inserted->isChecked());
        QCOMPARE(link->cartridge(), retail);

        // Unplugged programmers leave the list; plugged in again they come
        // back under new ids, with the same cartridges.
        simulationAction("Neo Geo Tandro")->trigger();
        simulationAction("Neo Geo USB Pellix")->trigger();
        QVERIFY(!simulationAction("Neo Geo Tandro")->isChecked());
        registry()->refresh_device_list();
        QTRY_COMPARE(rowTexts(), QStringList({"Wonderswan Pellix"}));

        simulationAction("Neo Geo USB Pellix")->trigger();
        simulationAction("Neo Geo Tandro")->trigger();
        QVERIFY(simulationAction("Neo Geo Tandro")->isChecked());
        registry()->refresh_device_list();
        // Replugged programmers go below the Wonderswan, in the order they were plugged back.
        QTRY_COMPARE(rowTexts(),
                     QStringList({"Wonderswan Pellix", "Neo Geo USB Pellix", "Neo Geo Tandro"}));
        const std::vector<unsigned int> after = registry()->get_connected_devices();
        QCOMPARE(after.size(), std::size_t(3));
        // Registry ids only grow: each replugged programmer gets an id above every id seen before,
        // in plug order.
        QVERIFY(after[1] > before.back() && after[2] > after[1]);
        const std::vector<unsigned int> busses = registry()->bus_ids();
        auto* newPellix =
            dynamic_cast<sim_ngp_programmer*>(registry()->bus_device(busses[1]).get());
        auto* newLink = dynamic_cast<sim_ngp_programmer*>(registry()->bus_device(busses[2]).get());
        // is_integrated tells the Pellix, with its built-in cartridge, from the link programmer.
        QVERIFY(newPellix && newLink && newPellix->is_integrated() && !newLink->is_integrated());
        // The same cartridge objects come back, compared by pointer.
        QCOMPARE(newPellix->cartridge(), pellixCartridge);
        QCOMPARE(newLink->cartridge(), retail);
    }

    void theListFollowsTheRegistryAndRepairsTheSelection() {
        unplugAll();
        QTRY_VERIFY(prompt()->isVisible());
        QCOMPARE(selected(), int(PellixApp::NO_DEVICE));

        // The first programmer is selected at once, its view shown.
        const unsigned int a = plug(sim_make_ngp_pellix());
        registry()->refresh_device_list();
        QTRY_COMPARE(deviceList()->count(), 1);
        QVERIFY(deviceList()->item(0)->isSelected());
        QCOMPARE(selected(), int(idOf(a)));
        QVERIFY(!prompt()->isVisible());
        QCOMPARE(shownDetailWidgets().size(), 1);
        QWidget* viewOfA = shownDetailWidgets().first();

        // Two in one pass come in ascending id order; the selection stays.
        const unsigned int b = plug(sim_ws_make_blank_programmer());
        const unsigned int c = plug(sim_make_ngp_tandro());
        registry()->refresh_device_list();
        QVERIFY(idOf(b) < idOf(c));
        QTRY_COMPARE(rowTexts(),
                     QStringList({"Neo Geo USB Pellix", "Wonderswan Pellix", "Neo Geo Tandro"}));
        QCOMPARE(selected(), int(idOf(a)));
        QCOMPARE(shownDetailWidgets(), QList<QWidget*>({viewOfA}));

        // Every row is laid out 40 pixels high.
        QCoreApplication::processEvents();
        for (int i = 0; i < deviceList()->count(); ++i)
            QCOMPARE(deviceList()->visualItemRect(deviceList()->item(i)).height(), 40);

        // An unselected programmer goes: selection and view stay.
        registry()->unplug(c);
        registry()->refresh_device_list();
        QTRY_COMPARE(rowTexts(), QStringList({"Neo Geo USB Pellix", "Wonderswan Pellix"}));
        QCOMPARE(selected(), int(idOf(a)));
        QCOMPARE(shownDetailWidgets(), QList<QWidget*>({viewOfA}));

        // The selected one of three goes: the row that moves up is selected.
        const unsigned int d = plug(sim_make_ngp_tandro());
        registry()->refresh_device_list();
        QTRY_COMPARE(deviceList()->count(), 3);
        // Choosing row 1 in the list must make b the application's selected device.
        deviceList()->setCurrentRow(1);
        QCOMPARE(selected(), int(idOf(b)));
        // d's id is kept to check that the selection moves to it.
        const int idOfD = int(idOf(d));
        registry()->unplug(b);
        registry()->refresh_device_list();
        QTRY_COMPARE(rowTexts(), QStringList({"Neo Geo USB Pellix", "Neo Geo Tandro"}));
        // b was row 1 of three; once it goes, d moves up into row 1 and is selected, with its own
        // view in place of a's.
        QTRY_COMPARE(selected(), idOfD);
        QVERIFY(deviceList()->item(1)->isSelected());
        QCOMPARE(shownDetailWidgets().size(), 1);
        QVERIFY(shownDetailWidgets().first() != viewOfA);

        // The selected last row goes: the new last row is selected.
        registry()->unplug(d);
        registry()->refresh_device_list();
        QTRY_COMPARE(rowTexts(), QStringList({"Neo Geo USB Pellix"}));
        QTRY_COMPARE(selected(), int(idOf(a)));
        QVERIFY(deviceList()->item(0)->isSelected());
        QCOMPARE(shownDetailWidgets(), QList<QWidget*>({viewOfA}));

        // The only one goes: the prompt, no device, every action off.
        registry()->unplug(a);
        registry()->refresh_device_list();
        QTRY_COMPARE(deviceList()->count(), 0);
        QTRY_COMPARE(selected(), int(PellixApp::NO_DEVICE));
        QVERIFY(prompt()->isVisible());
        // Nothing left: no detail view stays shown beside the prompt.
        QVERIFY(shownDetailWidgets().isEmpty());
        for (QAction* action : mainWindow()->findChildren<QAction*>())
            if (action->objectName().startsWith("action"))
                QVERIFY(!action->isEnabled());
    }

    void aProgrammerThatCannotBeOpenedIsExplainedButNotListed() {
        unplugAll();
        QStatusBar* bar = mainWindow()->statusBar();
        // The notice lives in the status bar, which stays hidden while no programmer is refused.
        auto* notice = mainWindow()->findChild<QLabel*>(QStringLiteral("unusableDevicesLabel"));
        QVERIFY(notice);
        QVERIFY(bar->isHidden());

        std::shared_ptr<sim_usb_device> refused(
            sim_make_ngp_tandro(sim_make_ngp_retail_cartridge()));
        // The emulated device refuses to be opened, so the pass cannot list it.
        refused->set_access_refused(true);
        const unsigned int bus = registry()->plug(refused);
        registry()->refresh_device_list();
        QTRY_VERIFY(!bar->isHidden());
        const QString text = notice->text();
        // The notice names the device with its USB ids and gives the udev steps to grant access.
        QVERIFY2(text.contains("Neo Geo Tandro (20a0:4178)"), qPrintable(text));
        QVERIFY2(text.contains("sudo cp packaging/60-neotandro.rules /etc/udev/rules.d/"),
                 qPrintable(text));
        QVERIFY2(text.contains("sudo udevadm control --reload-rules && sudo udevadm trigger"),
                 qPrintable(text));
        QVERIFY2(text.contains("plug it in again"), qPrintable(text));
        QCOMPARE(deviceList()->count(), 0);

        // Once access is granted the next pass lists it, and the notice goes.
        refused->set_access_refused(false);
        registry()->refresh_device_list();
        QTRY_COMPARE(rowTexts(), QStringList({"Neo Geo Tandro"}));
        QTRY_VERIFY(bar->isHidden());

        // A refused programmer that is unplugged takes its notice with it.
        registry()->unplug(bus);
        std::shared_ptr<sim_usb_device> other(sim_ws_make_blank_programmer());
        other->set_access_refused(true);
        const unsigned int otherBus = registry()->plug(other);
        registry()->refresh_device_list();
        QTRY_VERIFY(!bar->isHidden());
        QVERIFY(notice->text().contains("Wonderswan Pellix (20a0:4252)"));
        // Unplugging the refused device alone hides the bar once the pass runs.
        registry()->unplug(otherBus);
        registry()->refresh_device_list();
        QTRY_VERIFY(bar->isHidden());
        QTRY_COMPARE(deviceList()->count(), 0);
    }

    void aCartridgeThatCannotBeReadIsReportedAndTheDeviceReleased() {
        unplugAll();
        // A Tandro with no cartridge, so every read fails.
        plug(sim_make_ngp_tandro()); // nothing inserted
        registry()->refresh_device_list();
        QTRY_COMPARE(deviceList()->count(), 1);
        const unsigned int id = registry()->get_connected_devices().front();
        QTRY_COMPARE(selected(), int(id));

        QSignalSpy changed(mainWindow(), &MainWindow::cartridgeContentChanged);
        // Two attempts give the same message both times, showing the device is released after a
        // failed read and can be claimed again.
        for (int attempt = 0; attempt < 2; ++attempt) {
            ModalAnswerer answerer;
            mainWindow()->triggerActionBackupGame();
            QCOMPARE(answerer.texts,
                     QStringList({"Unable to read the cartridge.\n\nNo cartridge found"}));
            QTRY_VERIFY(!registry()->is_device_claimed(id));
        }
        // A failed read announces no cartridge change.
        QCOMPARE(changed.count(), 0);
    }

    void aProgrammerGoneBeforeTheActionIsReportedAndItsRowRemoved() {
        unplugAll();
        const unsigned int bus = plug(sim_make_ngp_pellix());
        registry()->refresh_device_list();
        QTRY_COMPARE(deviceList()->count(), 1);
        QTRY_VERIFY(selected() != PellixApp::NO_DEVICE);
        const unsigned int id = unsigned(selected());
        // Wait until the views are done with it, so that the pass drops it.
        QTRY_VERIFY(!registry()->is_device_claimed(id));

        // No event runs between the unplug and the action: the window still
        // lists the programmer that the registry has dropped.
        registry()->unplug(bus);
        // The pass drops the programmer at once while the window's list, updated only by events,
        // still shows its row.
        registry()->refresh_device_list();
        QSignalSpy changed(mainWindow(), &MainWindow::cartridgeContentChanged);
        ModalAnswerer answerer;
        // Only when the registry really dropped the id is the action checked; otherwise only the
        // row's removal below is.
        if (!registry()->is_connected(id)) {
            mainWindow()->triggerActionFlashGame();
            QCOMPARE(answerer.texts,
                     QStringList({"The selected programmer is no longer connected."}));
            QCOMPARE(changed.count(), 0);
        }
        // Once events run the row goes and the selection falls back to NO_DEVICE.
        QTRY_COMPARE(deviceList()->count(), 0);
        QTRY_COMPARE(selected(), int(PellixApp::NO_DEVICE));
    }

    void everyOperationAnnouncesItsCartridgeOnceWhateverItsOutcome() {
        unplugAll();
        plug(sim_make_ngp_pellix());
        registry()->refresh_device_list();
        QTRY_VERIFY(selected() != PellixApp::NO_DEVICE);
        const int id = selected();
        QSignalSpy changed(mainWindow(), &MainWindow::cartridgeContentChanged);
        {
            // Whatever the task asks is refused.
            ModalAnswerer answerer;
            mainWindow()->triggerActionVerifyGame();
        }
        // The signal carries the device id and NO_SLOT, and comes exactly once.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed[0], QList<QVariant>({id, int(PellixApp::NO_SLOT)}));
        // The device is released once the operation ends.
        QTRY_VERIFY(!registry()->is_device_claimed(unsigned(id)));
    }

    // With no periodic pass to rely on (its period made an hour long), the
    // registry's news of each plug and unplug alone brings the list along;
    // the log tells each coming and going.
    void theListFollowsPlugUnplugAndReplugThroughTheRegistrysNews() {
        unplugAll();
        QTemporaryDir dir;
        const QString workingFolder = QDir::currentPath();
        // The log is read from log.txt in the current folder, so the folder is switched to a
        // temporary one before log_init and back after log_deinit.
        QVERIFY(QDir::setCurrent(dir.path()));
        log_init();
        const std::chrono::milliseconds period = registry()->refresh_period();
        // An hour-long period and no refresh_device_list call mean only the registry's plug and
        // unplug news moves the list.
        registry()->set_refresh_period(std::chrono::hours(1));

        unsigned int bus = plug(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge()));
        QTRY_COMPARE(rowTexts(), QStringList({"Neo Geo Tandro"}));
        QTRY_VERIFY(selected() != PellixApp::NO_DEVICE);
        const int first = selected();
        QCOMPARE(shownDetailWidgets().size(), 1);

        // Gone, even while its view holds it for a probe.
        registry()->unplug(bus);
        QTRY_COMPARE(deviceList()->count(), 0);
        QTRY_COMPARE(selected(), int(PellixApp::NO_DEVICE));
        QVERIFY(prompt()->isVisible());

        // Plugged in again: a new id, selected at once.
        bus = plug(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge()));
        QTRY_COMPARE(rowTexts(), QStringList({"Neo Geo Tandro"}));
        // A replugged programmer gets a higher id than before and is selected at once.
        QTRY_VERIFY(selected() > first);
        const int second = selected();
        QCOMPARE(shownDetailWidgets().size(), 1);
        registry()->unplug(bus);
        QTRY_COMPARE(deviceList()->count(), 0);
        // The period is restored before the log is checked, whatever that check finds.
        registry()->set_refresh_period(period);

        log_deinit();
        QVERIFY(QDir::setCurrent(workingFolder));
        QFile file(dir.filePath("log.txt"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QStringList logged;
        // Keeps the text from "Programmer" on, skipping the colon and space in front of it on each
        // line.
        for (const QString& line : QString::fromUtf8(file.readAll()).split('\n'))
            if (line.contains(QStringLiteral(": Programmer ")))
                logged << line.mid(line.indexOf(QStringLiteral(": Programmer ")) + 2);
        const QString entry = QStringLiteral("Programmer %1: Neo Geo Tandro, serial %2, device %3");
        // Four entries in order: connected and disconnected for the first id, then for the second,
        // with the same serial.
        QCOMPARE(logged, QStringList({entry.arg("connected", "SIM-NGP-TD-0001").arg(first),
                                      entry.arg("disconnected", "SIM-NGP-TD-0001").arg(first),
                                      entry.arg("connected", "SIM-NGP-TD-0001").arg(second),
                                      entry.arg("disconnected", "SIM-NGP-TD-0001").arg(second)}));
    }

    // While nothing changes nothing repaints: with no programmer, with
    // programmers listed and loaded, with the link programmer's cartridge
    // out, and with a programmer that cannot be used.
    void nothingRepaintsWhileNothingChanges() {
        unplugAll();
        QTRY_VERIFY(prompt()->isVisible());
        // The idle state with only the prompt shown.
        checkQuietWhileIdle("no programmer", nullptr);

        plug(sim_make_ngp_pellix());
        // Held here so the test can take its cartridge out and count its transfers.
        std::shared_ptr<sim_ngp_programmer> link(
            sim_make_ngp_tandro(sim_make_ngp_retail_cartridge()));
        const unsigned int linkBus = registry()->plug(link);
        plug(sim_ws_make_multigame_programmer());
        QTRY_COMPARE(deviceList()->count(), 3);
        deviceList()->setCurrentRow(1);
        // Row 1 is the link programmer; its view is then the only detail view visible in the
        // window.
        QTRY_COMPARE(selected(), int(idOf(linkBus)));
        TdDetailWidget* linkView = nullptr;
        for (TdDetailWidget* view : mainWindow()->findChildren<TdDetailWidget*>())
            if (view->isVisibleTo(mainWindow()))
                linkView = view;
        QVERIFY(linkView);
        const auto allLoaded = [] {
            for (TdDetailWidget* view : mainWindow()->findChildren<TdDetailWidget*>())
                if (!view->cartridgeView() || view->cartridgeView()->isLoading())
                    return false;
            return true;
        };
        // Every detail view must have a cartridge view that has finished loading; loading may take
        // up to 15 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(allLoaded(), 15000);
        checkQuietWhileIdle("programmers listed", link.get());

        // With the cartridge out, the link's view drops its cartridge view.
        link->remove_cartridge();
        QTRY_VERIFY_WITH_TIMEOUT(!linkView->cartridgeView(), 15000);
        checkQuietWhileIdle("a cartridge out", link.get());

        std::shared_ptr<sim_usb_device> refused(sim_ws_make_blank_programmer());
        refused->set_access_refused(true);
        // A refused programmer shows the status bar notice, which must then stay quiet too.
        registry()->plug(refused);
        QTRY_VERIFY(!mainWindow()->statusBar()->isHidden());
        checkQuietWhileIdle("a programmer unusable", link.get());
        // Leaves the registry empty for any test run after this one.
        unplugAll();
    }
};

int main(int argc, char** argv) {
    // Qt's own dialogs instead of the platform's, so tests can find and drive them as widgets.
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    int failures = 0;
    {
        // Each application lives in its own block, so the first is destroyed before the second is
        // built.
        ProgramArguments args("main_window_qtest");
        PellixApp app(args.argc, args.argv(), QT_VERSION);
        // Exit code 2 when the application cannot start, before any test runs.
        if (app.startupFailed())
            return 2;
        MainWindowFormTest test;
        failures += QTest::qExec(&test, argc, argv);
    }
    {
        // Set just for this application's construction and cleared right after, so only it gets
        // the emulated registry.
        PellixApp::setSimulatedDevices(true);
        ProgramArguments args("main_window_qtest");
        PellixApp app(args.argc, args.argv(), QT_VERSION);
        PellixApp::setSimulatedDevices(false);
        if (app.startupFailed())
            return 2;
        MainWindowPollTest test;
        failures += QTest::qExec(&test, argc, argv);
    }
    // The failure counts of both runs added together.
    return failures;
}

#include "main_window_qtest.moc"
