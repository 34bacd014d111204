#pragma once

#include <QStringList>
#include <QWidget>

#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QThread;
class QTimer;
class TdCartridgeFetchingWorker;
class Ui_CartridgeWidget;
class cartridge;

// The cartridge in (or built into) one programmer: a title and subtitle, a
// chooser of "Cartridge Info" and one entry per game slot, and the summary or
// slot widget of the chosen entry. The cartridge is loaded in the background;
// the chosen entry is the application's selected slot while this view's
// device is selected.
class CartridgeWidget : public QWidget {
    Q_OBJECT
public:
    // How long a rebuild that finds the programmer claimed by someone else
    // waits before it tries again.
    static const int RETRY_MS = 50;

    CartridgeWidget(unsigned int device_id, QWidget* parent = nullptr);
    ~CartridgeWidget() override;

    void refreshInBackground();
    void refreshUi();
    void setCartridgeName(std::string name);
    bool cartridgeNameVisible();
    void setCartridgeNameVisible(bool visible);
    void setCartridgeSubtitle(std::string subtitle);
    bool cartridgeSubtitleVisible();
    void setCartridgeSubtitleVisible(bool visible);
    bool slotsComboBoxVisible();
    void setSlotsComboBoxVisible(bool visible);

    // The last dump report shown under the cartridge (empty when none).
    QString dumpReportText() const;

    // Whether a background load is running.
    bool isLoading() const;
    // The text shown in place of the cartridge when it could not be read,
    // or empty.
    QString loadError() const;

public slots:
    void cartridgeLoaded(cartridge* cartridge, std::string cartridge_game_name);
    void deviceSelected(int old_device_id, int new_device_id);
    void slotSelected(int old_slot_id, int new_slot_id);
    void updateEnabledActions();
    void cartridgeContentChanged(int device_id, int slot);

private slots:
    void on_slotsComboBox_currentIndexChanged(int index);

private:
    bool isSelected() const;
    void clearContent();
    // The last report of this view's programmer, under the cartridge.
    void showDumpReport();
    void showLoadError(const QString& reason);
    void finishWorker();

    Ui_CartridgeWidget* ui;
    QWidget* defaultWidget;
    QWidget* currentWidget;
    int selectedSlot;
    unsigned int deviceId;
    TdCartridgeFetchingWorker* fetchingWorker;
    QThread* fetchingThread;
    cartridge* loadedCartridge;
    std::string cartridgeGameName;
    std::vector<QWidget*> contentWidgets;
    // Shown in place of the cartridge when a load failed.
    QLabel* errorLabel;
    // Runs a rebuild again that had to wait for the programmer.
    QTimer* retryTimer;
    // The report of the last operation on this view's programmer, below its
    // content, in a room of its own fixed height (kept while it is empty), so
    // that the buttons above it stay where they are whatever it says.
    QPlainTextEdit* dumpReportLabel;
};
