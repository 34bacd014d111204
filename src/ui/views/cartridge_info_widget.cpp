/*
 * Shows one cartridge's summary. buildFromCartridge reads the system, type, size, slot count and
 * chip list from the cartridge object, fills the form, and enables each operation that
 * is_operation_offered allows for that system and type. Chip rows are added to the form at run
 * time, one per chip, and are tracked in chipLabels and chipSizes, which always have the same
 * length; clearChipData removes them. Each set...Enabled call keeps a flag, the button's enabled
 * state and, for backup, flash and restore, a pair of enabled/disabled labels in step.
 */
#include "ui/views/cartridge_info_widget.h"

#include "cartridges/cartridge.h"
#include "cartridges/cartridge_descriptor.h"
#include "cartridges/operation_rules.h"
#include "catalogs/cartridge_summary.h"
#include "devices/device_claim.h"
#include "ui/app_state.h"
#include "ui/views/view_resources.h"
#include "ui/window/main_window_link.h"
#include "ui_cartridge_info_widget.h"

#include <QFont>
#include <QLabel>

#include <exception>
#include <vector>

CartridgeInfoWidget::CartridgeInfoWidget(int device_id, cartridge* cartridge, QWidget* parent)
    : QWidget(parent), ui(new Ui_CartridgeInfoWidget), deviceId(device_id), numBytes(0),
      numSlots(0), numChips(0), gameBackup(false), gameFlash(false), gameVerify(false),
      saveBackup(false), saveRestore(false), saveVerify(false) {
    // Runs before setupUi, because the form built there shows the embedded icons.
    registerUiResources();
    ui->setupUi(this);
    // Without a cartridge, all six flags are set false, so every button is disabled and the
    // disabled labels show.
    if (cartridge)
        buildFromCartridge(cartridge);
    else
        setAllFlags(false);

    // Every info widget hears each selection change; onDeviceSelected drops the ones for other
    // devices.
    connect(AppState::instance(), &AppState::selectedDeviceChanged, this,
            &CartridgeInfoWidget::onDeviceSelected);
    connectToMainWindowTrigger(ui->cartActionBackupGameButton, "triggerActionBackupGame()");
    connectToMainWindowTrigger(ui->cartActionFlashGameButton, "triggerActionFlashGame()");
    connectToMainWindowTrigger(ui->cartActionVerifyGameButton, "triggerActionVerifyGame()");
    connectToMainWindowTrigger(ui->cartActionBackupSaveButton, "triggerActionBackupSave()");
    connectToMainWindowTrigger(ui->cartActionRestoreSaveButton, "triggerActionRestoreSave()");
    connectToMainWindowTrigger(ui->cartActionVerifySaveButton, "triggerActionVerifySave()");
}

// clearChipData uses ui's form layout, so it has to run before ui is deleted.
CartridgeInfoWidget::~CartridgeInfoWidget() {
    clearChipData();
    delete ui;
}

QString CartridgeInfoWidget::stringifyBytesToBits(unsigned int num_bytes, bool use_units) {
    // The multiply is done in 64 bits because (2^32 − 1) bytes × 8 does not fit in 32 bits.
    const unsigned long long bits = static_cast<unsigned long long>(num_bytes) * 8;
    if (!use_units)
        return QString::number(bits) + QStringLiteral(" b");
    // Shifting bytes by 27, 17 and 7 gives bits shifted by 30, 20 and 10. For example, 4194304
    // bytes fails the first mask, passes the second and gives "32 Mib". Zero passes the first test
    // and gives "0 Gib".
    if ((num_bytes & ((1u << 27) - 1)) == 0)
        return QString::number(num_bytes >> 27) + QStringLiteral(" Gib");
    if ((num_bytes & ((1u << 17) - 1)) == 0)
        return QString::number(num_bytes >> 17) + QStringLiteral(" Mib");
    if ((num_bytes & ((1u << 7) - 1)) == 0)
        return QString::number(num_bytes >> 7) + QStringLiteral(" Kib");
    // Sizes not a whole number of Kib fall back to plain bits; for example, 100 bytes gives "800
    // b".
    return QString::number(bits) + QStringLiteral(" b");
}

void CartridgeInfoWidget::buildFromCartridge(cartridge* cartridge) {
    // The layout, the slot count, the system and the type were read when the
    // cartridge was built and are kept by it; the claim only keeps other users
    // of the programmer out while they are read. When the programmer is busy
    // with an operation (whose nested event loop may have brought us here) or
    // has gone, the kept values are read all the same: waiting here for the
    // claim would never end.
    device_claim claim(applicationRegistry(), static_cast<unsigned int>(deviceId));

    // These defaults stand if system() throws before anything is read.
    system_type system = SYSTEM_UNKNOWN;
    cartridge_type type = CARTRIDGE_OFFICIAL;
    bool known_type = false;
    try {
        system = cartridge->system();
        type = cartridge->type();
        known_type = true;
        const cartridge_descriptor* layout = cartridge->descriptor();
        // A cartridge without a layout shows a capacity of 0.
        setCartridgeSize(layout ? layout->num_bytes : 0);
        setCartridgeNumSlots(cartridge->num_slots());
        // The flash chips, then a WonderSwan cartridge's save SRAM.
        const std::vector<chip_summary> chips = cartridge_chips(*cartridge);
        // setCartridgeNumChips rebuilds the rows with generic flash names and zero sizes; the real
        // sizes are then written row by row.
        setCartridgeNumChips(static_cast<uint>(chips.size()));
        for (unsigned int i = 0; i < chips.size(); ++i)
            setCartridgeChipSize(i, static_cast<uint>(chips[i].bytes));
        if (system == SYSTEM_WONDERSWAN) {
            // The SRAM is the last entry of a WonderSwan chip list, so it is not counted as flash.
            // For example, with two flash chips plus SRAM, size 3 gives flash_chips 2, and rows 0
            // and 1 are flash while row 2 is SRAM.
            const unsigned int flash_chips = static_cast<unsigned int>(chips.size()) - 1;
            if (flash_chips == 1) {
                // With one flash chip, the generic numbering from setCartridgeNumChips would say
                // "Flash chip 1" for a list of two rows, so row 0 is renamed without a number.
                setChipName(0, tr("Flash chip size:"));
            } else {
                for (unsigned int i = 0; i < flash_chips; ++i)
                    setChipName(i, tr("Flash chip %1 size:").arg(i + 1));
            }
            setChipName(flash_chips, tr("SRAM chip size:"));
        }
    } catch (const std::exception&) {
        // A cartridge that was never initialised has nothing to show; it
        // offers no operation.
        known_type = false;
    }

    // A read that fails after system() succeeded still makes offered() judge the cartridge as
    // SYSTEM_UNKNOWN.
    if (!known_type)
        system = SYSTEM_UNKNOWN;
    const auto offered = [&](cartridge_operation operation) {
        return is_operation_offered(system, type, operation);
    };
    setGameBackupEnabled(offered(OPERATION_BACKUP_GAME));
    setGameFlashEnabled(offered(OPERATION_FLASH_GAME));
    setGameVerifyEnabled(offered(OPERATION_VERIFY_GAME));
    setSaveBackupEnabled(offered(OPERATION_BACKUP_SAVE));
    setSaveRestoreEnabled(offered(OPERATION_RESTORE_SAVE));
    setSaveVerifyEnabled(offered(OPERATION_VERIFY_SAVE));

    // Only a flash cartridge has slots to choose, so the prompt and slot count show for that type
    // alone.
    const bool flash_cartridge = known_type && type == CARTRIDGE_PELLIX;
    setPromptLabelVisible(flash_cartridge);
    setCartridgeSpecNumSlotsVisible(flash_cartridge);
}

void CartridgeInfoWidget::setPromptLabelVisible(bool visible) {
    ui->promptLabel->setVisible(visible);
}

void CartridgeInfoWidget::setCartridgeSpecNumSlotsVisible(bool visible) {
    ui->cartridgeSpecNumSlotsLabel->setVisible(visible);
    ui->cartridgeSpecNumSlotsOutputLabel->setVisible(visible);
}

// Resets the row data along with the count, so the getters report no chips afterwards.
void CartridgeInfoWidget::clearChipData() {
    for (auto& row : chipLabels) {
        row.first->hide();
        row.second->hide();
        // Takes the row out of the form and deletes both of its labels.
        ui->cartridgeSpecsFormLayout->removeRow(row.first);
    }
    chipLabels.clear();
    chipSizes.clear();
    numChips = 0;
}

unsigned int CartridgeInfoWidget::cartridgeSize() const {
    return numBytes;
}

unsigned int CartridgeInfoWidget::cartridgeNumSlots() const {
    return numSlots;
}

unsigned int CartridgeInfoWidget::cartridgeNumChips() const {
    return numChips;
}

unsigned int CartridgeInfoWidget::cartridgeChipSize(unsigned int chip_index) const {
    // Indexes past the end give 0 instead of reading out of bounds.
    return chip_index < chipSizes.size() ? chipSizes[chip_index] : 0;
}

bool CartridgeInfoWidget::gameBackupEnabled() const {
    return gameBackup;
}

bool CartridgeInfoWidget::gameFlashEnabled() const {
    return gameFlash;
}

bool CartridgeInfoWidget::gameVerifyEnabled() const {
    return gameVerify;
}

bool CartridgeInfoWidget::saveBackupEnabled() const {
    return saveBackup;
}

bool CartridgeInfoWidget::saveRestoreEnabled() const {
    return saveRestore;
}

bool CartridgeInfoWidget::saveVerifyEnabled() const {
    return saveVerify;
}

void CartridgeInfoWidget::setCartridgeSize(uint num_bytes) {
    numBytes = num_bytes;
    ui->cartridgeSpecCapacityOutputLabel->setText(stringifyBytesToBits(num_bytes, true));
}

void CartridgeInfoWidget::setCartridgeNumSlots(uint num_slots) {
    numSlots = num_slots;
    ui->cartridgeSpecNumSlotsOutputLabel->setText(QString::number(num_slots));
}

void CartridgeInfoWidget::setCartridgeNumChips(uint num_chips) {
    // Old rows are removed first, so a rebuild never leaves stale rows and the indexes start again
    // at 0.
    clearChipData();
    numChips = num_chips;
    chipSizes.assign(num_chips, 0);
    QFont bold = font();
    // Weight 75 is QFont's bold weight in Qt 5's scale; the value column is bold like the form's
    // other outputs.
    bold.setWeight(75);
    for (unsigned int i = 0; i < num_chips; ++i) {
        // Names that buildFromCartridge may overwrite for WonderSwan cartridges.
        const QString name =
            num_chips == 1 ? tr("Flash chip size:") : tr("Flash chip %1 size:").arg(i + 1);
        auto* nameLabel = new QLabel(name, this);
        auto* valueLabel = new QLabel(this);
        valueLabel->setFont(bold);
        chipLabels.emplace_back(nameLabel, valueLabel);
        ui->cartridgeSpecsFormLayout->addRow(nameLabel, valueLabel);
    }
    // Every value label starts by showing a zero size until the caller sets the real one.
    for (unsigned int i = 0; i < num_chips; ++i)
        setCartridgeChipSize(i, 0);
}

void CartridgeInfoWidget::setCartridgeChipSize(uint chip_index, uint num_bytes) {
    // chipSizes and chipLabels hold one entry per row, so this bound covers both vectors.
    if (chip_index >= chipSizes.size())
        return;
    chipSizes[chip_index] = num_bytes;
    chipLabels[chip_index].second->setText(stringifyBytesToBits(num_bytes, true));
}

void CartridgeInfoWidget::setChipName(unsigned int chip_index, const QString& name) {
    if (chip_index < chipLabels.size())
        chipLabels[chip_index].first->setText(name);
}

void CartridgeInfoWidget::setGameBackupEnabled(bool enabled) {
    gameBackup = enabled;
    ui->gameBackupEnabledLabel->setVisible(enabled);
    ui->gameBackupDisabledLabel->setVisible(!enabled);
    ui->cartActionBackupGameButton->setEnabled(enabled);
}

void CartridgeInfoWidget::setGameFlashEnabled(bool enabled) {
    gameFlash = enabled;
    ui->gameFlashEnabledLabel->setVisible(enabled);
    ui->gameFlashDisabledLabel->setVisible(!enabled);
    ui->cartActionFlashGameButton->setEnabled(enabled);
}

void CartridgeInfoWidget::setGameVerifyEnabled(bool enabled) {
    // Unlike backup, flash and restore, verify has no enabled/disabled labels, so only the flag
    // and the button change.
    gameVerify = enabled;
    ui->cartActionVerifyGameButton->setEnabled(enabled);
}

void CartridgeInfoWidget::setSaveBackupEnabled(bool enabled) {
    saveBackup = enabled;
    ui->saveBackupEnabledLabel->setVisible(enabled);
    ui->saveBackupDisabledLabel->setVisible(!enabled);
    ui->cartActionBackupSaveButton->setEnabled(enabled);
}

void CartridgeInfoWidget::setSaveRestoreEnabled(bool enabled) {
    saveRestore = enabled;
    ui->saveRestoreEnabledLabel->setVisible(enabled);
    ui->saveRestoreDisabledLabel->setVisible(!enabled);
    ui->cartActionRestoreSaveButton->setEnabled(enabled);
}

void CartridgeInfoWidget::setSaveVerifyEnabled(bool enabled) {
    saveVerify = enabled;
    ui->cartActionVerifySaveButton->setEnabled(enabled);
}

// Used when there is no cartridge, to set all six flags and their buttons the same way.
void CartridgeInfoWidget::setAllFlags(bool enabled) {
    setGameBackupEnabled(enabled);
    setGameFlashEnabled(enabled);
    setGameVerifyEnabled(enabled);
    setSaveBackupEnabled(enabled);
    setSaveRestoreEnabled(enabled);
    setSaveVerifyEnabled(enabled);
}

void CartridgeInfoWidget::onDeviceSelected(int old_device_id, int new_device_id) {
    Q_UNUSED(old_device_id);
    // The flags are copied into AppState only when this widget's own device becomes selected.
    if (new_device_id != deviceId)
        return;
    AppState* app = AppState::instance();
    app->setGameBackupEnabled(gameBackup);
    app->setGameFlashEnabled(gameFlash);
    app->setGameVerifyEnabled(gameVerify);
    app->setSaveBackupEnabled(saveBackup);
    app->setSaveRestoreEnabled(saveRestore);
    app->setSaveVerifyEnabled(saveVerify);
}
