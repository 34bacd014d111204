// Ending the program while its views are busy with the programmers: the
// polling and fetching threads are stopped and joined before the registry
// goes, so that no thread is left using it.
#include "sim/sim_device_manager.h"

#include "app/pellix_app.h"
#include "support/program_arguments.h"
#include "ui/window/main_window.h"

#include <QListWidget>
#include <QtTest>

class ShutdownTest : public QObject {
    Q_OBJECT
private slots:
    void endingInTheMiddleOfTheViewsWorkLeavesNoThreadBehind_data() {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<bool>("unplug");
        // Right as the loads start, during them, around the link programmer's
        // first probe (two seconds after its view), and right after an unplug.
        QTest::newRow("loads starting") << 0 << false;
        QTest::newRow("loads running") << 15 << false;
        QTest::newRow("first probe") << 2000 << false;
        QTest::newRow("after an unplug") << 30 << true;
    }
    void endingInTheMiddleOfTheViewsWorkLeavesNoThreadBehind() {
        QFETCH(int, delayMs);
        QFETCH(bool, unplug);
        PellixApp::setSimulatedDevices(true);
        ProgramArguments args("shutdown_qtest");
        auto* app = new PellixApp(args.argc, args.argv(), QT_VERSION);
        PellixApp::setSimulatedDevices(false);
        QVERIFY(!app->startupFailed());
        auto* registry = dynamic_cast<sim_device_manager*>(app->getDeviceManager());
        registry->refresh_device_list();
        auto* list = app->getMainWindow()->findChild<QListWidget*>("deviceListWidget");
        QTRY_COMPARE(list->count(), 3);
        if (unplug) {
            for (unsigned int bus : registry->bus_ids())
                registry->unplug(bus);
            registry->refresh_device_list();
        }
        QTest::qWait(delayMs);
        app->getMainWindow()->close();
        delete app;
        QVERIFY(!PellixApp::getInstance());
        // A thread still at work would now reach the deleted registry, which
        // AddressSanitizer reports.
        QThread::msleep(300);
    }
};

int main(int argc, char** argv) {
    ShutdownTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "shutdown_qtest.moc"
