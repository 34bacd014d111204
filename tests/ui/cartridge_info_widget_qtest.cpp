/*
 * Qt tests of CartridgeInfoWidget, the summary of one cartridge, and of the size formatting it
 * shares with PxCartridgeSlotWidget. The helpers read the widget through its object names: label
 * texts, whether children are shown, the chip rows of its form layout, and the six operations
 * written as strings of "+" and "-", so that a whole state compares in one QCOMPARE. Cases build
 * the widget for the cartridge of each simulated programmer, change its chip rows through its
 * slots, and check that selecting its device in the application publishes its flags as signals.
 */
#include "ui/views/cartridge_info_widget.h"
#include "ui/views/px_cartridge_slot_widget.h"
#include "ui/views_test_support.h"

#include "cartridges/cartridge.h"
#include "devices/tandro_device.h"

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <memory>

using namespace views_test;

namespace {

QString text(const QWidget& widget, const char* name) {
    auto* label = widget.findChild<QLabel*>(name);
    // A missing label gives "<missing>" and not a null dereference, so a renamed object shows up
    // as a readable mismatch.
    return label ? label->text() : QStringLiteral("<missing>");
}

bool shown(const QWidget& widget, const char* name) {
    auto* child = widget.findChild<QWidget*>(name);
    // A missing child counts as not shown; unlike isVisible, isHidden does not depend on the
    // top-level widget ever having been shown.
    return child && !child->isHidden();
}

// The chip rows below "Cartridge Size:", as "name=value".
QStringList chipRows(const QWidget& widget) {
    auto* form = widget.findChild<QFormLayout*>("cartridgeSpecsFormLayout");
    QStringList rows;
    // Starts at row 2, past the two fixed rows, so that only chip rows are listed.
    for (int row = 2; row < form->rowCount(); ++row) {
        // A row without its label or its field gives "<empty row>", so a gap left behind after the
        // chips change shows in the comparison.
        if (!form->itemAt(row, QFormLayout::LabelRole) ||
            !form->itemAt(row, QFormLayout::FieldRole)) {
            rows << "<empty row>";
            continue;
        }
        auto* name = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        auto* value = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget());
        rows << name->text() + "=" + value->text();
    }
    return rows;
}

// The six operations as the widget shows them: for each of the four status
// rows whether the check (and not the cross) is shown, and for each button
// whether it is enabled. "+" for yes, "-" for no, in the order game backup,
// game flash, game verify, save backup, save restore, save verify.
QString buttons(const QWidget& w) {
    QString out;
    for (const char* name : {"cartActionBackupGameButton", "cartActionFlashGameButton",
                             "cartActionVerifyGameButton", "cartActionBackupSaveButton",
                             "cartActionRestoreSaveButton", "cartActionVerifySaveButton"})
        out += w.findChild<QPushButton*>(name)->isEnabled() ? "+" : "-";
    return out;
}

QString marks(const QWidget& w) {
    QString out;
    for (const char* row : {"gameBackup", "gameFlash", "saveBackup", "saveRestore"}) {
        const bool check = shown(w, (QByteArray(row) + "EnabledLabel").constData());
        const bool cross = shown(w, (QByteArray(row) + "DisabledLabel").constData());
        // "?" marks a row whose two icons are both shown or both hidden, a state that neither "+"
        // nor "-" would reveal.
        out += check && !cross ? "+" : (!check && cross ? "-" : "?");
    }
    return out;
}

} // namespace

class CartridgeInfoWidgetTest : public QObject {
    Q_OBJECT
private slots:
    void sizesAreShownInBits_data() {
        QTest::addColumn<uint>("bytes");
        QTest::addColumn<bool>("units");
        QTest::addColumn<QString>("shown");
        // Sizes are given in bytes and shown in bits: 524288 bytes × 8 = 4194304 bits = 4 × 2^20,
        // hence "4 Mib".
        QTest::newRow("4 Mib") << 524288u << true << "4 Mib";
        QTest::newRow("16 Mib") << 2097152u << true << "16 Mib";
        QTest::newRow("128 Mib") << 16777216u << true << "128 Mib";
        QTest::newRow("1 Gib") << 134217728u << true << "1 Gib";
        QTest::newRow("2 Kib") << 256u << true << "2 Kib";
        QTest::newRow("800 b") << 100u << true << "800 b";
        // Zero divides evenly by every unit, and the expected text uses the largest one, Gib.
        QTest::newRow("zero") << 0u << true << "0 Gib";
        // 0x18040000 bytes is 3223322624 bits, exactly 3074 × 2^20 but not a whole number of 2^30,
        // so the expected unit is Mib.
        QTest::newRow("3 Gib and 2 Mib") << 0x18040000u << true << "3074 Mib";
        // 0xFFFFFFFF × 8 = 34359738360 does not fit in 32 bits, so this text can only come out
        // with the product held in a wider type.
        QTest::newRow("largest, no units") << 0xFFFFFFFFu << false << "34359738360 b";
        QTest::newRow("no units") << 524288u << false << "4194304 b";
    }
    void sizesAreShownInBits() {
        QFETCH(uint, bytes);
        QFETCH(bool, units);
        QFETCH(QString, shown);
        // Both widgets are held to the same text for each row.
        QCOMPARE(CartridgeInfoWidget::stringifyBytesToBits(bytes, units), shown);
        QCOMPARE(PxCartridgeSlotWidget::stringifyBytesToBits(bytes, units), shown);
    }

    void metaObjectTableInOrder() {
        // A QStringList comparison is ordered, so the slots must be declared in exactly this
        // sequence and not merely exist.
        QCOMPARE(
            metaTable(CartridgeInfoWidget::staticMetaObject),
            (QStringList{"slot setCartridgeSize(uint)", "slot setCartridgeNumSlots(uint)",
                         "slot setCartridgeNumChips(uint)", "slot setCartridgeChipSize(uint,uint)",
                         "slot setGameBackupEnabled(bool)", "slot setGameFlashEnabled(bool)",
                         "slot setGameVerifyEnabled(bool)", "slot setSaveBackupEnabled(bool)",
                         "slot setSaveRestoreEnabled(bool)", "slot setSaveVerifyEnabled(bool)",
                         "private slot onDeviceSelected(int,int)"}));
        QCOMPARE(metaTable(PxCartridgeSlotWidget::staticMetaObject),
                 (QStringList{"slot setSlotSize(uint)",
                              "slot setSlotSizeVisible(bool)",
                              "slot slotSizeVisible() -> bool",
                              "slot setSlotGameName(QString)",
                              "slot setSlotGameNameVisible(bool)",
                              "slot slotGameNameVisible() -> bool",
                              "slot setSlotCartName(QString)",
                              "slot setSlotCartNameVisible(bool)",
                              "slot slotCartNameVisible() -> bool",
                              "slot setSlotDeveloperName(QString)",
                              "slot setSlotDeveloperNameVisible(bool)",
                              "slot slotDeveloperNameVisible() -> bool",
                              "slot setSlotGameSize(uint)",
                              "slot setSlotGameSizeVisible(bool)",
                              "slot slotGameSizeVisible() -> bool",
                              "slot setGameBackupEnabled(bool)",
                              "slot setGameFlashEnabled(bool)",
                              "slot setGameVerifyEnabled(bool)",
                              "slot setSaveBackupEnabled(bool)",
                              "slot setSaveRestoreEnabled(bool)",
                              "slot setSaveVerifyEnabled(bool)"}));
    }

    void formHoldsTheIconsAndTexts() {
        // Id 0 with no cartridge gives the empty form, used here to check the fixed texts and
        // icons.
        CartridgeInfoWidget widget(0, nullptr);
        QCOMPARE(widget.windowTitle(), QString("Form"));
        QCOMPARE(text(widget, "promptLabel"), QString("Select a game slot above to get started!"));
        QCOMPARE(text(widget, "cartridgeSpecNumSlotsLabel"), QString("Game Slots:"));
        QCOMPARE(text(widget, "cartridgeSpecCapacityLabel"), QString("Cartridge Size:"));
        QCOMPARE(text(widget, "saveRestoreLabel"), QString("Restore save data"));
        QCOMPARE(widget.findChild<QPushButton*>("cartActionFlashGameButton")->text(),
                 QString("Flash Entire Cartridge"));
        for (const char* name : {"gameBackupEnabledLabel", "gameBackupDisabledLabel"}) {
            auto* icon = widget.findChild<QLabel*>(name);
            QVERIFY2(!icon->pixmap(Qt::ReturnByValue).isNull(), name);
            QVERIFY(icon->hasScaledContents());
            QCOMPARE(icon->maximumSize(), QSize(25, 25));
        }
        QImage check = widget.findChild<QLabel*>("gameBackupEnabledLabel")
                           ->pixmap(Qt::ReturnByValue)
                           .toImage();
        QImage cross = widget.findChild<QLabel*>("gameBackupDisabledLabel")
                           ->pixmap(Qt::ReturnByValue)
                           .toImage();
        // The check icon is transparent at its corner and green at (24, 28), and the cross is red
        // at (24, 24), which tells the two pixmaps apart.
        QCOMPARE(check.pixelColor(0, 0).alpha(), 0);
        QCOMPARE(check.pixelColor(24, 28), QColor(0, 200, 0));
        QCOMPARE(cross.pixelColor(24, 24), QColor(200, 0, 0));
        // Without a cartridge nothing can run.
        QCOMPARE(buttons(widget), QString("------"));
        QCOMPARE(marks(widget), QString("----"));
    }

    void summaryOfEachEmulatedCartridge_data() {
        QTest::addColumn<QString>("programmer");
        QTest::addColumn<QString>("size");
        QTest::addColumn<QString>("slotCount");
        QTest::addColumn<bool>("flashCartridge");
        QTest::addColumn<QStringList>("chips");
        QTest::addColumn<QString>("marks");
        QTest::addColumn<QString>("buttons");
        // Marks follow the order of marks() (game backup, game flash, save backup, save restore)
        // and buttons the order of buttons(); the retail row lacks only game flash, and the Neo
        // Geo Pocket flash rows lack only save backup.
        QTest::newRow("Neo Geo Pocket flash cartridge, two chips")
            << "ngp-pellix"
            << "32 Mib"
            << "2" << true << QStringList{"Flash chip 1 size:=16 Mib", "Flash chip 2 size:=16 Mib"}
            << "++-+"
            << "+++-++";
        QTest::newRow("Neo Geo Pocket flash cartridge, one chip")
            << "ngp-pellix-one-chip"
            << "16 Mib"
            << "1" << true << QStringList{"Flash chip size:=16 Mib"} << "++-+"
            << "+++-++";
        QTest::newRow("Neo Geo Pocket retail cartridge")
            << "ngp-retail"
            << "8 Mib"
            << "1" << false << QStringList{"Flash chip size:=8 Mib"} << "+-++"
            << "+-++++";
        QTest::newRow("WonderSwan flash cartridge")
            << "ws-pellix"
            << "1 Gib"
            << "8" << true << QStringList{"Flash chip size:=1 Gib", "SRAM chip size:=4 Mib"}
            << "++++"
            << "++++++";
    }
    void summaryOfEachEmulatedCartridge() {
        QFETCH(QString, programmer);
        QFETCH(QString, size);
        QFETCH(QString, slotCount);
        QFETCH(bool, flashCartridge);
        QFETCH(QStringList, chips);
        QFETCH(QString, marks);
        QFETCH(QString, buttons);

        // The "ngp-pellix" row keeps this default id.
        unsigned int id = NGP_PELLIX;
        if (programmer == "ngp-pellix-one-chip")
            id = plugIn(sim_make_ngp_pellix(sim_make_ngp_flash_cartridge(0x2F, 1), "ONE-CHIP"));
        else if (programmer == "ngp-retail")
            id = NGP_TANDRO_RETAIL;
        else if (programmer == "ws-pellix")
            id = WS_PELLIX;
        // The cartridge is declared before the widget, so it outlives the widget built from it.
        std::unique_ptr<cartridge> cart = buildCartridge(id);

        CartridgeInfoWidget widget(static_cast<int>(id), cart.get());
        QVERIFY(claimable(id));
        QCOMPARE(text(widget, "cartridgeSpecCapacityOutputLabel"), size);
        QCOMPARE(text(widget, "cartridgeSpecNumSlotsOutputLabel"), slotCount);
        // The slot count row and the prompt are expected only for flash cartridges; the retail row
        // expects them hidden.
        QCOMPARE(shown(widget, "cartridgeSpecNumSlotsLabel"), flashCartridge);
        QCOMPARE(shown(widget, "cartridgeSpecNumSlotsOutputLabel"), flashCartridge);
        QCOMPARE(shown(widget, "promptLabel"), flashCartridge);
        QCOMPARE(chipRows(widget), chips);
        QCOMPARE(widget.cartridgeNumChips(), uint(chips.size()));
        // An index equal to the chip count, one past the last row, gives 0.
        QCOMPARE(widget.cartridgeChipSize(uint(chips.size())), 0u);
        QCOMPARE(::marks(widget), marks);
        QCOMPARE(::buttons(widget), buttons);
        // The getters are spelled as the same "+"/"-" string, so the flags the widget reports must
        // match the buttons it enables.
        const QString flags =
            QString(widget.gameBackupEnabled() ? "+" : "-") +
            (widget.gameFlashEnabled() ? "+" : "-") + (widget.gameVerifyEnabled() ? "+" : "-") +
            (widget.saveBackupEnabled() ? "+" : "-") + (widget.saveRestoreEnabled() ? "+" : "-") +
            (widget.saveVerifyEnabled() ? "+" : "-");
        QCOMPARE(flags, buttons);
    }

    void chipRowsAreReplacedAndIgnoreIndexesPastThem() {
        CartridgeInfoWidget widget(0, nullptr);
        widget.setCartridgeNumChips(2);
        // Chips are counted from 0: index 1 sets the second row to 1048576 bytes = 8 Mib, index 2
        // lies past the two chips and changes nothing, and the untouched first row shows 0 Gib.
        widget.setCartridgeChipSize(1, 1048576);
        widget.setCartridgeChipSize(2, 1048576);
        QCOMPARE(chipRows(widget),
                 (QStringList{"Flash chip 1 size:=0 Gib", "Flash chip 2 size:=8 Mib"}));
        // Dropping to one chip replaces the rows: the single row loses its number, and its size is
        // 0 again.
        widget.setCartridgeNumChips(1);
        QCOMPARE(chipRows(widget), QStringList{"Flash chip size:=0 Gib"});
        // Clearing removes every chip row, after which index 0 also gives 0.
        widget.clearChipData();
        QCOMPARE(chipRows(widget), QStringList());
        QCOMPARE(widget.cartridgeChipSize(0), 0u);
    }

    // The summary publishes its flags when its device becomes the selected one,
    // and not when another device is selected.
    void selectingItsDevicePublishesItsFlags() {
        std::unique_ptr<cartridge> cart = buildCartridge(NGP_TANDRO_RETAIL);
        CartridgeInfoWidget widget(NGP_TANDRO_RETAIL, cart.get());
        // The spies watch the application's signals, which is where the widget publishes its
        // flags.
        QSignalSpy flash(app(), &PellixApp::gameFlashEnabledChanged);
        QSignalSpy backup(app(), &PellixApp::saveBackupEnabledChanged);
        // No widget here belongs to WS_PELLIX, so selecting it must leave the spy empty.
        app()->setSelectedDevice(WS_PELLIX);
        QCOMPARE(flash.count(), 0);
        app()->setSelectedDevice(NGP_TANDRO_RETAIL);
        QCOMPARE(flash.count(), 1);
        // The retail cartridge cannot flash a game but can back up its save, matching its "+-++"
        // marks in the table above.
        QCOMPARE(flash.at(0).at(0).toBool(), false);
        QCOMPARE(backup.at(0).at(0).toBool(), true);
        // Resets the shared application's selection so that later tests do not start with this
        // device selected.
        app()->setSelectedDevice(PellixApp::NO_DEVICE);
    }
};

VIEWS_TEST_MAIN(CartridgeInfoWidgetTest)
#include "cartridge_info_widget_qtest.moc"
