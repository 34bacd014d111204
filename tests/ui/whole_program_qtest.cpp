// The whole program driven as a user drives it: emulated programmers plugged
// in, a programmer picked in the list and a slot in its cartridge view, an
// action triggered, the file dialog and message boxes answered. What counts is
// what lands in the files and on the emulated cartridges.
//
// The emulation's headers use `slots` as a name, which Qt's headers define as
// a keyword: they come first.
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include "app/pellix_app.h"
#include "cartridges/cartridge.h"
#include "support/program_arguments.h"
#include "support/qt_files.h"
#include "ui/dialog_script.h"
#include "ui/views/cartridge_widget.h"
#include "ui/widgets/task_progress.h"
#include "ui/window/main_window.h"
#include "ui/window/operation_reports.h"

#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// The user at the screen: gives `file` to the file dialog, says Yes or Ok to
// every question, notes the text of every message box and, when told to,
// presses Cancel in the progress dialog once the transfer is under way.
class User : public QObject {
public:
    User() {
        connect(&timer, &QTimer::timeout, this, [this] { look(); });
        timer.start(5);
    }
    // The user's part ends with the action.
    void leave() { timer.stop(); }

    QString file;
    bool cancelProgress = false;
    // Called once Cancel has been pressed.
    std::function<void()> cancelled;
    QStringList messages;
    int fileDialogs = 0;

private:
    void look() {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == handled)
            return;
        if (auto* progress = qobject_cast<QProgressDialog*>(modal)) {
            if (cancelProgress && progress->value() > progress->minimum()) {
                handled = modal;
                progress->cancel();
                if (cancelled)
                    cancelled();
            }
            return;
        }
        handled = modal;
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            ++fileDialogs;
            // Replacing a file is what the user chose: no second question.
            dialog->setOption(QFileDialog::DontConfirmOverwrite, true);
            typeFileName(dialog, file);
            static_cast<QDialog*>(dialog)->accept();
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            if (!qobject_cast<QFileDialog*>(box->parentWidget()))
                messages << box->text();
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            if (!yes)
                yes = box->button(QMessageBox::Ok);
            if (yes)
                yes->click();
            else
                box->accept();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            dialog->reject();
        }
    }

    QTimer timer;
    QPointer<QWidget> handled;
};

// While it lives, every progress report is shown before the transfer goes on.
struct LockStep {
    int interval = TaskProgress::eventInterval();
    LockStep() { TaskProgress::setEventInterval(0); }
    ~LockStep() { TaskProgress::setEventInterval(interval); }
};

} // namespace

class WholeProgramTest : public QObject {
    Q_OBJECT

    PellixApp* app() { return PellixApp::getInstance(); }
    MainWindow* window() { return app()->getMainWindow(); }
    sim_device_manager* registry() {
        return dynamic_cast<sim_device_manager*>(app()->getDeviceManager());
    }
    QListWidget* list() {
        return window()->findChild<QListWidget*>(QStringLiteral("deviceListWidget"));
    }

    QTemporaryDir dir;
    unsigned int ngpPellixBus = 0, linkBus = 0, wsBus = 0;

    unsigned int idOnBus(unsigned int bus) {
        for (unsigned int id : registry()->get_connected_devices())
            if (registry()->get_bus_id(id) == bus)
                return id;
        return ~0u;
    }
    std::shared_ptr<sim_usb_device> device(unsigned int bus) { return registry()->bus_device(bus); }

    // Picks the programmer in the list and waits for its cartridge view.
    bool pick(unsigned int bus) {
        const unsigned int id = idOnBus(bus);
        const std::vector<unsigned int> ids = registry()->get_connected_devices();
        const int row = int(std::find(ids.begin(), ids.end(), id) - ids.begin());
        if (row >= list()->count())
            return false;
        list()->setCurrentRow(row);
        return app()->getSelectedDevice() == int(id);
    }

    // Chooses "Cartridge Info" (-1) or a slot in the shown cartridge view.
    void choose(int slot) {
        QComboBox* combo = nullptr;
        QTRY_VERIFY((combo = shownSlotsComboBox()) && combo->count() > slot + 1);
        combo->setCurrentIndex(slot + 1);
        QTRY_COMPARE(app()->getSelectedSlot(), slot);
    }
    QComboBox* shownSlotsComboBox() {
        for (QComboBox* combo : window()->findChildren<QComboBox*>(QStringLiteral("slotsComboBox")))
            if (combo->isVisible())
                return combo;
        return nullptr;
    }

    // Triggers the action once it is enabled; returns the messages shown. The
    // action runs to its end inside trigger(), and announces its cartridge once.
    QStringList run(const char* actionName, User& user) {
        auto* action = window()->findChild<QAction*>(QString::fromLatin1(actionName));
        QSignalSpy changed(window(), &MainWindow::cartridgeContentChanged);
        QElapsedTimer waited;
        waited.start();
        while (!action->isEnabled() && waited.elapsed() < 10000)
            QTest::qWait(10);
        if (!action->isEnabled())
            return {"<action stayed disabled>"};
        action->trigger();
        user.leave();
        if (changed.count() != 1)
            user.messages << QStringLiteral("<announced %1 times>").arg(changed.count());
        return user.messages;
    }

    QString path(const QString& name) const { return dir.filePath(name); }

    // No cartridge view is loading and the programmer is free. Every view
    // reloads after an operation on its programmer; its transfers must not be
    // counted as those of the next operation.
    bool viewsSettled(unsigned int bus) {
        for (CartridgeWidget* view : window()->findChildren<CartridgeWidget*>())
            if (view->isLoading())
                return false;
        return !registry()->is_device_claimed(idOnBus(bus));
    }

    unsigned int slotSize(unsigned int bus, int slot) {
        std::unique_ptr<cartridge> cart(window()->buildCartridgeForDevice(int(idOnBus(bus))));
        return cart ? cart->slot_size(slot) : 0;
    }

private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        // Small cartridges keep the transfers quick: a Neo Geo Pocket flash
        // cartridge of two 512 KiB chips, the link programmer with its retail
        // cartridge, a WonderSwan flash cartridge of four 512 KiB slots.
        for (unsigned int bus : registry()->bus_ids())
            registry()->unplug(bus);
        ngpPellixBus = registry()->plug(std::shared_ptr<sim_usb_device>(
            sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0xAB, 2))));
        linkBus = registry()->plug(
            std::shared_ptr<sim_usb_device>(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge())));
        sim_ws_slot_layout layout;
        layout.num_slots = 4;
        layout.slot_size_exponent = 19;
        wsBus = registry()->plug(
            std::shared_ptr<sim_usb_device>(sim_ws_make_multigame_programmer(layout)));
        registry()->refresh_device_list();
        QTRY_COMPARE(list()->count(), 3);
    }

    void aRandomImageFlashedToANeoGeoPocketSlotBacksUpAndVerifies() {
        QVERIFY(pick(ngpPellixBus));
        choose(0);
        const unsigned int size = slotSize(ngpPellixBus, 0);
        QVERIFY(size > 0);
        const QByteArray image = randomBytes(int(size), 1);
        QVERIFY(writeFile(path("ngp.ngp"), image));

        User flash;
        flash.file = path("ngp.ngp");
        QCOMPARE(run("actionRestoreROM", flash), QStringList());
        QCOMPARE(flash.fileDialogs, 1);
        auto* pellix = dynamic_cast<sim_ngp_programmer*>(device(ngpPellixBus).get());
        QByteArray onChip(int(size), '\0');
        pellix->chip(0)->peek_run(0, reinterpret_cast<unsigned char*>(onChip.data()), size);
        QCOMPARE(onChip, image);

        choose(0);
        User backup;
        backup.file = path("ngp-backup.ngp");
        QCOMPARE(run("actionBackupROM", backup), QStringList());
        QCOMPARE(readFile(path("ngp-backup.ngp")), image);

        choose(0);
        User verify;
        verify.file = path("ngp.ngp");
        QCOMPARE(run("actionVerifyROM", verify), QStringList({"Cartridge and file match."}));

        QByteArray changed = image;
        changed[int(size / 2)] = char(changed[int(size / 2)] ^ 0x01);
        QVERIFY(writeFile(path("ngp-changed.ngp"), changed));
        choose(0);
        User mismatch;
        mismatch.file = path("ngp-changed.ngp");
        QCOMPARE(run("actionVerifyROM", mismatch),
                 QStringList({"Cartridge data does not match the chosen file."}));
    }

    void aWonderSwanGameBacksUpVerifiesAndFlashesToAnotherSlot() {
        QVERIFY(pick(wsBus));
        sim_ws_slot_layout layout;
        layout.num_slots = 4;
        layout.slot_size_exponent = 19;
        const std::vector<unsigned char> game = sim_ws_multigame_image(2, layout);
        QVERIFY(!game.empty());
        const QByteArray expected(reinterpret_cast<const char*>(game.data()), int(game.size()));

        choose(2);
        User backup;
        backup.file = path("ws.wsc");
        QCOMPARE(run("actionBackupROM", backup), QStringList());
        QCOMPARE(readFile(path("ws.wsc")), expected);

        choose(2);
        User verify;
        verify.file = path("ws.wsc");
        QCOMPARE(run("actionVerifyROM", verify), QStringList({"Cartridge and file match."}));

        // A changed byte in the middle: a mismatch; flashed to the blank slot
        // 3, it backs up byte for byte.
        QByteArray changed = expected;
        changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x80);
        QVERIFY(writeFile(path("ws-changed.wsc"), changed));
        choose(2);
        User mismatch;
        mismatch.file = path("ws-changed.wsc");
        QCOMPARE(run("actionVerifyROM", mismatch),
                 QStringList({"Cartridge data does not match the chosen file."}));

        choose(3);
        User flash;
        flash.file = path("ws-changed.wsc");
        QCOMPARE(run("actionRestoreROM", flash), QStringList());
        auto* ws = dynamic_cast<sim_ws_programmer*>(device(wsBus).get());
        const std::vector<unsigned char> slot3 = ws->cartridge()->slot_contents(3);
        QCOMPARE(
            QByteArray(reinterpret_cast<const char*>(slot3.data()) + slot3.size() - game.size(),
                       int(game.size())),
            changed);
        choose(3);
        User again;
        again.file = path("ws-slot3.wsc");
        QCOMPARE(run("actionBackupROM", again), QStringList());
        QCOMPARE(readFile(path("ws-slot3.wsc")), changed);
    }

    // Save backup, a changed save restored, backed up again and verified, on
    // both systems; save verification through the view's button.
    void savesRoundTripOnBothSystems_data() {
        QTest::addColumn<int>("system");
        QTest::newRow("neo geo pocket retail cartridge") << 0;
        QTest::newRow("wonderswan") << 1;
    }
    void savesRoundTripOnBothSystems() {
        QFETCH(int, system);
        const unsigned int bus = system == 0 ? linkBus : wsBus;
        const QString ext = system == 0 ? ".ngf" : ".wsf";
        QVERIFY(pick(bus));
        if (system == 1)
            choose(-1);

        User backup;
        backup.file = path("save" + ext);
        QCOMPARE(run("actionBackupSave", backup), QStringList());
        const QByteArray saved = readFile(path("save" + ext));
        QVERIFY(saved.size() > 16);

        QByteArray changed = saved;
        changed[changed.size() - 1] = char(changed[changed.size() - 1] ^ 0x5A);
        QVERIFY(writeFile(path("save-changed" + ext), changed));
        User restore;
        restore.file = path("save-changed" + ext);
        QCOMPARE(run("actionRestoreSave", restore), QStringList());

        User again;
        again.file = path("save-again" + ext);
        QCOMPARE(run("actionBackupSave", again), QStringList());
        QCOMPARE(readFile(path("save-again" + ext)), changed);

        // Verify Save is reached through the cartridge summary's button.
        User verify;
        verify.file = path("save-changed" + ext);
        QPushButton* button = nullptr;
        for (QPushButton* b :
             window()->findChildren<QPushButton*>(QStringLiteral("cartActionVerifySaveButton")))
            if (b->isVisible())
                button = b;
        QVERIFY(button);
        QTRY_VERIFY(button->isEnabled());
        QSignalSpy announced(window(), &MainWindow::cartridgeContentChanged);
        button->click();
        // While a view still holds the programmer, the click's operation runs
        // later from the event loop: the user stays until it has ended, which
        // the window announces once.
        QTRY_VERIFY_WITH_TIMEOUT(announced.count() > 0, 60000);
        verify.leave();
        QCOMPARE(verify.messages, QStringList({"Cartridge and file match."}));
        QCOMPARE(announced.count(), 1);
    }

    void aCancelledFlashWarnsThatTheCartridgeMayBeUnplayable() {
        QVERIFY(pick(ngpPellixBus));
        choose(1);
        const unsigned int size = slotSize(ngpPellixBus, 1);
        QVERIFY(writeFile(path("cancel.ngp"), randomBytes(int(size), 2)));
        // The window shows every report before the flash goes on, so the
        // window's thread, and the user's look at the dialog, keep pace with
        // the flash however busy the machine is.
        LockStep lockStep;
        User user;
        user.file = path("cancel.ngp");
        user.cancelProgress = true;
        QCOMPARE(run("actionRestoreROM", user),
                 QStringList({"Operation aborted: cartridge may be in an unplayable state."}));
    }

    // A backup over a file the user already has: cancelled or failed half way,
    // it leaves that file exactly as it was and nothing else behind.
    void aBackupThatDoesNotCompleteLeavesTheEarlierFileIntact_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancelled") << true;
        QTest::newRow("failed") << false;
    }
    void aBackupThatDoesNotCompleteLeavesTheEarlierFileIntact() {
        QFETCH(bool, cancel);
        QTemporaryDir folder;
        const QString precious = folder.filePath("precious.wsc");
        const QByteArray earlier("the user's earlier backup");
        QVERIFY(writeFile(precious, earlier));
        QTRY_VERIFY_WITH_TIMEOUT(viewsSettled(wsBus), 30000);
        QVERIFY(pick(wsBus));

        // How many transfers a whole backup of the slot takes, and how many of
        // them read the cartridge before the backup proper, to stop it half way.
        choose(2);
        std::shared_ptr<sim_usb_device> ws = device(wsBus);
        const std::uint64_t beforeSetUp = ws->transfer_count();
        QVERIFY(slotSize(wsBus, 2) > 0);
        const std::uint64_t setUp = ws->transfer_count() - beforeSetUp;
        User whole;
        whole.file = folder.filePath("whole.wsc");
        const std::uint64_t before = ws->transfer_count();
        QCOMPARE(run("actionBackupROM", whole), QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(viewsSettled(wsBus), 30000);
        // The views reload once the backup has ended, on threads of their
        // own: the count above holds their transfers too. They are counted
        // alone, on a reload of the same views, and taken off.
        const std::uint64_t withReload = ws->transfer_count() - before;
        const std::uint64_t beforeReload = ws->transfer_count();
        emit window()->cartridgeContentChanged(int(idOnBus(wsBus)), 2);
        QTRY_VERIFY_WITH_TIMEOUT(viewsSettled(wsBus), 30000);
        const std::uint64_t reload = ws->transfer_count() - beforeReload;
        QVERIFY(withReload > reload);
        const std::uint64_t transfers = withReload - reload;
        QVERIFY(transfers > setUp + 2);
        QVERIFY(QFile::remove(whole.file));

        choose(2);
        User user;
        user.file = precious;
        user.cancelProgress = cancel;
        // The programmer waits half way through the backup until Cancel has
        // been pressed, so that the backup cannot end before the cancel
        // reaches it; by then the dialog shows progress.
        LockStep lockStep;
        struct Release {
            std::shared_ptr<sim_usb_device> device;
            ~Release() { device->release_hold(); }
        } release{ws};
        if (cancel) {
            ws->hold_after(setUp + (transfers - setUp) / 2);
            user.cancelled = [ws] { ws->release_hold(); };
        } else {
            ws->arm_fault(SIM_FAULT_TIMEOUT, transfers * 3 / 4);
        }
        const QStringList messages = run("actionBackupROM", user);
        ws->clear_faults();
        if (cancel) {
            QCOMPARE(messages, QStringList());
        } else {
            QCOMPARE(messages.size(), 1);
            QVERIFY2(messages[0].startsWith("An error occured during operation.\n\n"),
                     qPrintable(messages[0]));
        }
        QCOMPARE(readFile(precious), earlier);
        QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"precious.wsc"}));
    }

    // Each operation's report replaces the last one of its programmer and ends
    // with its own outcome: no success stays after a cancelled flash, a
    // cancelled backup says so, a verify leads with its verdict, and another
    // programmer shows its own report or none.
    void reportsFollowEachOperationAndBelongToTheirProgrammer() {
        const QRegularExpression time(QStringLiteral("[0-2][0-9]:[0-5][0-9]:[0-6][0-9]"));
        const auto statusReport = [this] {
            auto* label = window()->findChild<QLabel*>(QStringLiteral("dumpReportLabel"));
            return label && label->isVisible() ? label->toolTip() : QString();
        };
        const auto viewReport = [this] {
            for (CartridgeWidget* view : window()->findChildren<CartridgeWidget*>())
                if (view->isVisible())
                    return view->dumpReportText().split(QLatin1Char('\n'));
            return QStringList();
        };
        QTRY_VERIFY_WITH_TIMEOUT(viewsSettled(ngpPellixBus), 30000);
        QVERIFY(pick(ngpPellixBus));
        choose(1);
        const unsigned int size = slotSize(ngpPellixBus, 1);
        QVERIFY(writeFile(path("report.ngp"), randomBytes(int(size), 5)));
        // Every progress report reaches the window before the transfer goes
        // on, so that a cancel lands however fast the emulation runs.
        LockStep lockStep;

        User flash;
        flash.file = path("report.ngp");
        QCOMPARE(run("actionRestoreROM", flash), QStringList());
        QTRY_VERIFY(!viewReport().isEmpty());
        QCOMPARE(viewReport().first(),
                 QString("Written and verified: the cartridge holds the file."));
        QVERIFY(viewReport().last().startsWith("Restore ROM of slot 2: completed at "));
        QVERIFY(time.match(viewReport().last()).hasMatch());
        QVERIFY(statusReport().contains("Written and verified"));

        choose(1);
        User cancelled;
        cancelled.file = path("report.ngp");
        cancelled.cancelProgress = true;
        run("actionRestoreROM", cancelled);
        QVERIFY2(!viewReport().join('\n').contains("Written and verified"),
                 qPrintable(viewReport().join('\n')));
        QVERIFY(!statusReport().contains("Written and verified"));
        QVERIFY2(viewReport().last().startsWith("Restore ROM of slot 2: cancelled at "),
                 qPrintable(viewReport().last()));

        choose(1);
        User backup;
        backup.file = path("report-backup.ngp");
        backup.cancelProgress = true;
        run("actionBackupROM", backup);
        QCOMPARE(viewReport(), QStringList({"Stopped before the end: no file was written.",
                                            viewReport().last()}));
        QVERIFY(viewReport().last().startsWith("Backup ROM of slot 2: cancelled at "));

        // The cancelled flash left the slot half written: flashed whole again
        // and verified, the report leads with the verdict.
        choose(1);
        User again;
        again.file = path("report.ngp");
        QCOMPARE(run("actionRestoreROM", again), QStringList());
        choose(1);
        User verify;
        verify.file = path("report.ngp");
        QCOMPARE(run("actionVerifyROM", verify), QStringList({"Cartridge and file match."}));
        QCOMPARE(viewReport().first(), QString("Cartridge and file match."));
        QVERIFY(statusReport().startsWith("Cartridge and file match."));
        QVERIFY(viewReport().last().startsWith("Verify ROM of slot 2: completed at "));

        // Another programmer shows its own last report; coming back shows
        // this one's again.
        const QString ngpLast = viewReport().last();
        QVERIFY(pick(wsBus));
        QTRY_VERIFY(!statusReport().contains(ngpLast));
        QVERIFY(!viewReport().contains(ngpLast));
        QVERIFY(pick(ngpPellixBus));
        QTRY_VERIFY(statusReport().contains(ngpLast));

        // Unplugged, its report goes with it; the status bar tells the report
        // of the programmer selected in its place, if it has one.
        const int gone = app()->getSelectedDevice();
        registry()->unplug(ngpPellixBus);
        registry()->refresh_device_list();
        QTRY_COMPARE(list()->count(), 2);
        QTRY_VERIFY(app()->getSelectedDevice() != gone);
        QVERIFY(!statusReport().contains(ngpLast));
        QCOMPARE(window()->operationReports()->summaryOf(gone), QString());
        QCOMPARE(statusReport().section('\n', 0, 0),
                 window()->operationReports()->summaryOf(app()->getSelectedDevice()));
    }
};

int main(int argc, char** argv) {
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    PellixApp::setSimulatedDevices(true);
    ProgramArguments args("whole_program_qtest");
    PellixApp app(args.argc, args.argv(), QT_VERSION);
    PellixApp::setSimulatedDevices(false);
    if (app.startupFailed())
        return 2;
    WholeProgramTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "whole_program_qtest.moc"
