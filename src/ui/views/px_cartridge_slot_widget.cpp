/*
 * Shows one game slot of a cartridge as a form of label rows plus six operation buttons. The
 * constructor fills the rows from the cartridge when it gets one and a slot, then wires the
 * buttons to main-window triggers and makes them follow the application's operation flags.
 * buildFromCartridge sets the slot size and hands the slot to the builder for the cartridge's
 * system, which reads a game summary while holding a claim on the programmer and picks which rows
 * show. A row is hidden by taking it out of the QFormLayout and shown by inserting it again after
 * the visible rows before it, so the Row enum order must match the form's order. Each setter
 * stores its value in a field and writes it to a label, and the getters return the stored field.
 */
#include "ui/views/px_cartridge_slot_widget.h"

#include "cartridges/cartridge.h"
#include "catalogs/cartridge_summary.h"
#include "devices/device_claim.h"
#include "ui/app_state.h"
#include "ui/views/cartridge_info_widget.h"
#include "ui/views/view_resources.h"
#include "ui/widgets/plain_text.h"
#include "ui/window/main_window_link.h"
#include "ui_px_cartridge_slot_widget.h"

#include <QFormLayout>
#include <QLabel>

#include <exception>
#include <string>

PxCartridgeSlotWidget::PxCartridgeSlotWidget(int device_id, cartridge* cartridge, int slot,
                                             QWidget* parent)
    : QWidget(parent), ui(new Ui_PxCartridgeSlotWidget), slot(slot), deviceId(device_id),
      numBytes(0), gameNumBytes(0), gameBackup(false), gameFlash(false), gameVerify(false),
      saveBackup(false), saveRestore(false), saveVerify(false) {
    ui->setupUi(this);
    // A slot of -1 means no slot: the form keeps the texts it was built with, and the buttons keep
    // their initial enabled state.
    if (cartridge && slot != -1)
        buildFromCartridge(cartridge, slot);

    // These connections are made after the build, so the buttons stay disabled until the
    // application next emits a change of the matching flag.
    AppState* app = AppState::instance();
    connect(app, &AppState::gameBackupEnabledChanged, this,
            &PxCartridgeSlotWidget::setGameBackupEnabled);
    connect(app, &AppState::gameFlashEnabledChanged, this,
            &PxCartridgeSlotWidget::setGameFlashEnabled);
    connect(app, &AppState::gameVerifyEnabledChanged, this,
            &PxCartridgeSlotWidget::setGameVerifyEnabled);
    connect(app, &AppState::saveBackupEnabledChanged, this,
            &PxCartridgeSlotWidget::setSaveBackupEnabled);
    connect(app, &AppState::saveRestoreEnabledChanged, this,
            &PxCartridgeSlotWidget::setSaveRestoreEnabled);
    connect(app, &AppState::saveVerifyEnabledChanged, this,
            &PxCartridgeSlotWidget::setSaveVerifyEnabled);
    connectToMainWindowTrigger(ui->slotActionBackupGameButton, "triggerActionBackupGame()");
    connectToMainWindowTrigger(ui->slotActionFlashGameButton, "triggerActionFlashGame()");
    connectToMainWindowTrigger(ui->slotActionVerifyGameButton, "triggerActionVerifyGame()");
    connectToMainWindowTrigger(ui->slotActionBackupSaveButton, "triggerActionBackupSave()");
    // The save "flash" button triggers the restore action, the same button that
    // setSaveRestoreEnabled drives.
    connectToMainWindowTrigger(ui->slotActionFlashSaveButton, "triggerActionRestoreSave()");
    connectToMainWindowTrigger(ui->slotActionVerifySaveButton, "triggerActionVerifySave()");
}

PxCartridgeSlotWidget::~PxCartridgeSlotWidget() {
    delete ui;
}

// Defers to the info widget so that sizes read the same in both views.
QString PxCartridgeSlotWidget::stringifyBytesToBits(unsigned int num_bytes, bool use_units) {
    return CartridgeInfoWidget::stringifyBytesToBits(num_bytes, use_units);
}

void PxCartridgeSlotWidget::buildFromCartridge(cartridge* cartridge, int slot) {
    try {
        // The negative check must come first, because the cast would turn -1 into a huge unsigned
        // value. An out-of-range slot returns before anything is stored, so the buttons below are
        // not disabled either.
        if (slot < 0 || static_cast<unsigned int>(slot) >= cartridge->num_slots())
            return;
        this->slot = slot;
        setSlotSize(cartridge->slot_size(slot));
        // A system that is neither of these gets only its size row filled.
        if (cartridge->system() == SYSTEM_NEO_GEO_POCKET)
            buildFromNgpCartridge(cartridge, slot);
        else if (cartridge->system() == SYSTEM_WONDERSWAN)
            buildFromWsCartridge(cartridge, slot);
    } catch (const std::exception&) {
        // A cartridge that was never initialised: the form keeps its texts.
    }
    // This runs after every in-range build, including one whose rows an exception cut short.
    setGameBackupEnabled(false);
    setGameFlashEnabled(false);
    setGameVerifyEnabled(false);
    setSaveBackupEnabled(false);
    setSaveRestoreEnabled(false);
    setSaveVerifyEnabled(false);
}

void PxCartridgeSlotWidget::buildFromNgpCartridge(cartridge* cartridge, int slot) {
    game_summary game;
    std::string title;
    {
        // The title is read from the slot's header on the cartridge. When the
        // programmer is busy (an operation holds it) or gone, or the read
        // fails, the title kept from the header when the cartridge was built
        // stands in: it is the same field.
        device_claim claim(applicationRegistry(), static_cast<unsigned int>(deviceId));
        // The summary is taken whether or not the claim is held. The claim is released at the
        // closing brace, before any widget is touched.
        game = summarize_game(*cartridge, slot, applicationGameCatalog(SYSTEM_NEO_GEO_POCKET));
        bool read = false;
        // Only a held claim may talk to the programmer, so without one there is no read.
        if (claim.held()) {
            try {
                title = cartridge->fetch_game_name(slot);
                read = true;
            } catch (const std::exception&) {
            }
        }
        if (!read)
            title = game.header_title;
    }

    setSlotGameNameVisible(true);
    setSlotGameName(game.known ? QString::fromUtf8(game.catalog_name.c_str()) : tr("Unknown"));
    shownName = shownNameText(game.name, "PxCartridgeSlotWidget");
    // The size row shows only for a catalogued game with a nonzero size. An unknown game gives 0,
    // so its row is hidden, though the label still gets the formatted 0.
    const uint size = game.known ? static_cast<uint>(game.catalog_bytes) : 0;
    setSlotGameSizeVisible(size != 0);
    setSlotGameSize(size);
    setSlotDeveloperNameVisible(false);
    setSlotCartNameVisible(true);
    // The row shows the header title, whether it was read just now or kept from when the cartridge
    // was built.
    setSlotCartName(shownNameText(header_title_name(title), "PxCartridgeSlotWidget"));
}

void PxCartridgeSlotWidget::buildFromWsCartridge(cartridge* cartridge, int slot) {
    game_summary game;
    {
        // The catalog reads only what the cartridge kept when it was built.
        device_claim claim(applicationRegistry(), static_cast<unsigned int>(deviceId));
        game = summarize_game(*cartridge, slot, applicationGameCatalog(SYSTEM_WONDERSWAN));
    }
    setSlotGameNameVisible(true);
    setSlotGameName(game.known ? QString::fromUtf8(game.catalog_name.c_str()) : tr("Unknown"));
    shownName = shownNameText(game.name, "PxCartridgeSlotWidget");
    // On a WonderSwan the size row always shows and comes from the footer, not the catalog, so it
    // needs no known game.
    setSlotGameSizeVisible(true);
    setSlotGameSize(static_cast<uint>(game.footer_game_bytes));
    setSlotDeveloperNameVisible(true);
    setSlotDeveloperName(shownNameText(game.developer, "PxCartridgeSlotWidget"));
    setSlotCartNameVisible(false);
}

// The default case serves ROW_GAME_SIZE, and any other value such as ROW_COUNT, so every call
// returns a label.
QLabel* PxCartridgeSlotWidget::nameLabel(Row row) const {
    switch (row) {
    case ROW_SLOT_SIZE:
        return ui->slotInfoCapacityLabel;
    case ROW_GAME:
        return ui->slotInfoGameTitleLabel;
    case ROW_CART_NAME:
        return ui->slotInfoCartNameLabel;
    case ROW_DEVELOPER:
        return ui->slotInfoDeveloperLabel;
    default:
        return ui->slotInfoGameSizeLabel;
    }
}

QLabel* PxCartridgeSlotWidget::valueLabel(Row row) const {
    switch (row) {
    case ROW_SLOT_SIZE:
        return ui->slotInfoCapacityOutputLabel;
    case ROW_GAME:
        return ui->slotInfoGameTitleOutputLabel;
    case ROW_CART_NAME:
        return ui->slotInfoCartNameOutputLabel;
    case ROW_DEVELOPER:
        return ui->slotInfoDeveloperOutputLabel;
    default:
        return ui->slotInfoGameSizeOutputLabel;
    }
}

bool PxCartridgeSlotWidget::rowVisible(Row row) const {
    // Only the name label is checked; setRowVisible always sets both labels of a row together.
    return !nameLabel(row)->isHidden();
}

void PxCartridgeSlotWidget::setRowVisible(Row row, bool visible) {
    QLabel* name = nameLabel(row);
    QLabel* value = valueLabel(row);
    QFormLayout* form = ui->slotInfoFormLayout;
    // The state is read before anything changes, so a call that asks for the current state changes
    // neither the form nor the visibility.
    const bool shown = rowVisible(row);
    if (shown && !visible) {
        int index = -1;
        QFormLayout::ItemRole role;
        // A label that is not in the form leaves the index at -1, and then nothing is taken.
        form->getWidgetPosition(name, &index, &role);
        if (index >= 0) {
            // takeRow detaches the row without deleting its widgets, so only the layout items are
            // freed.
            QFormLayout::TakeRowResult taken = form->takeRow(index);
            // The items only wrap the labels, which stay children of this widget.
            delete taken.labelItem;
            delete taken.fieldItem;
        }
    } else if (!shown && visible) {
        // The new row goes after the visible rows that precede it in the enum. For example, to
        // show ROW_DEVELOPER (3) while the size and game rows show and the cart-name row is hidden
        // gives position 2.
        int position = 0;
        for (int r = 0; r < row; ++r)
            position += rowVisible(static_cast<Row>(r)) ? 1 : 0;
        form->insertRow(position, name, value);
    }
    // Visibility is set last. Labels hidden explicitly stay hidden after insertRow, and rowVisible
    // reads this state on the next call.
    name->setVisible(visible);
    value->setVisible(visible);
}

int PxCartridgeSlotWidget::slotNumber() const {
    return slot;
}

uint PxCartridgeSlotWidget::slotSize() const {
    return numBytes;
}

QString PxCartridgeSlotWidget::slotGameName() const {
    return gameName;
}

QString PxCartridgeSlotWidget::slotDeveloperName() const {
    return developerName;
}

QString PxCartridgeSlotWidget::slotCartName() const {
    return cartName;
}

uint PxCartridgeSlotWidget::slotGameSize() const {
    return gameNumBytes;
}

bool PxCartridgeSlotWidget::gameBackupEnabled() const {
    return gameBackup;
}

bool PxCartridgeSlotWidget::gameFlashEnabled() const {
    return gameFlash;
}

bool PxCartridgeSlotWidget::gameVerifyEnabled() const {
    return gameVerify;
}

bool PxCartridgeSlotWidget::saveBackupEnabled() const {
    return saveBackup;
}

bool PxCartridgeSlotWidget::saveRestoreEnabled() const {
    return saveRestore;
}

bool PxCartridgeSlotWidget::saveVerifyEnabled() const {
    return saveVerify;
}

void PxCartridgeSlotWidget::setSlotSize(uint num_bytes) {
    numBytes = num_bytes;
    // The label gets the formatted text while numBytes keeps the raw byte count, and slotSize
    // returns that count.
    ui->slotInfoCapacityOutputLabel->setText(stringifyBytesToBits(num_bytes, true));
}

void PxCartridgeSlotWidget::setSlotSizeVisible(bool visible) {
    setRowVisible(ROW_SLOT_SIZE, visible);
}

bool PxCartridgeSlotWidget::slotSizeVisible() {
    return rowVisible(ROW_SLOT_SIZE);
}

void PxCartridgeSlotWidget::setSlotGameName(QString name) {
    gameName = name;
    setPlainLabelText(ui->slotInfoGameTitleOutputLabel, name);
}

void PxCartridgeSlotWidget::setSlotGameNameVisible(bool visible) {
    setRowVisible(ROW_GAME, visible);
}

bool PxCartridgeSlotWidget::slotGameNameVisible() {
    return rowVisible(ROW_GAME);
}

void PxCartridgeSlotWidget::setSlotCartName(QString name) {
    cartName = name;
    setPlainLabelText(ui->slotInfoCartNameOutputLabel, name);
}

void PxCartridgeSlotWidget::setSlotCartNameVisible(bool visible) {
    setRowVisible(ROW_CART_NAME, visible);
}

bool PxCartridgeSlotWidget::slotCartNameVisible() {
    return rowVisible(ROW_CART_NAME);
}

void PxCartridgeSlotWidget::setSlotDeveloperName(QString name) {
    developerName = name;
    setPlainLabelText(ui->slotInfoDeveloperOutputLabel, name);
}

void PxCartridgeSlotWidget::setSlotDeveloperNameVisible(bool visible) {
    setRowVisible(ROW_DEVELOPER, visible);
}

bool PxCartridgeSlotWidget::slotDeveloperNameVisible() {
    return rowVisible(ROW_DEVELOPER);
}

void PxCartridgeSlotWidget::setSlotGameSize(uint num_bytes) {
    gameNumBytes = num_bytes;
    // As with the slot size, gameNumBytes keeps raw bytes and the label shows bits.
    ui->slotInfoGameSizeOutputLabel->setText(stringifyBytesToBits(num_bytes, true));
}

void PxCartridgeSlotWidget::setSlotGameSizeVisible(bool visible) {
    setRowVisible(ROW_GAME_SIZE, visible);
}

bool PxCartridgeSlotWidget::slotGameSizeVisible() {
    return rowVisible(ROW_GAME_SIZE);
}

void PxCartridgeSlotWidget::setGameBackupEnabled(bool enabled) {
    gameBackup = enabled;
    // The flag is kept next to the button so that gameBackupEnabled answers without asking the
    // widget.
    ui->slotActionBackupGameButton->setEnabled(enabled);
}

void PxCartridgeSlotWidget::setGameFlashEnabled(bool enabled) {
    gameFlash = enabled;
    ui->slotActionFlashGameButton->setEnabled(enabled);
}

void PxCartridgeSlotWidget::setGameVerifyEnabled(bool enabled) {
    gameVerify = enabled;
    ui->slotActionVerifyGameButton->setEnabled(enabled);
}

void PxCartridgeSlotWidget::setSaveBackupEnabled(bool enabled) {
    saveBackup = enabled;
    ui->slotActionBackupSaveButton->setEnabled(enabled);
}

void PxCartridgeSlotWidget::setSaveRestoreEnabled(bool enabled) {
    saveRestore = enabled;
    // The restore flag drives the button named for flashing the save.
    ui->slotActionFlashSaveButton->setEnabled(enabled);
}

void PxCartridgeSlotWidget::setSaveVerifyEnabled(bool enabled) {
    saveVerify = enabled;
    ui->slotActionVerifySaveButton->setEnabled(enabled);
}
