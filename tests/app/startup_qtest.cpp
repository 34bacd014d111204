/*
 * Builds and ends a new application object in each test to check start-up and how run ends: when
 * the main window closes, with --quit-after-start, and after failed start-ups whose reason goes to
 * a critical message box and to the log. Because run blocks, each test schedules its actions on
 * timers before calling it: answerNextModal waits for a modal to answer, and guardAgainstHanging
 * makes a stuck run return 99. The failure tests change into a temporary folder so that log.txt is
 * written there, then read the log back once log_deinit has run.
 */
#include "app/pellix_app.h"
#include "base/log.h"
#include "support/program_arguments.h"
#include "ui/window/main_window.h"

#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <stdexcept>
#include <unistd.h>

namespace {

// Calls `answer` with the modal widget as soon as one is shown.
void answerNextModal(std::function<void(QWidget*)> answer) {
    // Parented to qApp and polling every 10 ms, since the modal only appears once run's event loop
    // is going.
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, answer] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            // Stops and deletes itself before answering, so each call answers only one modal.
            timer->stop();
            timer->deleteLater();
            answer(modal);
        }
    });
    timer->start();
}

// Ends a run that would otherwise hang, with a code no test expects.
void guardAgainstHanging() {
    // After ten seconds run returns 99, which fails every comparison against 0 or 1 instead of
    // leaving the test hanging.
    QTimer::singleShot(10000, qApp, [] { QCoreApplication::exit(99); });
}

QString readFile(const QString& path) {
    QFile file(path);
    // A missing file reads as an empty string, so only the comparison fails.
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString withoutStamps(QString text) {
    // Replaces each line's leading stamp (weekday, month, day, time and year, then a colon and a
    // space) with "T: ", so the expected text needs no time.
    return text.replace(QRegularExpression("\n[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
                                           "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}: "),
                        "\nT: ");
}

} // namespace

class StartupTest : public QObject {
    Q_OBJECT
private slots:
    void closingTheMainWindowEndsTheRun() {
        ProgramArguments args("startup_qtest");
        auto* app = new PellixApp(args.argc, args.argv(), QT_VERSION);
        QCOMPARE(PellixApp::getInstance(), app);
        QVERIFY(!app->startupFailed());
        QPointer<MainWindow> window = app->getMainWindow();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        // The one window shown (its menus are windows of their own, hidden).
        int shown = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            shown += w->isVisible() ? 1 : 0;
        QCOMPARE(shown, 1);

        // A zero-delay timer closes the window once run's loop starts; the QPointer lets the later
        // check see the window deleted.
        QTimer::singleShot(0, app, [window] { window->close(); });
        guardAgainstHanging();
        QCOMPARE(app->run(), 0);

        delete app;
        QVERIFY2(!window, "the main window does not outlive the application object");
        QVERIFY(!PellixApp::getInstance());
    }

    void quitAfterStartEndsTheRunAtOnce() {
        ProgramArguments args("startup_qtest", {"--quit-after-start"});
        auto* app = new PellixApp(args.argc, args.argv(), QT_VERSION);
        QVERIFY(!app->startupFailed());
        guardAgainstHanging();
        QCOMPARE(app->run(), 0);
        delete app;
    }

    // A start-up that fails on the file of --capture names the file as the
    // log names files, so that a problem report can take it out whole.
    void aFailedStartupNamesItsFileAsTheLogNamesFiles() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Keeps the current folder so it can be restored; the log is written to log.txt in the
        // temporary folder.
        QByteArray previous = QDir::currentPath().toLocal8Bit();
        QVERIFY(chdir(dir.path().toLocal8Bit().constData()) == 0);
        // The name holds spaces and quotes, and the expected log shows each quote escaped with a
        // backslash inside the quoted path.
        const QString rom = dir.filePath("my \"best\" rom.ngp");
        QFile file(rom);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("ROM") == 3);
        file.close();

        // Set only around the constructor and cleared right after, so later application objects
        // start without a capture file.
        PellixApp::setCaptureFile(rom.toStdString());
        log_init();
        log_start("program start...");
        ProgramArguments args("startup_qtest");
        auto* app = new PellixApp(args.argc, args.argv(), QT_VERSION);
        PellixApp::setCaptureFile(std::string());
        QVERIFY(app->startupFailed());
        answerNextModal([](QWidget* modal) {
            if (auto* box = qobject_cast<QMessageBox*>(modal))
                box->accept();
        });
        guardAgainstHanging();
        // Accepting the box ends run with 1 on a failed start-up.
        QCOMPARE(app->run(), 1);
        delete app;
        log_end("program end");
        log_deinit();
        const QString logText = readFile("log.txt");
        QVERIFY(chdir(previous.constData()) == 0);

        QCOMPARE(withoutStamps(logText),
                 "\nT: program start...\nT:   start-up failed: file \"" + dir.path() +
                     "/my \\\"best\\\" rom.ngp\": the file exists and is not a USB capture; it is "
                     "left as it is\nT: program end\n");
        // The existing file is left unchanged.
        QCOMPARE(readFile(rom), QString("ROM"));
    }

    void aFailedStartupIsShownAndEndsInOrder_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("runtime_error") << 0 << "Unable to open database";
        QTest::newRow("not_a_std_exception") << 1 << "Unknown error";
    }
    void aFailedStartupIsShownAndEndsInOrder() {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QByteArray previous = QDir::currentPath().toLocal8Bit();
        QVERIFY(chdir(dir.path().toLocal8Bit().constData()) == 0);

        // Kind 0 throws a standard exception whose message becomes the reason; kind 1 throws an
        // int, whose expected reason is "Unknown error".
        PellixApp::setExtraStartupStep([kind] {
            if (kind == 0)
                throw std::runtime_error("Unable to open database");
            throw 42;
        });

        // The steps of main.
        log_init();
        log_start("program start...");
        ProgramArguments args("startup_qtest");
        auto* app = new PellixApp(args.argc, args.argv(), QT_VERSION);
        // Cleared at once so later application objects do not throw.
        PellixApp::setExtraStartupStep(nullptr);
        QVERIFY(app->startupFailed());
        QCOMPARE(app->startupError(), reason);
        // A failed start-up leaves no window, registry or catalogs, and no top-level widget at
        // all.
        QVERIFY(!app->getMainWindow());
        QVERIFY(!app->getDeviceManager());
        QVERIFY(!app->getWonderswanGameCatalog());
        QVERIFY(!app->getNeoGeoGameCatalog());
        QVERIFY(QApplication::topLevelWidgets().isEmpty());

        QString title, text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Captures the locals by reference, which holds because the answer runs inside run, while
        // they are still alive.
        answerNextModal([&](QWidget* modal) {
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (!box)
                return;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            box->accept();
        });
        guardAgainstHanging();
        const int result = app->run();
        delete app;
        log_end("program end");
        log_deinit();
        const QString logText = readFile("log.txt");
        QVERIFY(chdir(previous.constData()) == 0);

        QCOMPARE(result, 1);
        QCOMPARE(title, QString("NeoTandro"));
        QCOMPARE(icon, QMessageBox::Critical);
        QVERIFY2(text.contains(reason), qPrintable(text));
        QCOMPARE(withoutStamps(logText), "\nT: program start..."
                                         "\nT:   start-up failed: " +
                                             reason + "\nT: program end\n");
    }
};

int main(int argc, char** argv) {
    // Each test builds and ends its own application object.
    StartupTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_qtest.moc"
