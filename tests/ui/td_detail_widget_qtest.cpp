/*
 * Tests the detail view for one programmer: its name and firmware labels, and either a cartridge
 * view or a no-cartridge label. Integrated programmers show their cartridge at once. Link
 * programmers poll and swap between the label and the view as a cartridge comes and goes. On
 * removal, they clear the application's selected slot and turn the actions off, but only while
 * they are the selected device. Further cases cover a claimed programmer, a failed firmware query
 * and an unknown id, plus destruction mid-load. Tests share the application singleton, so
 * cleanup() resets its selection after each one.
 */
#include "ui/views/cartridge_info_widget.h"
#include "ui/views/cartridge_widget.h"
#include "ui/views/td_detail_widget.h"
#include "ui/views_test_support.h"
#include "ui/workers/td_cartridge_polling_worker.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>

#include <memory>

using namespace views_test;

namespace {

QString text(const QWidget& w, const char* name) {
    return w.findChild<QLabel*>(name)->text();
}

bool labelShown(const TdDetailWidget& w) {
    // Reports whether the no-cartridge content is showing, judged by the visibility of
    // "contentWidget".
    return !w.findChild<QWidget*>("contentWidget")->isHidden();
}

// Every enable signal of the application, recorded as "+" or "-" in order.
class FlagRecorder {
public:
    // Connects to all six enable-changed signals, so the order of "+" and "-" in seen is the order
    // the application emitted them.
    FlagRecorder() {
        for (auto signal :
             {&PellixApp::gameBackupEnabledChanged, &PellixApp::gameFlashEnabledChanged,
              &PellixApp::gameVerifyEnabledChanged, &PellixApp::saveBackupEnabledChanged,
              &PellixApp::saveRestoreEnabledChanged, &PellixApp::saveVerifyEnabledChanged})
            connections.push_back(
                QObject::connect(app(), signal, [this](bool on) { seen += on ? "+" : "-"; }));
    }
    // Disconnects on destruction, because the lambdas capture this and the application outlives
    // the recorder.
    ~FlagRecorder() {
        for (auto& c : connections)
            QObject::disconnect(c);
    }
    QString seen;

private:
    std::vector<QMetaObject::Connection> connections;
};

} // namespace

class TdDetailWidgetTest : public QObject {
    Q_OBJECT
private slots:
    // Runs after every test, so a selection made by one test does not affect the enable signals of
    // the next.
    void cleanup() { app()->setSelectedDevice(PellixApp::NO_DEVICE); }

    void metaObjectTableInOrder() {
        QCOMPARE(metaTable(TdDetailWidget::staticMetaObject),
                 (QStringList{"slot cartridgeRemoved()", "slot cartridgeInserted()",
                              "slot selectedDeviceChanged(int,int)",
                              "slot selectedSlotChanged(int,int)"}));
    }

    void integratedProgrammersShowTheirCartridgeAtOnce_data() {
        QTest::addColumn<unsigned int>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("version");
        QTest::newRow("Neo Geo USB Pellix") << NGP_PELLIX << "Neo Geo USB Pellix"
                                            << "v1.0";
        QTest::newRow("Wonderswan Pellix") << WS_PELLIX << "Wonderswan Pellix"
                                           << "v1.3";
    }
    void integratedProgrammersShowTheirCartridgeAtOnce() {
        QFETCH(unsigned int, id);
        QFETCH(QString, name);
        QFETCH(QString, version);
        TdDetailWidget detail(id);
        QCOMPARE(text(detail, "deviceNameLabel"), name);
        QCOMPARE(text(detail, "deviceFirmwareVersionLabel"), version);
        QVERIFY(detail.cartridgeView());
        QVERIFY(!labelShown(detail));
        QVERIFY(!detail.isPolling());
        // Loading runs asynchronously, so the test waits up to ten seconds before looking for the
        // info widget.
        QTRY_VERIFY_WITH_TIMEOUT(!detail.cartridgeView()->isLoading(), 10000);
        QVERIFY(detail.cartridgeView()->findChild<CartridgeInfoWidget*>());
    }

    // The link programmer: the label, then the cartridge view within about
    // one poll of an insertion, and the label again after the removal, with
    // the selected slot cleared while this programmer is the selected one.
    void theLinkProgrammerFollowsItsCartridge() {
        const unsigned int id = plugIn(sim_make_ngp_tandro(nullptr, "LINK-1"));
        auto* programmer = simOf<sim_ngp_programmer>(id);
        app()->setSelectedDevice(static_cast<int>(id));
        TdDetailWidget detail(id);
        QCOMPARE(text(detail, "deviceNameLabel"), QString("Neo Geo Tandro"));
        QCOMPARE(text(detail, "noCartridgeLabel"), QString("No cartridge connected"));
        QVERIFY(labelShown(detail));
        // With no cartridge, the link programmer shows the label and starts polling.
        QVERIFY(detail.isPolling());

        programmer->insert_cartridge(sim_make_ngp_flash_cartridge(0x2F, 2));
        // Allows two poll intervals plus one second. With the 2000 ms interval that the polling
        // worker test checks, that is 5000 ms.
        QTRY_VERIFY_WITH_TIMEOUT(detail.cartridgeView(),
                                 2 * TdCartridgePollingWorker::INTERVAL + 1000);
        QVERIFY(!labelShown(detail));
        QTRY_VERIFY_WITH_TIMEOUT(!detail.cartridgeView()->isLoading(), 10000);
        auto* combo = detail.cartridgeView()->findChild<QComboBox*>("slotsComboBox");
        // Combo index 2 selects slot 1 in the application.
        combo->setCurrentIndex(2);
        QCOMPARE(app()->getSelectedSlot(), 1);

        FlagRecorder flags;
        programmer->remove_cartridge();
        QTRY_VERIFY_WITH_TIMEOUT(!detail.cartridgeView(),
                                 2 * TdCartridgePollingWorker::INTERVAL + 1000);
        QVERIFY(labelShown(detail));
        QCOMPARE(app()->getSelectedSlot(), PellixApp::NO_SLOT);
        // After the removal, the last six enable signals must all be "-".
        QVERIFY(flags.seen.endsWith("------"));
    }

    // A removal on a programmer that is not selected leaves the selected
    // programmer's slot alone.
    void aRemovalElsewhereKeepsTheSelectedSlot() {
        const unsigned int id =
            plugIn(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge(), "LINK-2"));
        TdDetailWidget detail(id);
        QTRY_VERIFY_WITH_TIMEOUT(detail.cartridgeView(),
                                 2 * TdCartridgePollingWorker::INTERVAL + 1000);
        app()->setSelectedDevice(WS_PELLIX);
        // The selected device is a different programmer, so this removal must not clear slot 3.
        app()->setSelectedSlot(3);
        simOf<sim_ngp_programmer>(id)->remove_cartridge();
        QTRY_VERIFY_WITH_TIMEOUT(!detail.cartridgeView(),
                                 2 * TdCartridgePollingWorker::INTERVAL + 1000);
        QCOMPARE(app()->getSelectedSlot(), 3);
        // Polling stops on request, leaving nothing running when detail is destroyed.
        detail.stopPolling();
        QVERIFY(!detail.isPolling());
    }

    void selectingALinkProgrammerWithoutCartridgeTurnsTheActionsOff() {
        const unsigned int id = plugIn(sim_make_ngp_tandro(nullptr, "LINK-3"));
        TdDetailWidget detail(id);
        app()->setSelectedDevice(WS_PELLIX);
        app()->setSelectedSlot(2);
        FlagRecorder flags;
        // Selecting a programmer without a cartridge emits only "-" flags and clears the slot left
        // from the previous selection.
        app()->setSelectedDevice(static_cast<int>(id));
        QVERIFY2(flags.seen.endsWith("------"), qPrintable(flags.seen));
        QVERIFY(!flags.seen.contains("+"));
        QCOMPARE(app()->getSelectedSlot(), PellixApp::NO_SLOT);
    }

    // A firmware query that fails still gives a detail view, with an unknown
    // version, and leaves the programmer released.
    void aFailedFirmwareQueryShowsAnUnknownVersion() {
        const unsigned int id = plugIn(sim_make_ngp_pellix(nullptr, "NO-VERSION"));
        // The fault is armed before construction, so the firmware query is the request that fails.
        simOf<sim_ngp_programmer>(id)->arm_fault(SIM_FAULT_TIMEOUT, 1);
        TdDetailWidget detail(id);
        QCOMPARE(text(detail, "deviceFirmwareVersionLabel"), QString("v?"));
        QCOMPARE(text(detail, "deviceNameLabel"), QString("Neo Geo USB Pellix"));
        QVERIFY(detail.cartridgeView());
        QTRY_VERIFY_WITH_TIMEOUT(!detail.cartridgeView()->isLoading(), 10000);
        QVERIFY(claimable(id));
    }

    // Built while someone holds the programmer: the set-up waits for the
    // claim without blocking, and shows nothing stale meanwhile.
    void aClaimedProgrammerDefersTheSetUp() {
        QVERIFY(registry()->try_claim_device(WS_PELLIX));
        TdDetailWidget detail(WS_PELLIX);
        // While the claim is held, the name stays empty instead of showing a stale value, and no
        // cartridge view exists.
        QCOMPARE(text(detail, "deviceNameLabel"), QString());
        QVERIFY(!detail.cartridgeView());
        QTest::qWait(150);
        QCOMPARE(text(detail, "deviceNameLabel"), QString());
        registry()->release_device(WS_PELLIX);
        // Once the claim is released, the deferred set-up fills in the name without any further
        // call.
        QTRY_COMPARE(text(detail, "deviceNameLabel"), QString("Wonderswan Pellix"));
        QVERIFY(detail.cartridgeView());
    }

    void aVanishedProgrammerIsAbsorbed() {
        // Id 9999 is not registered, so the view falls back to placeholder labels and neither
        // polls nor loads.
        TdDetailWidget detail(9999);
        QCOMPARE(text(detail, "deviceNameLabel"), QString("Unknown Device"));
        QCOMPARE(text(detail, "deviceFirmwareVersionLabel"), QString("v?"));
        QVERIFY(!detail.isPolling());
        QVERIFY(!detail.cartridgeView());
    }

    // Detail views destroyed in the middle of probes and loads leave no
    // thread behind that could still reach them or the registry.
    void destroyingDuringProbesAndLoadsIsSafe() {
        for (int i = 0; i < 4; ++i) {
            auto* link = new TdDetailWidget(NGP_TANDRO_RETAIL);
            auto* integrated = new TdDetailWidget(WS_PELLIX);
            // The waits of 0, 15, 30 and 45 ms delete the views at different points of their
            // start-up.
            QTest::qWait(i * 15);
            delete integrated;
            delete link;
        }
        auto* link = new TdDetailWidget(NGP_TANDRO_RETAIL);
        QTRY_VERIFY_WITH_TIMEOUT(link->cartridgeView(),
                                 2 * TdCartridgePollingWorker::INTERVAL + 1000);
        delete link; // in the middle of the cartridge view's load, or just after
        // Neither programmer may be left claimed by a thread that outlived its view.
        QVERIFY(claimable(NGP_TANDRO_RETAIL));
        QVERIFY(claimable(WS_PELLIX));
    }
};

VIEWS_TEST_MAIN(TdDetailWidgetTest)
#include "td_detail_widget_qtest.moc"
