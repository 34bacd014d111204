#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class cartridge;
class Ui_PxCartridgeSlotWidget;

// One game slot of a flash cartridge: its size, the game installed in it
// and the buttons of the operations on the slot. The buttons follow the
// application's operation flags.
class PxCartridgeSlotWidget : public QWidget {
    Q_OBJECT
public:
    PxCartridgeSlotWidget(int device_id, cartridge* cartridge, int slot, QWidget* parent = nullptr);
    ~PxCartridgeSlotWidget() override;

    int slotNumber() const;
    uint slotSize() const;
    QString slotGameName() const;
    // The slot's name in the cartridge view's chooser: the catalogs' name of
    // its game, else what the slot's header says ("Empty" when erased), else
    // "Unknown".
    QString slotShownName() const { return shownName; }
    QString slotDeveloperName() const;
    QString slotCartName() const;
    uint slotGameSize() const;
    bool gameBackupEnabled() const;
    bool gameFlashEnabled() const;
    bool gameVerifyEnabled() const;
    bool saveBackupEnabled() const;
    bool saveRestoreEnabled() const;
    bool saveVerifyEnabled() const;

    void buildFromCartridge(cartridge* cartridge, int slot);
    // The rows of a slot of a Neo Geo Pocket or a WonderSwan cartridge.
    void buildFromNgpCartridge(cartridge* cartridge, int slot);
    void buildFromWsCartridge(cartridge* cartridge, int slot);

    // A size in bits, in the largest unit that divides it exactly.
    static QString stringifyBytesToBits(unsigned int num_bytes, bool use_units);

public slots:
    void setSlotSize(uint num_bytes);
    void setSlotSizeVisible(bool visible);
    bool slotSizeVisible();
    void setSlotGameName(QString name);
    void setSlotGameNameVisible(bool visible);
    bool slotGameNameVisible();
    void setSlotCartName(QString name);
    void setSlotCartNameVisible(bool visible);
    bool slotCartNameVisible();
    void setSlotDeveloperName(QString name);
    void setSlotDeveloperNameVisible(bool visible);
    bool slotDeveloperNameVisible();
    void setSlotGameSize(uint num_bytes);
    void setSlotGameSizeVisible(bool visible);
    bool slotGameSizeVisible();
    void setGameBackupEnabled(bool enabled);
    void setGameFlashEnabled(bool enabled);
    void setGameVerifyEnabled(bool enabled);
    void setSaveBackupEnabled(bool enabled);
    void setSaveRestoreEnabled(bool enabled);
    void setSaveVerifyEnabled(bool enabled);

private:
    // Rows of the form, in their order.
    enum Row { ROW_SLOT_SIZE, ROW_GAME, ROW_CART_NAME, ROW_DEVELOPER, ROW_GAME_SIZE, ROW_COUNT };
    void setRowVisible(Row row, bool visible);
    bool rowVisible(Row row) const;
    QLabel* nameLabel(Row row) const;
    QLabel* valueLabel(Row row) const;

    Ui_PxCartridgeSlotWidget* ui;
    int slot;
    int deviceId;
    uint numBytes;
    QString gameName;
    QString shownName;
    QString developerName;
    QString cartName;
    uint gameNumBytes;
    bool gameBackup;
    bool gameFlash;
    bool gameVerify;
    bool saveBackup;
    bool saveRestore;
    bool saveVerify;
};
