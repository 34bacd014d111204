#include "ui/views/cartridge_info_widget.h"
#include "ui/views/cartridge_widget.h"
#include "ui/views/px_cartridge_slot_widget.h"
#include "ui/views_test_support.h"
#include "ui/workers/td_cartridge_fetching_worker.h"

#include "cartridges/cartridge.h"
#include "sim/sim_flash_chip.h"

#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <memory>
#include <thread>

using namespace views_test;

Q_DECLARE_METATYPE(cartridge*)

namespace {

QStringList entries(const CartridgeWidget& view) {
    auto* combo = view.findChild<QComboBox*>("slotsComboBox");
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

QComboBox* combo(const CartridgeWidget& view) {
    return view.findChild<QComboBox*>("slotsComboBox");
}

QLabel* label(const CartridgeWidget& view, const char* name) {
    return view.findChild<QLabel*>(name);
}

// The content widget on show: "info", "slot N" (1-based) or "none".
QString shownContent(const CartridgeWidget& view) {
    QString shown = "none";
    int count = 0;
    for (auto* info : view.findChildren<CartridgeInfoWidget*>())
        if (!info->isHidden()) {
            shown = "info";
            ++count;
        }
    for (auto* slot : view.findChildren<PxCartridgeSlotWidget*>())
        if (!slot->isHidden()) {
            shown = QString("slot %1").arg(slot->slotNumber() + 1);
            ++count;
        }
    return count > 1 ? "several" : shown;
}

CartridgeInfoWidget* summary(const CartridgeWidget& view) {
    return view.findChild<CartridgeInfoWidget*>();
}

bool loaded(const CartridgeWidget& view) {
    return !view.isLoading() && summary(view);
}

// Creates the view and waits for its first load.
#define LOAD_VIEW(view, id)                                                                        \
    CartridgeWidget view(id);                                                                      \
    QTRY_VERIFY_WITH_TIMEOUT(loaded(view), 10000)

} // namespace

class CartridgeWidgetTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { app()->setSelectedDevice(PellixApp::NO_DEVICE); }

    void metaObjectTableInOrder() {
        QCOMPARE(
            metaTable(CartridgeWidget::staticMetaObject),
            (QStringList{"slot cartridgeLoaded(cartridge*,std::string)",
                         "slot deviceSelected(int,int)", "slot slotSelected(int,int)",
                         "slot updateEnabledActions()", "slot cartridgeContentChanged(int,int)",
                         "private slot on_slotsComboBox_currentIndexChanged(int)"}));
    }

    // The title of a retail cartridge: the catalog's name, else the header's
    // printable title, shown as plain text with control characters marked,
    // "Empty" for an erased header, and only then "Unrecognized Game".
    void retailCartridgeInTheLinkProgrammer_data() {
        QTest::addColumn<QByteArray>("header"); // the header's title; "named": the catalog's game
        QTest::addColumn<QString>("title");
        const QString mark(QChar(0xFFFD));
        QTest::newRow("in the catalog") << QByteArray("named") << NAMED_NGP_GAME;
        QTest::newRow("not in the catalog") << QByteArray("MY HOMEBREW") << "MY HOMEBREW";
        QTest::newRow("markup") << QByteArray("<h1>BIG</h1>") << "<h1>BIG</h1>";
        QTest::newRow("control characters")
            << QByteArray("A\x01<b>\x1b\x7f") << "A" + mark + "<b>" + mark + mark;
        QTest::newRow("nothing printable") << QByteArray("  \x01 ") << "Unrecognized Game";
        QTest::newRow("erased") << QByteArray("erased") << "Empty";
    }
    void retailCartridgeInTheLinkProgrammer() {
        QFETCH(QByteArray, header);
        QFETCH(QString, title);
        sim_ngp_game_header h;
        if (header == "named") {
            h = namedNgpHeader();
        } else if (header == "erased") {
            h.notice = std::string(28, '\xFF');
            h.startup_address = 0xFFFFFFFFu;
            h.game_id = 0xFFFF;
            h.game_version = 0xFF;
            h.compatible_system = 0xFF;
            h.game_name = std::string(12, '\xFF');
        } else {
            h.game_id = 0x7777; // in no catalog
            h.game_name = header.toStdString();
        }
        const unsigned int id = plugIn(sim_make_ngp_tandro(sim_make_ngp_retail_cartridge(h),
                                                           "RETAIL-" + header.toStdString()));
        LOAD_VIEW(view, id);
        QLabel* shown = label(view, "cartridgeTitleLabel");
        QCOMPARE(shown->text(), title);
        QCOMPARE(shown->textFormat(), Qt::PlainText);
        QVERIFY(view.cartridgeNameVisible());
        QCOMPARE(label(view, "cartridgeSubtitleLabel")->text(), QString("Official Cartridge"));
        QVERIFY(view.cartridgeSubtitleVisible());
        QVERIFY(!view.slotsComboBoxVisible());
        QCOMPARE(entries(view), QStringList{"Cartridge Info"});
        QCOMPARE(shownContent(view), QString("info"));
        QVERIFY(claimable(id));
    }

    void flashCartridges_data() {
        QTest::addColumn<QString>("programmer");
        QTest::addColumn<bool>("titled");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("shown");
        // Erased slots are "Empty"; a header's title names a game no catalog knows.
        const QStringList ngp{"Cartridge Info", "Slot 1 - Empty", "Slot 2 - Empty"};
        QTest::newRow("Neo Geo USB Pellix") << "ngp-pellix" << false << "" << ngp;
        QTest::newRow("homebrew in slot 2")
            << "ngp-homebrew" << false << ""
            << QStringList{"Cartridge Info", "Slot 1 - Empty", "Slot 2 - MY HOMEBREW"};
        QTest::newRow("flash cartridge in the link programmer")
            << "ngp-tandro-flash" << true << "Neo Geo Pocket Pellix" << ngp;
        QTest::newRow("Wonderswan Pellix")
            << "ws-pellix" << false << ""
            << QStringList{"Cartridge Info",   "Slot 1 - Swan Test One", "Slot 2 - Swan Test Two",
                           "Slot 3 - Unknown", "Slot 4 - Unknown",       "Slot 5 - Unknown",
                           "Slot 6 - Empty",   "Slot 7 - Empty",         "Slot 8 - Empty"};
    }
    void flashCartridges() {
        QFETCH(QString, programmer);
        QFETCH(bool, titled);
        QFETCH(QString, title);
        QFETCH(QStringList, shown);
        unsigned int id = programmer == "ws-pellix" ? WS_PELLIX : NGP_PELLIX;
        if (programmer == "ngp-homebrew") {
            std::unique_ptr<sim_ngp_programmer> pellix =
                sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0x2F, 2), "HOMEBREW");
            sim_ngp_game_header homebrew;
            homebrew.game_id = 0x7778;
            homebrew.game_name = "MY HOMEBREW";
            const auto bytes = homebrew.bytes();
            pellix->chip(1)->load(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
            id = plugIn(std::shared_ptr<sim_usb_device>(std::move(pellix)));
        }
        if (programmer == "ngp-tandro-flash")
            id =
                plugIn(sim_make_ngp_tandro(sim_make_ngp_flash_cartridge(0xAB, 2), "FLASH-IN-LINK"));
        LOAD_VIEW(view, id);
        QCOMPARE(view.cartridgeNameVisible(), titled);
        if (titled)
            QCOMPARE(label(view, "cartridgeTitleLabel")->text(), title);
        QVERIFY(!view.cartridgeSubtitleVisible());
        QVERIFY(view.slotsComboBoxVisible());
        // Where an entry names a game, strip the erased header's bytes.
        QStringList seen = entries(view);
        QCOMPARE(seen.size(), shown.size());
        QCOMPARE(seen, shown);
        QCOMPARE(shownContent(view), QString("info"));
    }

    // The chosen entry is the application's selected slot while the view's
    // programmer is selected; a view of another programmer leaves it alone.
    void theChosenEntryIsTheSelectedSlot() {
        LOAD_VIEW(ws, WS_PELLIX);
        LOAD_VIEW(ngp, NGP_PELLIX);
        QSignalSpy flash(app(), &PellixApp::gameFlashEnabledChanged);
        app()->setSelectedDevice(WS_PELLIX);
        QCOMPARE(app()->getSelectedSlot(), PellixApp::NO_SLOT);
        QVERIFY(!flash.isEmpty() && flash.last().at(0).toBool());

        combo(ws)->setCurrentIndex(3);
        QCOMPARE(app()->getSelectedSlot(), 2);
        QCOMPARE(shownContent(ws), QString("slot 3"));
        combo(ws)->setCurrentIndex(0);
        QCOMPARE(app()->getSelectedSlot(), PellixApp::NO_SLOT);
        combo(ws)->setCurrentIndex(5);

        // Another programmer: its own chosen entry; the WonderSwan view's
        // choices no longer reach the application.
        combo(ngp)->setCurrentIndex(1);
        QCOMPARE(app()->getSelectedSlot(), 4);
        app()->setSelectedDevice(NGP_PELLIX);
        QCOMPARE(app()->getSelectedSlot(), 0);
        combo(ws)->setCurrentIndex(2);
        QCOMPARE(app()->getSelectedSlot(), 0);
        ws.cartridgeContentChanged(WS_PELLIX, 1);
        QTRY_VERIFY_WITH_TIMEOUT(loaded(ws), 10000);
        QTest::qWait(50);
        QCOMPARE(app()->getSelectedSlot(), 0);

        app()->setSelectedDevice(WS_PELLIX);
        QCOMPARE(app()->getSelectedSlot(), 1);
        QCOMPARE(shownContent(ws), QString("slot 2"));
    }

    // After an operation the view reloads and keeps the entry; a second
    // request while the load runs starts nothing; other devices' changes are
    // not this view's business.
    void aReloadKeepsTheChosenEntry() {
        LOAD_VIEW(view, WS_PELLIX);
        app()->setSelectedDevice(WS_PELLIX);
        combo(view)->setCurrentIndex(3);
        int rebuilds = 0;
        connect(summary(view), &QObject::destroyed, [&rebuilds] { ++rebuilds; });

        view.cartridgeContentChanged(NGP_PELLIX, 2);
        QVERIFY(!view.isLoading());
        view.cartridgeContentChanged(WS_PELLIX, 2);
        QVERIFY(view.isLoading());
        view.cartridgeContentChanged(WS_PELLIX, 2);
        QTRY_VERIFY_WITH_TIMEOUT(rebuilds == 1 && loaded(view), 10000);
        QTest::qWait(200);
        QCOMPARE(rebuilds, 1);
        QCOMPARE(combo(view)->currentIndex(), 3);
        QCOMPARE(app()->getSelectedSlot(), 2);
        QCOMPARE(shownContent(view), QString("slot 3"));
        QCOMPARE(entries(view).size(), 9);
    }

    // A rebuild that finds the programmer claimed (an operation holds it and
    // pumps events) does not wait for it: the event loop goes on, and the
    // rebuild happens once the claim is given back.
    void aClaimedProgrammerDefersTheRebuild() {
        LOAD_VIEW(view, NGP_PELLIX);
        QPointer<CartridgeInfoWidget> before = summary(view);
        view.cartridgeContentChanged(NGP_PELLIX, -1);
        // Take the claim as soon as the worker has given it back, before the
        // view has received the new cartridge.
        QElapsedTimer clock;
        clock.start();
        while (!registry()->is_device_claimed(NGP_PELLIX) && clock.elapsed() < 10000)
            std::this_thread::yield();
        while (!registry()->try_claim_device(NGP_PELLIX) && clock.elapsed() < 10000)
            std::this_thread::yield();
        QVERIFY(registry()->is_device_claimed(NGP_PELLIX));
        bool ticked = false;
        QTimer::singleShot(100, [&ticked] { ticked = true; });
        QTRY_VERIFY(ticked);
        QTRY_VERIFY(!view.isLoading()); // the new cartridge has arrived
        QTest::qWait(200);
        QVERIFY2(before, "nothing is rebuilt while the programmer is claimed");
        registry()->release_device(NGP_PELLIX);
        QTRY_VERIFY_WITH_TIMEOUT(!before, 2000);
        QCOMPARE(entries(view).size(), 3);
        QVERIFY(claimable(NGP_PELLIX));

        // The load itself, with the claim held from the start, waits on its
        // own thread; the view stays responsive and loads once released.
        QVERIFY(registry()->try_claim_device(NGP_PELLIX));
        view.cartridgeContentChanged(NGP_PELLIX, -1);
        QTest::qWait(200);
        QVERIFY(view.isLoading());
        registry()->release_device(NGP_PELLIX);
        QTRY_VERIFY_WITH_TIMEOUT(loaded(view), 10000);
    }

    // A load that fails shows why in place of the cartridge, turns every
    // action off and leaves the programmer free; the next reload tries again.
    void aFailedLoadShowsTheReasonAndCanBeRetried() {
        const unsigned int id = plugIn(sim_make_ngp_pellix(nullptr, "FLAKY"));
        // The first packet is lost, so the programmer is left as it was.
        simOf<sim_ngp_programmer>(id)->arm_fault(SIM_FAULT_TIMEOUT, 1);
        app()->setSelectedDevice(static_cast<int>(id));
        QSignalSpy flash(app(), &PellixApp::gameFlashEnabledChanged);
        CartridgeWidget view(id);
        QTRY_VERIFY_WITH_TIMEOUT(!view.isLoading(), 10000);
        QVERIFY2(view.loadError().startsWith("Could not read the cartridge: "),
                 qPrintable(view.loadError()));
        QVERIFY(view.loadError().size() > QString("Could not read the cartridge: ").size());
        QVERIFY(!label(view, "loadErrorLabel")->isHidden());
        QCOMPARE(entries(view), QStringList());
        QVERIFY(!view.slotsComboBoxVisible());
        QCOMPARE(shownContent(view), QString("none"));
        QVERIFY(!flash.isEmpty() && !flash.last().at(0).toBool());
        QVERIFY(claimable(id));

        view.cartridgeContentChanged(static_cast<int>(id), -1);
        QTRY_VERIFY_WITH_TIMEOUT(loaded(view), 10000);
        QCOMPARE(view.loadError(), QString());
        QCOMPARE(entries(view).size(), 3);
        QVERIFY(flash.last().at(0).toBool());
    }

    // A programmer that has left the registry leaves nothing stale on screen.
    void aVanishedProgrammerShowsNoCartridge() {
        unsigned int bus = 0;
        const unsigned int id = plugIn(sim_make_ngp_pellix(nullptr, "LEAVING"), &bus);
        LOAD_VIEW(view, id);
        registry()->unplug(bus);
        registry()->refresh_device_list();
        view.cartridgeContentChanged(static_cast<int>(id), -1);
        QTRY_VERIFY_WITH_TIMEOUT(!view.isLoading() && !view.loadError().isEmpty(), 10000);
        QCOMPARE(entries(view), QStringList());
        QCOMPARE(shownContent(view), QString("none"));

        CartridgeWidget never(9999);
        QTRY_VERIFY_WITH_TIMEOUT(!never.loadError().isEmpty(), 10000);
    }

    // Views destroyed at every point of a load: before its thread runs,
    // while the worker waits for the claim, at each packet of the build,
    // between the worker's end and the delivery of its result, and after.
    // AddressSanitizer watches for any use of a freed worker or view.
    void destroyingAViewAtAnyPointOfALoadIsSafe() {
        auto programmer = makeGatedPellix();
        const unsigned int id = plugIn(programmer);
        // The packets of one background load.
        const std::uint64_t start = programmer->packets();
        {
            TdCartridgeFetchingWorker worker(id);
            QSignalSpy finished(&worker, &TdCartridgeFetchingWorker::finished);
            worker.run();
            QCOMPARE(finished.count(), 1);
            std::unique_ptr<cartridge> built(finished.at(0).at(0).value<cartridge*>());
            QVERIFY(built);
        }
        const std::uint64_t perLoad = programmer->packets() - start;
        QVERIFY(perLoad > 0);

        { CartridgeWidget view(id); } // at once
        {
            QVERIFY(registry()->try_claim_device(id)); // waiting for the claim
            CartridgeWidget view(id);
            QTest::qWait(20);
            registry()->release_device(id);
        }
        const std::uint64_t step = std::max<std::uint64_t>(1, perLoad / 25);
        for (std::uint64_t n = 1; n <= perLoad; n += step) {
            programmer->arm(n, std::chrono::milliseconds(20));
            auto* view = new CartridgeWidget(id);
            QVERIFY(programmer->waitUntilReached(std::chrono::milliseconds(5000)));
            delete view;
        }
        {
            // The worker has finished and its result is queued, not delivered:
            // the cartridge it carries must not be lost (the leak checker).
            const std::uint64_t begin = programmer->packets();
            auto* view = new CartridgeWidget(id);
            QElapsedTimer clock;
            clock.start();
            while (programmer->packets() - begin < perLoad && clock.elapsed() < 10000)
                std::this_thread::yield();
            QCOMPARE(programmer->packets() - begin, perLoad);
            while (!claimable(id) && clock.elapsed() < 10000)
                std::this_thread::yield();
            QThread::msleep(50); // finished() follows the release at once
            QVERIFY(view->isLoading());
            delete view;
        }
        for (int i = 0; i < 5; ++i) {
            auto* view = new CartridgeWidget(id);
            QTest::qWait(i * 3);
            delete view;
        }
        QVERIFY(claimable(id));
    }
};

VIEWS_TEST_MAIN(CartridgeWidgetTest)
#include "cartridge_widget_qtest.moc"
