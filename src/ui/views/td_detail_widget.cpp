#include "ui/views/td_detail_widget.h"

#include "devices/device_claim.h"
#include "devices/tandro_device.h"
#include "ui/app_state.h"
#include "ui/views/cartridge_widget.h"
#include "ui/views/view_resources.h"
#include "ui/widgets/plain_text.h"
#include "ui/workers/td_cartridge_polling_worker.h"
#include "ui_td_detail_widget.h"

#include <QThread>
#include <QTimer>

#include <exception>
#include <string>

TdDetailWidget::TdDetailWidget(unsigned int device_id, QWidget* parent)
    : QWidget(parent), ui(new Ui_TdDetailWidget), deviceId(device_id), contentWidget(nullptr),
      cartridgeWidget(nullptr), pollingThread(nullptr), setUpTimer(new QTimer(this)),
      pollingStopped(false), firmware(QStringLiteral("?")) {
    ui->setupUi(this);
    contentWidget = ui->contentWidget;

    AppState* app = AppState::instance();
    connect(app, &AppState::selectedDeviceChanged, this, &TdDetailWidget::selectedDeviceChanged);
    connect(app, &AppState::selectedSlotChanged, this, &TdDetailWidget::selectedSlotChanged);

    setUpTimer->setSingleShot(true);
    setUpTimer->setInterval(RETRY_MS);
    connect(setUpTimer, &QTimer::timeout, this, [this] {
        if (!setUpDevice())
            setUpTimer->start();
    });
    if (!setUpDevice()) {
        // Someone else has the programmer (an operation may hold it while it
        // pumps events): show no stale name and try again shortly.
        ui->deviceNameLabel->clear();
        setUpTimer->start();
    }
}

TdDetailWidget::~TdDetailWidget() {
    stopPolling();
    delete ui;
}

bool TdDetailWidget::setUpDevice() {
    device_claim claim(applicationRegistry(), deviceId);
    if (claim.vanished()) {
        // The programmer has left the registry; the main window drops this
        // view at its next poll. Nothing is polled or loaded for it.
        ui->deviceNameLabel->setText(tr("Unknown Device"));
        ui->deviceFirmwareVersionLabel->setText(QStringLiteral("v?"));
        return true;
    }
    if (!claim.held())
        return false;

    tandro_device* programmer = claim.device();
    QString version = QStringLiteral("?");
    try {
        programmer->open();
        try {
            version = QString::fromStdString(programmer->firmware_version());
        } catch (const std::exception&) {
        }
        programmer->close();
    } catch (const std::exception&) {
        // The version stays unknown; the programmer is closed again if it
        // was opened.
        try {
            if (programmer->is_open())
                programmer->close();
        } catch (const std::exception&) {
        }
    }
    const bool integrated = programmer->is_integrated_with_cartridge();
    const system_type system = programmer->system();
    claim.release();

    if (integrated)
        cartridgeInserted();
    else if (!pollingStopped)
        startPolling();

    QString name;
    if (system == SYSTEM_NEO_GEO_POCKET)
        name = integrated ? tr("Neo Geo USB Pellix") : tr("Neo Geo Tandro");
    else if (system == SYSTEM_WONDERSWAN)
        name = tr("Wonderswan Pellix");
    else
        name = tr("Unknown Device");
    ui->deviceNameLabel->setText(name);
    // The programmer's own words.
    firmware = version;
    setPlainLabelText(ui->deviceFirmwareVersionLabel, QStringLiteral("v") + version);
    return true;
}

bool TdDetailWidget::isSelected() const {
    return AppState::instance()->getSelectedDevice() == static_cast<int>(deviceId);
}

bool TdDetailWidget::isPolling() const {
    return pollingThread != nullptr;
}

CartridgeWidget* TdDetailWidget::cartridgeView() const {
    return cartridgeWidget;
}

void TdDetailWidget::startPolling() {
    if (pollingThread)
        return;
    pollingStopped = false;
    pollingThread = new QThread();
    auto* worker = new TdCartridgePollingWorker(deviceId);
    worker->moveToThread(pollingThread);
    connect(worker, &TdCartridgePollingWorker::cartridgeRemoved, this,
            &TdDetailWidget::cartridgeRemoved);
    connect(worker, &TdCartridgePollingWorker::cartridgeInserted, this,
            &TdDetailWidget::cartridgeInserted);
    connect(pollingThread, &QThread::started, worker, &TdCartridgePollingWorker::start);
    connect(pollingThread, &QThread::finished, worker, &TdCartridgePollingWorker::stop);
    connect(pollingThread, &QThread::finished, worker, &QObject::deleteLater);
    pollingThread->start(QThread::InheritPriority);
}

void TdDetailWidget::stopPolling() {
    if (!pollingThread) {
        pollingStopped = true;
        return;
    }
    // Joined here: a probe in progress ends (it never waits for a claim), the
    // thread's end stops the timer and deletes the worker on that thread, and
    // then nothing of the poll is left to reach the registry or this widget.
    pollingThread->quit();
    pollingThread->wait();
    delete pollingThread;
    pollingThread = nullptr;
    pollingStopped = true;
}

void TdDetailWidget::cartridgeInserted() {
    if (cartridgeWidget) {
        cartridgeWidget->hide();
        delete cartridgeWidget;
        cartridgeWidget = nullptr;
    }
    cartridgeWidget = new CartridgeWidget(deviceId, this);
    ui->verticalLayout->addWidget(cartridgeWidget, 1);
    cartridgeWidget->show();
    contentWidget->hide();
    if (isSelected()) {
        // Until the new cartridge has loaded nothing may run on it, nor on a
        // slot of the cartridge that was there before.
        AppState::instance()->setSelectedSlot(AppState::NO_SLOT);
        disableActions();
    }
}

void TdDetailWidget::cartridgeRemoved() {
    contentWidget->show();
    if (cartridgeWidget) {
        cartridgeWidget->hide();
        delete cartridgeWidget;
        cartridgeWidget = nullptr;
    }
    // Only while this programmer is selected: the application's slot belongs
    // to the selected programmer and is shown by its view.
    if (isSelected())
        AppState::instance()->setSelectedSlot(AppState::NO_SLOT);
}

void TdDetailWidget::selectedDeviceChanged(int old_device, int new_device) {
    Q_UNUSED(old_device);
    if (new_device != static_cast<int>(deviceId) || cartridgeWidget)
        return;
    // No view shows a slot of this programmer, so none is selected.
    if (AppState::instance()->getSelectedSlot() != AppState::NO_SLOT)
        AppState::instance()->setSelectedSlot(AppState::NO_SLOT);
    disableActions();
}

void TdDetailWidget::selectedSlotChanged(int old_slot, int new_slot) {
    Q_UNUSED(old_slot);
    Q_UNUSED(new_slot);
    if (isSelected() && !cartridgeWidget)
        disableActions();
}

void TdDetailWidget::disableActions() {
    AppState* app = AppState::instance();
    app->setGameBackupEnabled(false);
    app->setGameFlashEnabled(false);
    app->setGameVerifyEnabled(false);
    app->setSaveBackupEnabled(false);
    app->setSaveRestoreEnabled(false);
    app->setSaveVerifyEnabled(false);
}
