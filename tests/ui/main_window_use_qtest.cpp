// The main window as a user meets it, over the emulated programmers: its
// first view of each programmer, closing it while an operation runs, and the
// log line of each operation.
#include "ui/views_test_support.h"

#include "base/log.h"
#include "ui/dialog_script.h"
#include "ui/views/cartridge_widget.h"
#include "ui/views/td_detail_widget.h"
#include "ui/views/view_resources.h"
#include "ui/window/main_window.h"
#include "ui/window/operation_reports.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <chrono>

using namespace views_test;

namespace {

MainWindow* window() {
    return app()->getMainWindow();
}

// Picks the programmer's row in the list.
void select(unsigned int id) {
    const std::vector<unsigned int> ids = registry()->get_connected_devices();
    const auto at = std::find(ids.begin(), ids.end(), id);
    QVERIFY(at != ids.end());
    window()->findChild<QListWidget*>("deviceListWidget")->setCurrentRow(int(at - ids.begin()));
    QCOMPARE(app()->getSelectedDevice(), int(id));
}

TdDetailWidget* shownDetail() {
    for (TdDetailWidget* view : window()->findChildren<TdDetailWidget*>())
        if (view->isVisible())
            return view;
    return nullptr;
}

// The shown programmer's view is complete: its cartridge loaded.
bool viewComplete() {
    TdDetailWidget* view = shownDetail();
    return view && view->cartridgeView() && !view->cartridgeView()->isLoading();
}

// What of the shown view does not get its preferred size: labels cut short,
// and scroll bars.
QStringList cutShort() {
    QStringList cut;
    auto* area = window()->findChild<QScrollArea*>("deviceInfoScrollArea");
    for (QLabel* label : area->widget()->findChildren<QLabel*>()) {
        if (!label->isVisible() || label->wordWrap() || label->text().isEmpty())
            continue;
        const QSize hint = label->sizeHint();
        if (label->width() < hint.width() || label->height() < hint.height())
            cut << QStringLiteral("%1 \"%2\" %3x%4 < %5x%6")
                       .arg(label->objectName(), label->text())
                       .arg(label->width())
                       .arg(label->height())
                       .arg(hint.width())
                       .arg(hint.height());
    }
    if (area->horizontalScrollBar()->isVisible())
        cut << "horizontal scroll bar";
    // The window grows no taller than the screen: below that, no scrolling.
    const QRect screen = window()->screen()->availableGeometry();
    if (area->verticalScrollBar()->isVisible() &&
        window()->frameGeometry().height() < screen.height() - 8)
        cut << "vertical scroll bar";
    if (!cut.isEmpty())
        cut << QStringLiteral("window %1x%2, contents wants %3x%4, screen %5x%6")
                   .arg(window()->width())
                   .arg(window()->height())
                   .arg(area->widget()->sizeHint().width())
                   .arg(area->widget()->sizeHint().height())
                   .arg(window()->screen()->availableGeometry().width())
                   .arg(window()->screen()->availableGeometry().height());
    return cut;
}

QPushButton* shownButton(const char* name) {
    for (QPushButton* button : window()->findChildren<QPushButton*>(name))
        if (button->isVisible())
            return button;
    return nullptr;
}

QString readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace

class MainWindowUseTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        QVERIFY(window());
        app()->setQuitOnLastWindowClosed(false);
        QTRY_COMPARE(window()->findChild<QListWidget*>("deviceListWidget")->count(), 3);
    }

    // The window starts at the form's size at least, and the first complete
    // view of each programmer gets room for all of it.
    void theFirstViewOfEachProgrammerFits() {
        QVERIFY(window()->width() >= 650 && window()->height() >= 500);
        for (unsigned int id : {NGP_PELLIX, NGP_TANDRO_RETAIL, WS_PELLIX}) {
            select(id);
            QTRY_VERIFY_WITH_TIMEOUT(viewComplete(), 15000);
            QTRY_VERIFY2_WITH_TIMEOUT(cutShort().isEmpty(), qPrintable(cutShort().join(", ")),
                                      5000);
        }
    }

    // The geometry and the splitter are kept in the settings when the window
    // closes.
    void theWindowRemembersItsGeometryAndSplitter() {
        window()->resize(window()->width() + 10, window()->height() + 10);
        auto* splitter = window()->findChild<QSplitter*>("mainSplitter");
        splitter->setSizes({200, splitter->width() - 201});
        window()->close();
        QSettings settings(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
        QMainWindow probe;
        QVERIFY(probe.restoreGeometry(settings.value("window/geometry").toByteArray()));
        QCOMPARE(probe.size(), window()->size());
        QCOMPARE(settings.value("window/splitter").toByteArray(), splitter->saveState());
        window()->show();
        QVERIFY(QTest::qWaitForWindowExposed(window()));
    }

    // A close while an operation runs asks; Enter keeps it going, and it
    // ends as it would have. "Cancel and Quit" stops it at its next step and
    // closes the window once it has ended. Each operation leaves one line in
    // the log, and the report's growth moves no button.
    void closingDuringAnOperationAsks_data() {
        QTest::addColumn<bool>("quit");
        QTest::newRow("keep going") << false;
        QTest::newRow("cancel and quit") << true;
    }
    void closingDuringAnOperationAsks() {
        QFETCH(bool, quit);
        QTemporaryDir dir;
        const QString workingFolder = QDir::currentPath();
        QVERIFY(QDir::setCurrent(dir.path()));
        log_init();

        std::shared_ptr<GatedNgpProgrammer> gated = makeGatedPellix();
        const unsigned int id = plugIn(gated);
        QTRY_COMPARE(window()->findChild<QListWidget*>("deviceListWidget")->count(), 4);
        select(id);
        QTRY_VERIFY_WITH_TIMEOUT(viewComplete(), 15000);
        QTRY_VERIFY(claimable(id));
        const QString firmware = shownDetail()->firmwareVersion();
        QPushButton* button = nullptr;
        QTRY_VERIFY((button = shownButton("cartActionBackupGameButton")) && button->isEnabled());

        const QString file = dir.filePath("whole.ngp");
        DialogScript user;
        // Held at a packet well into the transfer until the user has answered.
        // The user takes half a second over the file.
        user.chooseFile(file, [&] {
            QThread::msleep(500);
            gated->arm(40, std::chrono::minutes(1));
        });
        if (quit)
            user.pressButton("Cancel and &Quit");
        else
            user.pressKey(Qt::Key_Return);
        bool asked = false;
        QTimer closer;
        connect(&closer, &QTimer::timeout, this, [&] {
            if (asked || !gated->waitUntilReached(std::chrono::milliseconds(0)))
                return;
            asked = true;
            window()->close();
            gated->openGate();
        });
        closer.start(5);
        window()->triggerActionBackupGame();
        closer.stop();
        QVERIFY(asked);

        QVERIFY2(user.seen.contains("Quit NeoTandro: An operation is running. Cancel it and quit, "
                                    "or keep it going?"),
                 qPrintable(user.seen.join('\n')));
        const QStringList report = window()->operationReports()->linesOf(int(id));
        if (quit) {
            QTRY_VERIFY(!window()->isVisible());
            QVERIFY(report.last().startsWith("Backup ROM of the entire cartridge: cancelled at "));
            QVERIFY(!QFile::exists(file));
            window()->show();
            QVERIFY(QTest::qWaitForWindowExposed(window()));
        } else {
            QVERIFY(window()->isVisible());
            QVERIFY(report.last().startsWith("Backup ROM of the entire cartridge: completed at "));
            QCOMPARE(QFile(file).size(), qint64(0x400000));
            // A report of another length (one line: the file dialog was
            // cancelled) takes the place of this one; the buttons stay put.
            const auto settledButton = [id] {
                QTRY_VERIFY_WITH_TIMEOUT(viewComplete() && claimable(id), 15000);
                QCoreApplication::sendPostedEvents();
                QCoreApplication::processEvents();
            };
            settledButton();
            QVERIFY(button = shownButton("cartActionBackupGameButton"));
            const QPoint buttonAt = button->mapTo(window(), QPoint());
            DialogScript again;
            again.cancelFileDialog();
            window()->triggerActionBackupGame();
            QCOMPARE(window()->operationReports()->linesOf(int(id)).size(), 1);
            settledButton();
            QVERIFY(button = shownButton("cartActionBackupGameButton"));
            QCOMPARE(button->mapTo(window(), QPoint()), buttonAt);
        }

        log_deinit();
        QVERIFY(QDir::setCurrent(workingFolder));
        const QStringList logged =
            readAll(dir.filePath("log.txt")).split('\n', Qt::SkipEmptyParts).filter("Backup ROM: ");
        // The keeping run's second operation, whose file dialog was cancelled, logs too.
        QCOMPARE(logged.size(), quit ? 1 : 2);
        if (!quit)
            QVERIFY2(logged[1].contains(", file none, 0 bytes read, declined, no transfer ("),
                     qPrintable(logged[1]));
        // The file as the log names files; the bytes the transfer read, also
        // when it was cancelled; its own time, then the whole operation's,
        // which holds the file dialog's half second.
        const QString expected =
            QStringLiteral("Backup ROM: programmer Neo Geo USB Pellix (firmware %1, serial "
                           "SIM-NGP-GATE), entire cartridge, file \"%2\", ")
                .arg(firmware, file);
        QVERIFY2(logged[0].contains(expected), qPrintable(logged[0] + "\n" + expected));
        const QRegularExpression rest(
            QStringLiteral(
                ", (\\d+) bytes read, %1, (\\d+\\.\\d\\d) s \\((\\d+\\.\\d\\d) s with the "
                "dialogs\\)$")
                .arg(quit ? "cancelled" : "completed"));
        const QRegularExpressionMatch found = rest.match(logged[0]);
        QVERIFY2(found.hasMatch(), qPrintable(logged[0]));
        const qint64 read = found.captured(1).toLongLong();
        if (quit)
            QVERIFY2(read < 0x400000, qPrintable(logged[0]));
        else
            QCOMPARE(read, qint64(0x400000));
        const double transfer = found.captured(2).toDouble();
        const double total = found.captured(3).toDouble();
        // (Both are rounded to hundredths.)
        QVERIFY2(total >= 0.49 && transfer <= total - 0.48, qPrintable(logged[0]));

        registry()->unplug(registry()->get_bus_id(id));
        registry()->refresh_device_list();
        QTRY_COMPARE(window()->findChild<QListWidget*>("deviceListWidget")->count(), 3);
    }
};

int main(int argc, char** argv) {
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    MainWindowUseTest test;
    return views_test::runWithEmulatedProgrammers(test, argc, argv, true);
}
#include "main_window_use_qtest.moc"
