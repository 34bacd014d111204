/*
 * Shows one programmer's cartridge. refreshInBackground starts a TdCartridgeFetchingWorker on its
 * own thread, and cartridgeLoaded takes the result on the GUI thread. refreshUi then claims the
 * programmer and rebuilds the content: an info widget at combo entry 0, and for flash cartridges
 * one slot widget per slot at entries 1 and up. The combo index picks the widget shown and sets
 * selectedSlot to index − 1, which is pushed to AppState while this device is selected. The view
 * reloads when the window reports changed content, or when a failed programmer is selected again.
 */
#include "ui/views/cartridge_widget.h"

#include "cartridges/cartridge.h"
#include "catalogs/cartridge_summary.h"
#include "devices/device_claim.h"
#include "ui/app_state.h"
#include "ui/views/cartridge_info_widget.h"
#include "ui/views/px_cartridge_slot_widget.h"
#include "ui/views/view_resources.h"
#include "ui/widgets/plain_text.h"
#include "ui/window/main_window.h"
#include "ui/window/operation_reports.h"
#include "ui/workers/td_cartridge_fetching_worker.h"
#include "ui_cartridge_widget.h"

#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <exception>

namespace {

// The height of the report's room, in lines of text.
const int REPORT_LINES = 6;

// The title label takes the bytes of its text as Latin-1.
std::string latin1(const QString& text) {
    // setCartridgeName decodes the bytes as Latin-1 again, so Latin-1 text makes the round trip
    // unchanged.
    return text.toLatin1().toStdString();
}

} // namespace

CartridgeWidget::CartridgeWidget(unsigned int device_id, QWidget* parent)
    : QWidget(parent), ui(new Ui_CartridgeWidget), defaultWidget(nullptr), currentWidget(nullptr),
      selectedSlot(-1), deviceId(device_id), fetchingWorker(nullptr), fetchingThread(nullptr),
      loadedCartridge(nullptr), errorLabel(nullptr), retryTimer(new QTimer(this)),
      dumpReportLabel(nullptr) {
    ui->setupUi(this);
    defaultWidget = ui->defaultWidget;
    currentWidget = defaultWidget;

    // The message of a failed load sits in the otherwise empty default widget.
    auto* defaultLayout = new QVBoxLayout(defaultWidget);
    // The error label is the only child of the default widget and is centred in it.
    defaultLayout->setContentsMargins(12, 12, 12, 12);
    errorLabel = new QLabel(defaultWidget);
    errorLabel->setObjectName(QStringLiteral("loadErrorLabel"));
    errorLabel->setWordWrap(true);
    errorLabel->setAlignment(Qt::AlignCenter);
    errorLabel->hide();
    defaultLayout->addWidget(errorLabel);

    // The report of the last operation, kept below the content.
    dumpReportLabel = new QPlainTextEdit(this);
    dumpReportLabel->setObjectName(QStringLiteral("dumpReportLabel"));
    dumpReportLabel->setReadOnly(true);
    dumpReportLabel->setFrameShape(QFrame::NoFrame);
    dumpReportLabel->viewport()->setAutoFillBackground(false);
    dumpReportLabel->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // The height is six text lines plus the document margin and frame on both sides. For example,
    // a line spacing of 16 and a margin of 4 with no frame gives 16 × 6 + 8 = 104 pixels.
    dumpReportLabel->setFixedHeight(
        dumpReportLabel->fontMetrics().lineSpacing() * REPORT_LINES +
        2 * static_cast<int>(dumpReportLabel->document()->documentMargin()) +
        2 * dumpReportLabel->frameWidth());
    QSizePolicy keepRoom = dumpReportLabel->sizePolicy();
    // The report keeps its room while hidden, so the content above does not jump when a report
    // appears or is cleared.
    keepRoom.setRetainSizeWhenHidden(true);
    dumpReportLabel->setSizePolicy(keepRoom);
    dumpReportLabel->hide();
    ui->verticalLayout->addWidget(dumpReportLabel);

    // A single-shot timer gives one retry per busy claim; refreshUi starts it again if the
    // programmer is still busy.
    retryTimer->setSingleShot(true);
    retryTimer->setInterval(RETRY_MS);
    connect(retryTimer, &QTimer::timeout, this, &CartridgeWidget::refreshUi);

    AppState* app = AppState::instance();
    connect(app, &AppState::selectedDeviceChanged, this, &CartridgeWidget::deviceSelected);
    connect(app, &AppState::selectedSlotChanged, this, &CartridgeWidget::slotSelected);
    if (QObject* window = app->getMainWindow()) {
        // By signature, so that the view needs nothing of the window's class.
        if (window->metaObject()->indexOfSignal("cartridgeContentChanged(int,int)") >= 0)
            connect(window, SIGNAL(cartridgeContentChanged(int, int)), this,
                    SLOT(cartridgeContentChanged(int, int)));
        // The window's operations report under the cartridge of their programmer.
        if (auto* mainWindow = qobject_cast<MainWindow*>(window)) {
            connect(mainWindow->operationReports(), &OperationReports::reportChanged, this,
                    [this](int device_id) {
                        if (device_id == static_cast<int>(deviceId))
                            showDumpReport();
                    });
            // A report that already exists for this programmer shows as soon as the view is built.
            showDumpReport();
        }
    }
    // The first load starts at construction; the default widget shows until it arrives.
    refreshInBackground();
}

CartridgeWidget::~CartridgeWidget() {
    // The worker is owned here until it has been joined, so the cancel request
    // can never reach a deleted worker. A result that the worker sent before
    // it saw the request has not arrived (its queued call dies with this
    // view), so the cartridge it carries is deleted here.
    if (fetchingWorker) {
        fetchingWorker->cancel();
        fetchingThread->quit();
        fetchingThread->wait();
        // takeUndeliveredCartridge returns null when nothing was recorded, and deleting null does
        // nothing.
        delete fetchingWorker->takeUndeliveredCartridge();
    }
    // finishWorker then deletes the worker and the thread; its quit and wait find the thread
    // already stopped.
    finishWorker();
    delete loadedCartridge;
    // A combo row taken out of the layout belongs to no one else.
    if (!ui->slotsComboBoxHorizontalLayout->parent())
        delete ui->slotsComboBoxHorizontalLayout;
    delete ui;
}

// True from the start of a load until finishWorker has deleted its worker.
bool CartridgeWidget::isLoading() const {
    return fetchingWorker != nullptr;
}

QString CartridgeWidget::loadError() const {
    // While the error label is hidden, this gives an empty string.
    return errorLabel->isHidden() ? QString() : errorLabel->text();
}

bool CartridgeWidget::isSelected() const {
    return AppState::instance()->getSelectedDevice() == static_cast<int>(deviceId);
}

void CartridgeWidget::refreshInBackground() {
    // Only one load runs at a time; a request made during a load is dropped, not queued.
    if (fetchingWorker)
        return;
    // Neither the worker nor the thread has a parent, so the worker can move threads and only
    // finishWorker deletes them.
    fetchingThread = new QThread();
    fetchingWorker = new TdCartridgeFetchingWorker(deviceId);
    fetchingWorker->moveToThread(fetchingThread);
    connect(fetchingThread, &QThread::started, fetchingWorker, &TdCartridgeFetchingWorker::run);
    connect(fetchingWorker, &TdCartridgeFetchingWorker::finished, this,
            &CartridgeWidget::cartridgeLoaded);
    // The thread quits once finished is emitted, so finishWorker's wait ends when the worker's run
    // has returned.
    connect(fetchingWorker, &TdCartridgeFetchingWorker::finished, fetchingThread, &QThread::quit);
    fetchingThread->start(QThread::InheritPriority);
}

void CartridgeWidget::finishWorker() {
    if (!fetchingThread)
        return;
    // The worker has delivered its result or has been told to stop; either
    // way its run ends soon, and then nothing of it remains.
    fetchingThread->quit();
    fetchingThread->wait();
    delete fetchingWorker;
    delete fetchingThread;
    fetchingWorker = nullptr;
    fetchingThread = nullptr;
}

void CartridgeWidget::cartridgeLoaded(cartridge* cartridge, std::string cartridge_game_name) {
    // The worker is joined and deleted first, so isLoading is already false while the result is
    // applied.
    finishWorker();
    delete loadedCartridge;
    loadedCartridge = cartridge;
    // The game name is kept only with a cartridge; on failure the text is the worker's reason, not
    // a name.
    cartridgeGameName = cartridge ? cartridge_game_name : std::string();
    if (!cartridge) {
        // Without a cartridge the name carries the reason of the failure.
        showLoadError(cartridge_game_name.empty()
                          ? tr("the load was cancelled")
                          : QString::fromLocal8Bit(cartridge_game_name.c_str()));
        return;
    }
    refreshUi();
}

void CartridgeWidget::refreshUi() {
    // A pending retry is cancelled, because this call already does its work.
    retryTimer->stop();
    if (!loadedCartridge)
        return;

    device_claim claim(applicationRegistry(), deviceId);
    if (claim.vanished()) {
        // The programmer has been unplugged; its cartridge object must not
        // outlive it in use.
        delete loadedCartridge;
        loadedCartridge = nullptr;
        showLoadError(tr("the programmer is no longer connected"));
        return;
    }
    if (!claim.held()) {
        // An operation (or a background probe) has the programmer: try again
        // shortly rather than wait for it here on the GUI thread.
        retryTimer->start();
        return;
    }

    // The user's entry is remembered across the rebuild, so a reload keeps the same slot when it
    // still exists.
    const int remembered = ui->slotsComboBox->currentIndex();
    cartridge_type type = CARTRIDGE_OFFICIAL;
    system_type system = SYSTEM_UNKNOWN;
    // If type() or system() throws, the cartridge counts as neither flash nor official, which
    // hides the slot combo and the subtitle.
    bool known = true;
    try {
        type = loadedCartridge->type();
        system = loadedCartridge->system();
    } catch (const std::exception&) {
        known = false;
    }
    const bool flash_cartridge = known && type == CARTRIDGE_PELLIX;
    const bool official = known && type == CARTRIDGE_OFFICIAL;
    setSlotsComboBoxVisible(flash_cartridge);

    // For a programmer integrated with its cartridge, no title is set and the title label stays
    // hidden.
    const bool integrated = claim.device()->is_integrated_with_cartridge();
    if (!integrated) {
        const shown_name title = cartridge_title(*loadedCartridge, applicationGameCatalog(system));
        // A catalog's name goes as it is; the others as the label's Latin-1.
        setCartridgeName(title.source == shown_name::FROM_CATALOG
                             ? title.text
                             : latin1(shownNameText(title, "CartridgeWidget")));
    }
    setCartridgeNameVisible(!integrated);
    setCartridgeSubtitleVisible(official);
    // The content widgets claim the programmer themselves.
    claim.release();

    errorLabel->hide();
    {
        // The entry is chosen once, below, when the content is complete.
        QSignalBlocker block(ui->slotsComboBox);
        clearContent();
        ui->slotsComboBox->insertItem(0, tr("Cartridge Info"));
        // The info widget is always contentWidgets[0], matching entry 0; updateEnabledActions
        // relies on that position.
        auto* info = new CartridgeInfoWidget(static_cast<int>(deviceId), loadedCartridge, this);
        contentWidgets.push_back(info);
        info->hide();
        ui->verticalLayout->addWidget(info, 1);

        if (flash_cartridge) {
            unsigned int slot_count = 0;
            try {
                // If the slot count cannot be read, it is taken as zero, which leaves only the
                // info entry.
                slot_count = loadedCartridge->num_slots();
            } catch (const std::exception&) {
            }
            // Slot i sits at combo entry i + 1 and contentWidgets[i + 1], so selectedSlot = index
            // − 1 maps back to i. For example, "Slot 2 - …" at entry 2 gives slot 1.
            for (unsigned int i = 0; i < slot_count; ++i) {
                auto* slot = new PxCartridgeSlotWidget(static_cast<int>(deviceId), loadedCartridge,
                                                       static_cast<int>(i), this);
                contentWidgets.push_back(slot);
                slot->hide();
                ui->verticalLayout->addWidget(slot, 1);
                ui->slotsComboBox->insertItem(
                    static_cast<int>(i) + 1,
                    tr("Slot %1 - %2").arg(i + 1).arg(showableText(slot->slotShownName())));
            }
        }
    }
    // The report stays last, under the content just made.
    ui->verticalLayout->removeWidget(dumpReportLabel);
    ui->verticalLayout->addWidget(dumpReportLabel);
    // A remembered entry that no longer exists falls back to the info page. For example, index 3
    // with a count of 3 becomes 0.
    int index = remembered;
    if (index < 0 || index >= ui->slotsComboBox->count())
        index = 0;
    {
        QSignalBlocker block(ui->slotsComboBox);
        ui->slotsComboBox->setCurrentIndex(index);
    }
    // The handler is called directly because the signal was blocked, so the shown widget and
    // AppState's slot are updated exactly once.
    on_slotsComboBox_currentIndexChanged(index);
}

void CartridgeWidget::showDumpReport() {
    auto* window = qobject_cast<MainWindow*>(AppState::instance()->getMainWindow());
    const QStringList lines =
        window ? window->operationReports()->linesOf(static_cast<int>(deviceId)) : QStringList();
    // The report is hidden when there are no lines; its room stays reserved because of the size
    // policy set in the constructor.
    dumpReportLabel->setPlainText(showableText(lines.join(QLatin1Char('\n')), true));
    dumpReportLabel->setVisible(!lines.isEmpty());
}

QString CartridgeWidget::dumpReportText() const {
    return dumpReportLabel->toPlainText();
}

void CartridgeWidget::clearContent() {
    // The default widget becomes current before the old widgets are deleted, so currentWidget
    // never refers to a deleted widget.
    currentWidget->hide();
    currentWidget = defaultWidget;
    selectedSlot = -1;
    ui->slotsComboBox->clear();
    for (QWidget* widget : contentWidgets)
        delete widget;
    contentWidgets.clear();
    defaultWidget->show();
}

void CartridgeWidget::showLoadError(const QString& reason) {
    {
        // Blocked so that clearing the combo does not run the index handler; the slot is reset
        // below, and only for the selected device.
        QSignalBlocker block(ui->slotsComboBox);
        clearContent();
    }
    setCartridgeNameVisible(false);
    setCartridgeSubtitleVisible(false);
    setSlotsComboBoxVisible(false);
    setPlainLabelText(errorLabel, tr("Could not read the cartridge: %1").arg(reason), true);
    errorLabel->show();
    if (isSelected())
        AppState::instance()->setSelectedSlot(AppState::NO_SLOT);
}

void CartridgeWidget::on_slotsComboBox_currentIndexChanged(int index) {
    currentWidget->hide();
    // An index of −1 from an empty combo, or any index out of range, shows the default widget with
    // no slot.
    if (index >= 0 && static_cast<std::size_t>(index) < contentWidgets.size()) {
        currentWidget = contentWidgets[static_cast<std::size_t>(index)];
        selectedSlot = index - 1;
    } else {
        currentWidget = defaultWidget;
        selectedSlot = -1;
    }
    currentWidget->show();
    // Only the selected programmer's view speaks for the application's slot:
    // the slot an action uses is always the entry the user sees.
    if (isSelected())
        AppState::instance()->setSelectedSlot(selectedSlot);
}

void CartridgeWidget::deviceSelected(int old_device_id, int new_device_id) {
    Q_UNUSED(old_device_id);
    if (new_device_id != static_cast<int>(deviceId))
        return;
    // On reselection, AppState is told this view's slot, which fires slotSelected and refreshes
    // the enabled actions.
    AppState::instance()->setSelectedSlot(selectedSlot);
    // Coming back to a programmer whose cartridge could not be read tries again.
    if (!loadedCartridge && !errorLabel->isHidden())
        refreshInBackground();
}

void CartridgeWidget::slotSelected(int old_slot_id, int new_slot_id) {
    Q_UNUSED(old_slot_id);
    Q_UNUSED(new_slot_id);
    // Actions follow whichever slot is selected, and only while this view's device is selected.
    if (isSelected())
        updateEnabledActions();
}

void CartridgeWidget::updateEnabledActions() {
    AppState* app = AppState::instance();
    // qobject_cast gives null if entry 0 is not an info widget, and then every action is disabled.
    auto* info =
        contentWidgets.empty() ? nullptr : qobject_cast<CartridgeInfoWidget*>(contentWidgets[0]);
    if (loadedCartridge && info) {
        app->setGameBackupEnabled(info->gameBackupEnabled());
        app->setGameFlashEnabled(info->gameFlashEnabled());
        app->setGameVerifyEnabled(info->gameVerifyEnabled());
        app->setSaveBackupEnabled(info->saveBackupEnabled());
        app->setSaveRestoreEnabled(info->saveRestoreEnabled());
        app->setSaveVerifyEnabled(info->saveVerifyEnabled());
    } else {
        app->setGameBackupEnabled(false);
        app->setGameFlashEnabled(false);
        app->setGameVerifyEnabled(false);
        app->setSaveBackupEnabled(false);
        app->setSaveRestoreEnabled(false);
        app->setSaveVerifyEnabled(false);
    }
}

void CartridgeWidget::cartridgeContentChanged(int device_id, int slot) {
    Q_UNUSED(slot);
    // Any slot change reloads the whole cartridge; a change that arrives during a load is dropped
    // by refreshInBackground.
    if (device_id == static_cast<int>(deviceId))
        refreshInBackground();
}

void CartridgeWidget::setCartridgeName(std::string name) {
    // The bytes are read as Latin-1, matching the latin1 helper used in refreshUi.
    setPlainLabelText(ui->cartridgeTitleLabel,
                      QString::fromLatin1(name.data(), static_cast<int>(name.size())));
    ui->cartridgeTitleLabel->adjustSize();
}

bool CartridgeWidget::cartridgeNameVisible() {
    return !ui->cartridgeTitleLabel->isHidden();
}

void CartridgeWidget::setCartridgeNameVisible(bool visible) {
    QLabel* label = ui->cartridgeTitleLabel;
    const bool shown = !label->isHidden();
    // The label is taken out of the layout while hidden, so the insert positions in the subtitle
    // and combo setters count only shown rows. The title always sits at position 0.
    if (shown && !visible)
        ui->verticalLayout->removeWidget(label);
    else if (!shown && visible)
        ui->verticalLayout->insertWidget(0, label);
    label->setVisible(visible);
}

void CartridgeWidget::setCartridgeSubtitle(std::string subtitle) {
    setPlainLabelText(ui->cartridgeSubtitleLabel,
                      QString::fromLatin1(subtitle.data(), static_cast<int>(subtitle.size())));
    ui->cartridgeSubtitleLabel->adjustSize();
}

bool CartridgeWidget::cartridgeSubtitleVisible() {
    return !ui->cartridgeSubtitleLabel->isHidden();
}

void CartridgeWidget::setCartridgeSubtitleVisible(bool visible) {
    QLabel* label = ui->cartridgeSubtitleLabel;
    const bool shown = !label->isHidden();
    if (shown && !visible)
        ui->verticalLayout->removeWidget(label);
    else if (!shown && visible)
        ui->verticalLayout->insertWidget(cartridgeNameVisible() ? 1 : 0, label);
    label->setVisible(visible);
}

bool CartridgeWidget::slotsComboBoxVisible() {
    return !ui->slotsComboBox->isHidden();
}

void CartridgeWidget::setSlotsComboBoxVisible(bool visible) {
    QHBoxLayout* row = ui->slotsComboBoxHorizontalLayout;
    const bool shown = slotsComboBoxVisible();
    if (shown && !visible) {
        // With no parent, the removed row would be deleted by the destructor if it is still out of
        // the layout then.
        ui->verticalLayout->removeItem(row);
        row->setParent(nullptr);
    } else if (!shown && visible) {
        // The row goes after whichever of the title and subtitle are shown. For example, a shown
        // title with a hidden subtitle gives position 1.
        const int position =
            (cartridgeNameVisible() ? 1 : 0) + (cartridgeSubtitleVisible() ? 1 : 0);
        ui->verticalLayout->insertLayout(position, row);
    }
    ui->slotsComboBox->setVisible(visible);
}
