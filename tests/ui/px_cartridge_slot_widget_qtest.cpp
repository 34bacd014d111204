/*
 * Tests the slot widget that shows one cartridge slot as a form of labelled rows above six action
 * buttons. Two helpers read the widget back as text: the visible form rows in order, and the six
 * buttons' enabled states. Each case plugs an emulated programmer into the registry, builds its
 * cartridge, and constructs the widget for one slot index. It then checks the rows and the
 * visibility getters. Most cases also check that the programmer is still claimable afterwards.
 */
#include "ui/views/px_cartridge_slot_widget.h"
#include "ui/views_test_support.h"

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"
#include "sim/sim_flash_chip.h"

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>

#include <memory>

using namespace views_test;

namespace {

// The rows of the slot's form, top to bottom, as "name value".
QStringList rows(const QWidget& widget) {
    // Rows that a test hides must be taken out of this layout rather than just hidden. If a hidden
    // row stays in the layout, a "<hidden in layout>" marker comes out before it, and the expected
    // lists never contain that marker.
    auto* form = widget.findChild<QFormLayout*>("slotInfoFormLayout");
    QStringList out;
    for (int row = 0; row < form->rowCount(); ++row) {
        auto* name = form->itemAt(row, QFormLayout::LabelRole);
        auto* value = form->itemAt(row, QFormLayout::FieldRole);
        // Skips a row position that has no label or no field, so rows that were removed leave no
        // entry.
        if (!name || !value)
            continue;
        auto* nameLabel = qobject_cast<QLabel*>(name->widget());
        auto* valueLabel = qobject_cast<QLabel*>(value->widget());
        // Both items are assumed to be QLabels; a row with any other widget would make these
        // pointers null.
        if (nameLabel->isHidden() || valueLabel->isHidden())
            out << "<hidden in layout>";
        out << nameLabel->text() + " " + valueLabel->text();
    }
    return out;
}

// Writes one character per button, "+" if enabled and "-" if not, in the fixed order game backup,
// flash, verify, then save backup, flash, verify. For example, "+----+" means only game backup and
// save verify are on.
QString buttons(const QWidget& w) {
    QString out;
    for (const char* name :
         {"slotActionBackupGameButton", "slotActionFlashGameButton", "slotActionVerifyGameButton",
          "slotActionBackupSaveButton", "slotActionFlashSaveButton", "slotActionVerifySaveButton"})
        out += w.findChild<QPushButton*>(name)->isEnabled() ? "+" : "-";
    return out;
}

// A Neo Geo Pocket flash cartridge whose second slot holds the named game.
unsigned int pellixWithNamedGameInSlot2() {
    // A two-slot flash cartridge. The named header goes into chip(1), which is slot index 1, so
    // chip(0) stays erased.
    std::unique_ptr<sim_ngp_programmer> programmer =
        sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0x2F, 2), "NAMED-SLOT");
    auto header = namedNgpHeader().bytes();
    programmer->chip(1)->load(0, header.data(), static_cast<std::uint32_t>(header.size()));
    return plugIn(std::shared_ptr<sim_usb_device>(std::move(programmer)));
}

} // namespace

class PxCartridgeSlotWidgetTest : public QObject {
    Q_OBJECT
private slots:
    void neoGeoPocketSlotShowsGameHeaderTitleAndCatalogSize() {
        const unsigned int id = pellixWithNamedGameInSlot2();
        std::unique_ptr<cartridge> cart = buildCartridge(id);

        // Slot 1 holds the named game. The game size comes from the catalog, and the developer row
        // is hidden for this system.
        PxCartridgeSlotWidget named(static_cast<int>(id), cart.get(), 1);
        QCOMPARE(named.slotNumber(), 1);
        QCOMPARE(named.slotGameName(), QString(NAMED_NGP_GAME));
        QCOMPARE(rows(named),
                 (QStringList{"Slot Size: 16 Mib", "Game Installed: " + QString(NAMED_NGP_GAME),
                              "Cartridge Name " + QString(NAMED_NGP_TITLE), "Game Size: 8 Mib"}));
        QVERIFY(!named.slotDeveloperNameVisible());
        QVERIFY(named.slotGameSizeVisible());
        // Building the widget must leave the programmer released.
        QVERIFY(claimable(id));

        // An erased slot: no catalog entry, so no game size either, and no title.
        PxCartridgeSlotWidget erased(static_cast<int>(id), cart.get(), 0);
        // Slot 0 is erased: there is no catalog entry, so its row list has no "Game Size" row.
        QCOMPARE(rows(erased), (QStringList{"Slot Size: 16 Mib", "Game Installed: Unknown",
                                            "Cartridge Name Unknown"}));
    }

    void anEmptyHeaderTitleIsUnknown() {
        std::unique_ptr<sim_ngp_programmer> programmer =
            sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0x2F, 1), "EMPTY-TITLE");
        sim_ngp_game_header header;
        // An empty title must show as "Unknown", and that row must stay visible.
        header.game_name = "";
        auto bytes = header.bytes();
        programmer->chip(0)->load(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        const unsigned int id = plugIn(std::shared_ptr<sim_usb_device>(std::move(programmer)));
        std::unique_ptr<cartridge> cart = buildCartridge(id);
        PxCartridgeSlotWidget widget(static_cast<int>(id), cart.get(), 0);
        QCOMPARE(widget.slotCartName(), QString("Unknown"));
        QVERIFY(widget.slotCartNameVisible());
    }

    // A header's title is shown as it is, markup and all, and names the slot
    // in the view's chooser when no catalog knows the game.
    void aHeaderTitleWithMarkupShowsLiterally() {
        std::unique_ptr<sim_ngp_programmer> programmer =
            sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0x2F, 1), "MARKUP-TITLE");
        sim_ngp_game_header header;
        // This game id is not known to any catalog, so the game name below is "Unknown".
        header.game_id = 0x7779;
        header.game_name = "<h1>BIG</h1>";
        auto bytes = header.bytes();
        programmer->chip(0)->load(0, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
        const unsigned int id = plugIn(std::shared_ptr<sim_usb_device>(std::move(programmer)));
        std::unique_ptr<cartridge> cart = buildCartridge(id);
        PxCartridgeSlotWidget widget(static_cast<int>(id), cart.get(), 0);
        auto* title = widget.findChild<QLabel*>("slotInfoCartNameOutputLabel");
        QCOMPARE(title->text(), QString("<h1>BIG</h1>"));
        // The title label must stay in plain-text format so that markup shows literally rather
        // than being rendered.
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QCOMPARE(widget.slotGameName(), QString("Unknown"));
        // With no catalog name, the shown name falls back to the header's title.
        QCOMPARE(widget.slotShownName(), QString("<h1>BIG</h1>"));
    }

    // The header's title comes from the cartridge even while an operation
    // holds the programmer; the build does not wait for it.
    void aClaimedProgrammerDoesNotHoldUpTheBuild() {
        const unsigned int id = pellixWithNamedGameInSlot2();
        std::unique_ptr<cartridge> cart = buildCartridge(id);
        // The test holds the claim, so the widget may not wait on it.
        QVERIFY(registry()->try_claim_device(id));
        QElapsedTimer clock;
        clock.start();
        PxCartridgeSlotWidget widget(static_cast<int>(id), cart.get(), 1);
        // The one-second bound catches a build that blocks waiting for the claim.
        QVERIFY(clock.elapsed() < 1000);
        QCOMPARE(widget.slotCartName(), QString(NAMED_NGP_TITLE));
        QVERIFY(registry()->is_device_claimed(id));
        // Releases the claim so that later tests can take the programmer.
        registry()->release_device(id);
    }

    // Three WonderSwan slots: one with a catalog entry, one with an unknown game that still has a
    // size of 4 Mib, and one blank slot whose zero size prints as "0 Gib".
    void wonderSwanSlotShowsDeveloperAndFooterSize_data() {
        QTest::addColumn<int>("slot");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("known game")
            << 0
            << QStringList{"Slot Size: 128 Mib", "Game Installed: " + QString(NAMED_WS_GAMES[0]),
                           "Developer: " + QString(NAMED_WS_DEVELOPER), "Game Size: 32 Mib"};
        QTest::newRow("unknown game")
            << 2
            << QStringList{"Slot Size: 128 Mib", "Game Installed: Unknown", "Developer: Unknown",
                           "Game Size: 4 Mib"};
        QTest::newRow("blank slot") << 6
                                    << QStringList{"Slot Size: 128 Mib", "Game Installed: Unknown",
                                                   "Developer: Unknown", "Game Size: 0 Gib"};
    }
    void wonderSwanSlotShowsDeveloperAndFooterSize() {
        QFETCH(int, slot);
        QFETCH(QStringList, shown);
        std::unique_ptr<cartridge> cart = buildCartridge(WS_PELLIX);
        PxCartridgeSlotWidget widget(WS_PELLIX, cart.get(), slot);
        QCOMPARE(rows(widget), shown);
        // WonderSwan slots show a developer row instead of a cartridge name row.
        QVERIFY(!widget.slotCartNameVisible());
        QVERIFY(claimable(WS_PELLIX));
    }

    void aSlotPastTheLastStaysEmpty() {
        std::unique_ptr<cartridge> cart = buildCartridge(WS_PELLIX);
        PxCartridgeSlotWidget widget(WS_PELLIX, cart.get(), 8);
        // Slot 8 is past the cartridge's last slot, so all five rows stay present with empty
        // values.
        QCOMPARE(rows(widget), (QStringList{"Slot Size: ", "Game Installed: ", "Cartridge Name ",
                                            "Developer: ", "Game Size: "}));
        // The game name here is an empty QString, not "Unknown".
        QCOMPARE(widget.slotGameName(), QString());
    }

    // Rows keep their order however they are hidden and shown again.
    void rowsKeepTheirOrder() {
        // No device and no cartridge, so only the setters below fill the rows.
        PxCartridgeSlotWidget widget(0, nullptr, -1);
        // Shows as "2 Kib" further down: 256 bytes times 8 is 2048 bits, which is 2 Kib.
        widget.setSlotSize(256);
        widget.setSlotGameName("G");
        widget.setSlotCartName("C");
        widget.setSlotDeveloperName("D");
        widget.setSlotGameSize(0);
        widget.setSlotGameNameVisible(false);
        widget.setSlotSizeVisible(false);
        widget.setSlotGameSizeVisible(false);
        // Three rows are hidden, and the two that stay keep their relative order.
        QCOMPARE(rows(widget), (QStringList{"Cartridge Name C", "Developer: D"}));
        widget.setSlotGameSizeVisible(true);
        widget.setSlotGameNameVisible(true);
        widget.setSlotDeveloperNameVisible(false);
        QCOMPARE(rows(widget),
                 (QStringList{"Game Installed: G", "Cartridge Name C", "Game Size: 0 Gib"}));
        widget.setSlotSizeVisible(true);
        widget.setSlotDeveloperNameVisible(true);
        // Showing a row that is already shown must not add it a second time.
        widget.setSlotDeveloperNameVisible(true);
        QCOMPARE(rows(widget),
                 (QStringList{"Slot Size: 2 Kib", "Game Installed: G", "Cartridge Name C",
                              "Developer: D", "Game Size: 0 Gib"}));
        QVERIFY(widget.slotSizeVisible() && widget.slotDeveloperNameVisible());
    }

    // Game flash is enabled before the widget exists, yet all buttons start off. The widget only
    // follows enable changes that arrive after it is constructed, so flash stays "-" below.
    void buttonsStartDisabledAndFollowTheApplication() {
        std::unique_ptr<cartridge> cart = buildCartridge(WS_PELLIX);
        app()->setSelectedDevice(WS_PELLIX);
        app()->setGameFlashEnabled(true);
        PxCartridgeSlotWidget widget(WS_PELLIX, cart.get(), 1);
        QCOMPARE(buttons(widget), QString("------"));
        app()->setGameBackupEnabled(true);
        app()->setSaveVerifyEnabled(true);
        QCOMPARE(buttons(widget), QString("+----+"));
        QVERIFY(widget.gameBackupEnabled() && widget.saveVerifyEnabled());
        // Clearing the selected device turns every button off again.
        app()->setSelectedDevice(PellixApp::NO_DEVICE);
        QCOMPARE(buttons(widget), QString("------"));
    }
};

VIEWS_TEST_MAIN(PxCartridgeSlotWidgetTest)
#include "px_cartridge_slot_widget_qtest.moc"
