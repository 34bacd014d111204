/*
 * Exercises the one application object built in main: its start-up services and window, how each
 * enable setter and each device or slot selection turns into signals, and how it drops its window
 * pointer. SignalRecorder connects to all eight signals and appends one string per emission to
 * seen, so a test can compare the exact order of emissions. All tests share the object, so each
 * first sets the selection it starts from. QtTest runs private slots in declaration order, which
 * keeps the window-destroying test last.
 */
#include "app/pellix_app.h"
#include "ui/window/main_window.h"

#include <QPointer>
#include <QSignalSpy>
#include <QStringList>
#include <QtTest>

// Records every signal of the application object, in the order they come.
class SignalRecorder {
public:
    // The six boolean signals go through relay under a short name, while the two selection signals
    // record their old and new values, so choosing 7 after 0 is recorded as "device(0,7)".
    explicit SignalRecorder(PellixApp* app) {
        relay(app, &PellixApp::gameBackupEnabledChanged, "gameBackup");
        relay(app, &PellixApp::gameFlashEnabledChanged, "gameFlash");
        relay(app, &PellixApp::gameVerifyEnabledChanged, "gameVerify");
        relay(app, &PellixApp::saveBackupEnabledChanged, "saveBackup");
        relay(app, &PellixApp::saveRestoreEnabledChanged, "saveRestore");
        relay(app, &PellixApp::saveVerifyEnabledChanged, "saveVerify");
        connections << QObject::connect(
            app, &PellixApp::selectedDeviceChanged, [this](int old_id, int new_id) {
                seen << QString("device(%1,%2)").arg(old_id).arg(new_id);
            });
        connections << QObject::connect(
            app, &PellixApp::selectedSlotChanged, [this](int old_slot, int new_slot) {
                seen << QString("slot(%1,%2)").arg(old_slot).arg(new_slot);
            });
    }
    // The lambdas capture this, so the connections must go with the recorder; otherwise a later
    // test's emission would append to a destroyed list.
    ~SignalRecorder() {
        for (const auto& c : connections)
            QObject::disconnect(c);
    }
    QStringList seen;

private:
    // Each emission of signal adds "name(true)" or "name(false)", so an emission carrying false on
    // the save verify signal reads "saveVerify(false)".
    void relay(PellixApp* app, void (PellixApp::*signal)(bool), const QString& name) {
        connections << QObject::connect(app, signal, [this, name](bool enabled) {
            seen << name + (enabled ? "(true)" : "(false)");
        });
    }
    QList<QMetaObject::Connection> connections;
};

// The six disabling entries, in the order the tests expect them right after a change made while no
// device is selected.
static const QStringList allDisabled = {"gameBackup(false)",  "gameFlash(false)",
                                        "gameVerify(false)",  "saveBackup(false)",
                                        "saveRestore(false)", "saveVerify(false)"};

class PellixAppTest : public QObject {
    Q_OBJECT
private slots:
    void startsWithItsServicesNoSelectionAndTheMainWindow() {
        PellixApp* app = PellixApp::getInstance();
        QVERIFY(app);
        // getInstance must return the same object that Qt holds as its application instance.
        QCOMPARE(app, qobject_cast<PellixApp*>(QCoreApplication::instance()));
        QVERIFY(!app->startupFailed());
        // The registry and both catalogs are made by the start-up.
        QVERIFY(app->getDeviceManager());
        QVERIFY(app->getWonderswanGameCatalog());
        QVERIFY(app->getNeoGeoGameCatalog());
        QCOMPARE(app->getSelectedDevice(), PellixApp::NO_DEVICE);
        QCOMPARE(app->getSelectedSlot(), PellixApp::NO_SLOT);
        MainWindow* window = app->getMainWindow();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QString("NeoTandro"));
        // Start-up must have registered std::string as a meta type.
        QVERIFY(QMetaType::type("std::string") != QMetaType::UnknownType);
    }

    void eachEnableSetterRelaysToItsOwnSignal_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("gameBackup") << "gameBackup";
        QTest::newRow("gameFlash") << "gameFlash";
        QTest::newRow("gameVerify") << "gameVerify";
        QTest::newRow("saveBackup") << "saveBackup";
        QTest::newRow("saveRestore") << "saveRestore";
        QTest::newRow("saveVerify") << "saveVerify";
    }
    void eachEnableSetterRelaysToItsOwnSignal() {
        QFETCH(QString, name);
        PellixApp* app = PellixApp::getInstance();
        SignalRecorder recorder(app);
        // Builds the setter's name from the row, so "gameBackup" gives "setGameBackupEnabled", and
        // calls it through the meta-object; the setter must therefore be invokable by name.
        const QByteArray setter =
            "set" + name.left(1).toUpper().toLatin1() + name.mid(1).toLatin1() + "Enabled";
        for (bool value : {true, true, false}) {
            QVERIFY(QMetaObject::invokeMethod(app, setter.constData(), Q_ARG(bool, value)));
        }
        // Every call is relayed, also when the value did not change.
        QCOMPARE(recorder.seen, QStringList({name + "(true)", name + "(true)", name + "(false)"}));
    }

    void selectingNoDeviceDisablesEveryOperationAfterAnnouncingIt() {
        PellixApp* app = PellixApp::getInstance();
        // Device 4 is chosen before the recorder exists, so only what the next call emits is
        // recorded.
        app->setSelectedDevice(4);
        SignalRecorder recorder(app);
        QSignalSpy deviceSpy(app, &PellixApp::selectedDeviceChanged);

        app->setSelectedDevice(PellixApp::NO_DEVICE);
        // The device signal comes first, then all six operations are disabled.
        QCOMPARE(recorder.seen, QStringList({"device(4,-1)"}) + allDisabled);
        QCOMPARE(deviceSpy.count(), 1);
        // The spy checks the raw arguments: old 4, new NO_DEVICE, which the recorder shows as -1.
        QCOMPARE(deviceSpy.at(0).at(0).toInt(), 4);
        QCOMPARE(deviceSpy.at(0).at(1).toInt(), PellixApp::NO_DEVICE);
        QCOMPARE(app->getSelectedDevice(), PellixApp::NO_DEVICE);

        // Selecting no device again is announced again, old and new equal.
        recorder.seen.clear();
        app->setSelectedDevice(PellixApp::NO_DEVICE);
        QCOMPARE(recorder.seen, QStringList({"device(-1,-1)"}) + allDisabled);
    }

    // Choosing a device emits no enable signal, even when 7 is chosen twice and old equals new.
    void selectingADeviceOnlyAnnouncesIt() {
        PellixApp* app = PellixApp::getInstance();
        app->setSelectedDevice(PellixApp::NO_DEVICE);
        SignalRecorder recorder(app);
        app->setSelectedDevice(0);
        app->setSelectedDevice(7);
        app->setSelectedDevice(7);
        QCOMPARE(recorder.seen, QStringList({"device(-1,0)", "device(0,7)", "device(7,7)"}));
        QCOMPARE(app->getSelectedDevice(), 7);
    }

    void selectingASlotDisablesEveryOperationOnlyWithoutADevice() {
        PellixApp* app = PellixApp::getInstance();
        app->setSelectedDevice(PellixApp::NO_DEVICE);
        app->setSelectedSlot(PellixApp::NO_SLOT);
        SignalRecorder recorder(app);
        QSignalSpy slotSpy(app, &PellixApp::selectedSlotChanged);

        // With no device selected, a slot change is followed by all six disabling signals.
        app->setSelectedSlot(2);
        QCOMPARE(recorder.seen, QStringList({"slot(-1,2)"}) + allDisabled);
        QCOMPARE(app->getSelectedSlot(), 2);

        recorder.seen.clear();
        // Once device 3 is chosen, slot changes emit only themselves, including the change back to
        // NO_SLOT.
        app->setSelectedDevice(3);
        app->setSelectedSlot(1);
        app->setSelectedSlot(PellixApp::NO_SLOT);
        QCOMPARE(recorder.seen, QStringList({"device(-1,3)", "slot(2,1)", "slot(1,-1)"}));
        // Clearing seen does not reset the spy, so its count covers slot 2 as well as the two
        // later changes.
        QCOMPARE(slotSpy.count(), 3);
        QCOMPARE(app->getSelectedSlot(), PellixApp::NO_SLOT);
        QCOMPARE(app->getSelectedDevice(), 3);
    }

    // Last: it destroys the main window.
    void forgetsTheMainWindowOnceItIsDestroyed() {
        PellixApp* app = PellixApp::getInstance();
        MainWindow* window = app->getMainWindow();
        QVERIFY(window);

        // Another object's end does not touch the pointer.
        QObject* other = new QObject;
        // Calls the slot by name with an unrelated object; the stored window pointer must stay as
        // it was.
        QVERIFY(QMetaObject::invokeMethod(app, "mainWindowDestroyed", Q_ARG(QObject*, other)));
        delete other;
        QCOMPARE(app->getMainWindow(), window);

        // Deleting the window itself must clear the pointer.
        delete window;
        QVERIFY(!app->getMainWindow());
    }
};

int main(int argc, char** argv) {
    // The shared application object is built here, before any test runs, and lives until main
    // returns.
    PellixApp app(argc, argv, QT_VERSION);
    PellixAppTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "pellix_app_qtest.moc"
