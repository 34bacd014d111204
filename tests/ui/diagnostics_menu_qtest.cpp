// The Help menu's "Record USB traffic…" and "Save a problem report…".
#include "capture/usb_capture.h"
#include "devices/device_claim.h"
#include "devices/device_manager.h"
#include "devices/tandro_device.h"
#include "services/program_services.h"
#include "support/report_archive.h"
#include "ui/dialog_script.h"
#include "ui/window/diagnostics_menu.h"

#include <QAction>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <set>
#include <string>

namespace {

// The names in a gzip-compressed tar archive.
std::set<std::string> archive_names(const std::string& path) {
    // A set makes the comparison ignore the order of members in the archive, and a name stored
    // twice counts once.
    std::set<std::string> names;
    for (const auto& member : members_of(gunzip(path)))
        names.insert(member.first);
    return names;
}

} // namespace

// Builds a real main window with the Help menu, drives its dialogs from a DialogScript, and checks
// both the menu's state and the files it writes.
class DiagnosticsMenuTest : public QObject {
    Q_OBJECT

private:
    // Everything the services write goes into the temporary directory, including the learned file,
    // so nothing is left behind after each test.
    std::unique_ptr<program_services> makeServices(const QTemporaryDir& dir) {
        services_options options;
        options.registry = REGISTRY_EMULATED;
        options.program_folder = dir.path().toStdString();
        options.learned_path = dir.filePath(QStringLiteral("learned.json")).toStdString();
        auto services = std::make_unique<program_services>(options);
        // The device list is refreshed here so the emulated programmers can be claimed by id
        // without another step.
        services->registry()->refresh_device_list();
        return services;
    }

    // The firmware version asked of a programmer: one command, one reply.
    void askFirmware(program_services& services, unsigned int id) {
        // The claim must be held before the device is opened, and it lasts until this function
        // returns.
        device_claim claim(services.registry(), id);
        QVERIFY(claim.held());
        claim.device()->open();
        claim.device()->firmware_version();
        claim.device()->close();
    }

private slots:
    void recordsWhileCheckedWithAnIndicatorAndReportsTheCapture() {
        QTemporaryDir dir;
        auto services = makeServices(dir);
        QMainWindow window;
        QMenu* help = window.menuBar()->addMenu(QStringLiteral("&Help"));
        DiagnosticsMenu* menu = DiagnosticsMenu::addTo(help, &window, services.get());
        QSignalSpy changes(menu, &DiagnosticsMenu::recordingChanged);
        window.show();
        // addTo adds exactly two actions, record and report, to the Help menu.
        QCOMPARE(help->actions().size(), 2);
        QCOMPARE(menu->recordAction()->text(), QStringLiteral("&Record USB traffic…"));
        QCOMPARE(menu->reportAction()->text(), QStringLiteral("Save a &problem report…"));
        QVERIFY(menu->recordAction()->isEnabled());
        QVERIFY(menu->indicator()->isHidden());

        // Cancelled: nothing records.
        DialogScript user;
        // The script queues answers that are used in order by the dialogs the next trigger opens;
        // here the file dialog returns no file.
        user.cancelFileDialog();
        menu->recordAction()->trigger();
        QVERIFY(!services->recording());
        QVERIFY(!menu->recordAction()->isChecked());
        QVERIFY(menu->indicator()->isHidden());

        // A file of the user's that is no capture stays as it is.
        const QString rom = dir.filePath(QStringLiteral("game.ngp"));
        {
            QFile file(rom);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("ROM");
        }
        // Three scripted answers for one trigger: the file name, Yes to the overwrite question,
        // then Ok to dismiss the refusal, whose text ends up last in user.seen.
        user.chooseFile(rom);
        user.press(QMessageBox::Yes); // the file dialog's "replace it?"
        user.press(QMessageBox::Ok);
        menu->recordAction()->trigger();
        QVERIFY(!services->recording());
        QVERIFY(!menu->recordAction()->isChecked());
        QCOMPARE(user.seen.last(),
                 QStringLiteral("Record USB traffic: %1: the file exists and is not a USB "
                                "capture; it is left as it is")
                     .arg(rom));

        // The capture file does not exist yet, so no overwrite question is scripted.
        const QString capture = dir.filePath(QStringLiteral("traffic.pcapng"));
        user.chooseFile(capture);
        menu->recordAction()->trigger();
        QVERIFY(services->recording());
        QVERIFY(menu->recordAction()->isChecked());
        QVERIFY(!menu->indicator()->isHidden());
        QCOMPARE(menu->indicator()->text(), QStringLiteral("● Recording USB traffic"));
        QCOMPARE(changes.last().at(0).toBool(), true);
        // Id 2 must name a programmer in the emulated registry; this exchange happens while
        // recording.
        askFirmware(*services, 2);

        menu->recordAction()->trigger();
        QVERIFY(!services->recording());
        QVERIFY(menu->indicator()->isHidden());
        QCOMPARE(changes.last().at(0).toBool(), false);
        // This call comes after recording stops, so the capture file must not grow.
        askFirmware(*services, 2); // after the recording: not in it

        const auto loaded = usb::usb_capture::load(capture.toStdString());
        std::size_t transfers = 0;
        for (const usb::captured_device& d : loaded->devices)
            transfers += d.transfers.size();
        // Only the call made while recording counts: one command plus one reply gives 2 transfers,
        // summed over every device in the capture.
        QCOMPARE(transfers, std::size_t(2));

        // The report holds the last capture.
        const QString report = dir.filePath(QStringLiteral("report.tar.gz"));
        user.chooseFile(report);
        menu->reportAction()->trigger();
        // capture.pcapng is in the report only because a capture was recorded earlier in this
        // test.
        QCOMPARE(archive_names(report.toStdString()),
                 (std::set<std::string>{"neotandro-report/log.txt", "neotandro-report/versions.txt",
                                        "neotandro-report/programmers.txt",
                                        "neotandro-report/capture.pcapng"}));
        QVERIFY(window.statusBar()->currentMessage().startsWith(
            QStringLiteral("Problem report saved to ")));
        QCOMPARE(user.seen.filter(QStringLiteral("UNEXPECTED")), QStringList());
    }

    // With a replay registry the USB traffic already comes from a capture, so recording is off
    // while problem reports are still allowed.
    void aReplayedCaptureIsNotRecordedAgain() {
        QTemporaryDir dir;
        services_options options;
        options.registry = REGISTRY_REPLAY;
        // The macro and the file name join as adjacent string literals into a single path.
        options.replay_capture = TANDRO_CAPTURES_DIR "/ngp-tandro-backup-rom.pcapng.gz";
        options.program_folder = dir.path().toStdString();
        program_services services(options);
        QMainWindow window;
        QMenu* help = window.menuBar()->addMenu(QStringLiteral("&Help"));
        DiagnosticsMenu* menu = DiagnosticsMenu::addTo(help, &window, &services);
        QVERIFY(!menu->recordAction()->isEnabled());
        QVERIFY(menu->reportAction()->isEnabled());
    }
};

// The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(DiagnosticsMenuTest)
#include "diagnostics_menu_qtest.moc"
