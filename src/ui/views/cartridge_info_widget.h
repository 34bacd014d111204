#pragma once

#include <QString>
#include <QWidget>

#include <utility>
#include <vector>

class QLabel;
class cartridge;
class Ui_CartridgeInfoWidget;

// The summary of a whole cartridge: its game slots, size and memory chips,
// which operations it supports, and the buttons of the whole-cartridge
// operations. Its six operation flags become the application's while its
// device is selected.
class CartridgeInfoWidget : public QWidget {
    Q_OBJECT
public:
    CartridgeInfoWidget(int device_id, cartridge* cartridge, QWidget* parent = nullptr);
    ~CartridgeInfoWidget() override;

    unsigned int cartridgeSize() const;
    unsigned int cartridgeNumSlots() const;
    unsigned int cartridgeNumChips() const;
    // 0 for an index at or past the number of chip rows.
    unsigned int cartridgeChipSize(unsigned int chip_index) const;
    bool gameBackupEnabled() const;
    bool gameFlashEnabled() const;
    bool gameVerifyEnabled() const;
    bool saveBackupEnabled() const;
    bool saveRestoreEnabled() const;
    bool saveVerifyEnabled() const;

    void buildFromCartridge(cartridge* cartridge);
    void setPromptLabelVisible(bool visible);
    void setCartridgeSpecNumSlotsVisible(bool visible);
    void clearChipData();

    // A size in bits, in the largest unit that divides it exactly.
    static QString stringifyBytesToBits(unsigned int num_bytes, bool use_units);

public slots:
    void setCartridgeSize(uint num_bytes);
    void setCartridgeNumSlots(uint num_slots);
    void setCartridgeNumChips(uint num_chips);
    void setCartridgeChipSize(uint chip_index, uint num_bytes);
    void setGameBackupEnabled(bool enabled);
    void setGameFlashEnabled(bool enabled);
    void setGameVerifyEnabled(bool enabled);
    void setSaveBackupEnabled(bool enabled);
    void setSaveRestoreEnabled(bool enabled);
    void setSaveVerifyEnabled(bool enabled);

private slots:
    void onDeviceSelected(int old_device_id, int new_device_id);

private:
    void setChipName(unsigned int chip_index, const QString& name);
    void setAllFlags(bool enabled);

    Ui_CartridgeInfoWidget* ui;
    int deviceId;
    unsigned int numBytes;
    unsigned int numSlots;
    unsigned int numChips;
    std::vector<unsigned int> chipSizes;
    // Name and value label of each chip row; the labels are children of this widget.
    std::vector<std::pair<QLabel*, QLabel*>> chipLabels;
    bool gameBackup;
    bool gameFlash;
    bool gameVerify;
    bool saveBackup;
    bool saveRestore;
    bool saveVerify;
};
