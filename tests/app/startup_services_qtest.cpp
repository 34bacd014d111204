/*
 * Checks the services that start-up builds, both in process and in a copied program. A plain start
 * gets the libusb registry and both catalogs; with setSimulatedDevices(true), set only around the
 * constructor, it gets the emulated registry, which lists three programmers once refreshed. The
 * last test copies the built program and only wsgames.db into a temporary folder, runs the copy in
 * a child process with --simulate, and reads the child's log.txt for the failure reason.
 */
#include "app/pellix_app.h"
#include "catalogs/catalog_test_support.h"
#include "catalogs/ngp_game_catalog.h"
#include "catalogs/ws_game_catalog.h"
#include "devices/libusb_device_manager.h"
#include "sim/sim_device_manager.h"
#include "support/program_arguments.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The services that the application object's start-up makes: the device
// registry (emulated with --simulate) and the two catalogs beside the program.
class StartupServicesTest : public QObject {
    Q_OBJECT
private slots:
    void startUpMakesTheUsbRegistryAndOpensBothCatalogs() {
        ProgramArguments args("startup_services_qtest");
        auto* app = new PellixApp(args.argc, args.argv(), QT_VERSION);
        QVERIFY2(!app->startupFailed(), qPrintable(app->startupError()));
        // The cast checks the registry's concrete type, not just that one exists.
        QVERIFY(dynamic_cast<libusb_device_manager*>(app->getDeviceManager()));
        QVERIFY(app->getWonderswanGameCatalog());
        QVERIFY(app->getNeoGeoGameCatalog());
        delete app;
    }

    void simulateMakesTheRegistryOfEmulatedProgrammers() {
        PellixApp::setSimulatedDevices(true);
        ProgramArguments args("startup_services_qtest");
        auto* app = new PellixApp(args.argc, args.argv(), QT_VERSION);
        PellixApp::setSimulatedDevices(false);
        QVERIFY2(!app->startupFailed(), qPrintable(app->startupError()));
        auto* registry = dynamic_cast<sim_device_manager*>(app->getDeviceManager());
        QVERIFY(registry);
        registry->refresh_device_list();
        // Three devices appear only after refresh_device_list.
        QCOMPARE(registry->get_connected_devices().size(), std::size_t(3));
        delete app;
    }

    // The program copied to a folder that lacks "ngpgames.db": start-up fails
    // through the failure path, which logs the reason before it shows it.
    void aMissingCatalogBesideTheProgramFailsTheStartUp() {
        // The built program and its catalogs sit one folder above the test program folder,
        // resolved to a canonical path.
        QString built = QFileInfo(QString::fromLocal8Bit(test_program_folder().c_str()) + "/..")
                            .canonicalFilePath();
        QTemporaryDir programDir;
        QTemporaryDir workDir;
        QVERIFY(programDir.isValid() && workDir.isValid());
        QString program = programDir.path() + "/neotandro";
        QVERIFY(QFile::copy(built + "/neotandro", program));
        QVERIFY(QFile::copy(built + "/wsgames.db", programDir.path() + "/wsgames.db"));
        // The owner's execute bit is added so the copy can be run.
        QFile::setPermissions(program, QFile::permissions(program) | QFile::ExeOwner);

        QByteArray programPath = program.toLocal8Bit();
        QByteArray workPath = workDir.path().toLocal8Bit();
        pid_t pid = fork();
        QVERIFY(pid >= 0);
        // The child moves to the work folder so that log.txt lands there; exit codes 126 and 127
        // mark a failed chdir or exec.
        if (pid == 0) {
            if (chdir(workPath.constData()) != 0)
                _exit(126);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            execl(programPath.constData(), programPath.constData(), "--simulate",
                  "--quit-after-start", static_cast<char*>(nullptr));
            _exit(127);
        }

        // Emulated programmers keep the run off the real USB bus. The message
        // box waits for the user; the log already tells the reason.
        QString logText;
        QElapsedTimer waited;
        waited.start();
        int status = 0;
        bool ended = false;
        // Polls every 50 ms for up to 20 seconds, stopping once the log shows the failure or the
        // child exits.
        while (waited.elapsed() < 20000 && !logText.contains("start-up failed")) {
            QThread::msleep(50);
            QFile log(workDir.path() + "/log.txt");
            if (log.open(QIODevice::ReadOnly))
                logText = QString::fromUtf8(log.readAll());
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
        }
        // A child still running, for example one whose box still waits for the user, is killed and
        // reaped so that no process is left behind.
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        QVERIFY2(logText.contains("start-up failed: Unable to open database"), qPrintable(logText));
        // The failed start-up must not create the missing catalog.
        QVERIFY(!QFile::exists(programDir.path() + "/ngpgames.db"));
    }
};

int main(int argc, char** argv) {
    StartupServicesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "startup_services_qtest.moc"
