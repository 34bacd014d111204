#pragma once

#include <QWidget>

class CartridgeWidget;
class QThread;
class QTimer;
class Ui_TdDetailWidget;

// The detail view of one connected programmer: its name and firmware
// version, and either "No cartridge connected" or the cartridge view. A link
// programmer is polled for cartridges on a thread of its own.
class TdDetailWidget : public QWidget {
    Q_OBJECT
public:
    // How long the set-up waits before it tries again for a programmer that
    // someone else has claimed.
    static const int RETRY_MS = 50;

    TdDetailWidget(unsigned int device_id, QWidget* parent = nullptr);
    ~TdDetailWidget() override;

    void startPolling();
    // Stops the polling thread and waits for it: afterwards nothing of the
    // poll reaches the registry or this widget.
    void stopPolling();
    void disableActions();

    bool isPolling() const;
    // The cartridge view, or null when no cartridge is present.
    CartridgeWidget* cartridgeView() const;
    // The programmer's firmware version as it told it ("?" when unknown).
    QString firmwareVersion() const { return firmware; }

public slots:
    void cartridgeRemoved();
    void cartridgeInserted();
    void selectedDeviceChanged(int old_device, int new_device);
    void selectedSlotChanged(int old_slot, int new_slot);

private:
    bool isSelected() const;
    // Reads the programmer's firmware version and kind and shows them; false
    // when the programmer is claimed by someone else and the set-up must wait.
    bool setUpDevice();

    Ui_TdDetailWidget* ui;
    unsigned int deviceId;
    QWidget* contentWidget;
    CartridgeWidget* cartridgeWidget;
    QThread* pollingThread;
    // Runs the set-up again while the programmer is claimed by someone else.
    QTimer* setUpTimer;
    // stopPolling() was called before a deferred set-up could start the poll.
    bool pollingStopped;
    QString firmware;
};
