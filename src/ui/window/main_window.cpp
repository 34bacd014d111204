#include "ui/window/main_window.h"

#include "base/log.h"
#include "base/program_info.h"
#include "cartridges/cartridge.h"
#include "cartridges/cartridge_loader.h"
#include "devices/device_manager.h"
#include "devices/programmer_models.h"
#include "devices/tandro_device.h"
#include "ui/app_state.h"
#include "ui/tasks/ngp_cartridge_backup_save_task.h"
#include "ui/tasks/ngp_cartridge_backup_task.h"
#include "ui/tasks/ngp_cartridge_flash_task.h"
#include "ui/tasks/ngp_cartridge_restore_save_task.h"
#include "ui/tasks/ngp_cartridge_verify_save_task.h"
#include "ui/tasks/ngp_cartridge_verify_task.h"
#include "ui/tasks/ws_cartridge_backup_save_task.h"
#include "ui/tasks/ws_cartridge_backup_task.h"
#include "ui/tasks/ws_cartridge_flash_task.h"
#include "ui/tasks/ws_cartridge_restore_save_task.h"
#include "ui/tasks/ws_cartridge_verify_save_task.h"
#include "ui/tasks/ws_cartridge_verify_task.h"
#include "ui/views/cartridge_widget.h"
#include "ui/views/td_detail_widget.h"
#include "ui/views/view_resources.h"
#include "ui/widgets/plain_text.h"
#include "ui/window/diagnostics_menu.h"
#include "ui/window/operation_reports.h"
#include "ui/window/simulation_menu.h"
#include "ui_main_window.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCloseEvent>
#include <QItemSelectionModel>
#include <QKeySequence>
#include <QLabel>
#include <QListWidgetItem>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QTimer>

#ifdef TANDRO_HAVE_XCB
#include <xcb/xcb.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// How soon the list's refresh is tried again while the registry is busy.
const int BUSY_RETRY_MS = 10;
const int ROW_HEIGHT = 40;
// The form's size: the window is never smaller at its start.
const QSize FORM_SIZE(650, 500);
const char* const GEOMETRY_SETTING = "window/geometry";
const char* const SPLITTER_SETTING = "window/splitter";

// What the window tells about the programmers it cannot use: which one, why,
// and what fixes it.
QString unusableDevicesNotice(const std::vector<unusable_device>& devices) {
    QStringList paragraphs;
    bool accessRefused = false;
    for (const unusable_device& device : devices) {
        const programmer_model* model = find_programmer_model(device.vendor_id, device.product_id);
        const QString which =
            QStringLiteral("%1 (%2:%3)")
                .arg(model ? QString::fromLatin1(model->name) : QStringLiteral("A programmer"))
                .arg(device.vendor_id, 4, 16, QLatin1Char('0'))
                .arg(device.product_id, 4, 16, QLatin1Char('0'));
        if (device.permission_denied) {
            accessRefused = true;
            paragraphs << QStringLiteral("%1 is plugged in, but this user may not open it (%2).")
                              .arg(which, QString::fromStdString(device.reason));
        } else {
            paragraphs << QStringLiteral("%1 is plugged in, but cannot be used: %2. Unplug it and "
                                         "plug it in again.")
                              .arg(which, QString::fromStdString(device.reason));
        }
    }
    if (accessRefused) {
        paragraphs << QStringLiteral(
            "To give access, install NeoTandro's Debian package, which brings the udev rule; "
            "or install the rule from the program's packaging/ folder by hand. Then unplug the "
            "programmer and plug it in again:\n"
            "    sudo cp packaging/60-neotandro.rules /etc/udev/rules.d/\n"
            "    sudo udevadm control --reload-rules && sudo udevadm trigger");
    }
    return paragraphs.join(QStringLiteral("\n"));
}

// A one-line label that shows as much of its text as fits, with an ellipsis,
// and the whole text in its tooltip. It asks for no width of its own, so a
// long text never widens the window.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

    void setFullText(const QString& text, const QString& tip) {
        full = showableText(text);
        setPlainToolTip(this, tip);
        elide();
    }
    QString fullText() const { return full; }
    QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }
    QSize sizeHint() const override { return QSize(0, QLabel::sizeHint().height()); }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() {
        const QString shown =
            fontMetrics().elidedText(full, Qt::ElideRight, contentsRect().width());
        if (shown != text())
            setText(shown);
    }
    QString full;
};

#ifdef TANDRO_HAVE_XCB
// The window manager's close button sends the window a WM_DELETE_WINDOW
// message. While a dialog is modal to the window (an operation's progress
// dialog), Qt drops that message without a word; taken here first, it closes
// the window as the program's own Quit does, which asks whether to stop the
// operation.
class CloseRequestFilter : public QAbstractNativeEventFilter {
public:
    explicit CloseRequestFilter(MainWindow* window) : window(window) {
        // Atoms are the X server's: a connection of our own finds the same.
        xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
        if (!connection || xcb_connection_has_error(connection)) {
            if (connection)
                xcb_disconnect(connection);
            return;
        }
        protocols = atom(connection, "WM_PROTOCOLS");
        deleteWindow = atom(connection, "WM_DELETE_WINDOW");
        xcb_disconnect(connection);
    }

    bool nativeEventFilter(const QByteArray& type, void* message, long*) override {
        if (type != "xcb_generic_event_t" || !protocols || !deleteWindow)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7F) != XCB_CLIENT_MESSAGE)
            return false;
        const auto* client = reinterpret_cast<const xcb_client_message_event_t*>(event);
        if (client->format != 32 || client->type != protocols ||
            client->data.data32[0] != deleteWindow || !window->isOperationRunning() ||
            client->window != static_cast<xcb_window_t>(window->winId()))
            return false;
        QPointer<MainWindow> target(window);
        QTimer::singleShot(0, window, [target] {
            if (target)
                target->close();
        });
        return true;
    }

private:
    static xcb_atom_t atom(xcb_connection_t* connection, const char* name) {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection,
            xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t found = reply ? reply->atom : 0;
        std::free(reply);
        return found;
    }

    MainWindow* window;
    xcb_atom_t protocols = 0;
    xcb_atom_t deleteWindow = 0;
};
#endif

bool sameDevices(const std::vector<unusable_device>& a, const std::vector<unusable_device>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const unusable_device& x, const unusable_device& y) {
                          return x.vendor_id == y.vendor_id && x.product_id == y.product_id &&
                                 x.permission_denied == y.permission_denied && x.reason == y.reason;
                      });
}

} // namespace

MainWindow::MainWindow(QWidget* parent)
    : QMainWindow(parent), ui(new Ui_MainWindow), refreshTimer(new QTimer(this)),
      listenedRegistry(nullptr), refreshQueued(false), knownSelectedRow(-1), selectionKnown(false),
      promptWidget(nullptr), currentDetailWidget(nullptr), unusableDevicesLabel(nullptr),
      operationRunning(false), runningTask(nullptr), closeWhenDone(false), closeAsked(false),
      fitPending(false), reports(new OperationReports(this)), dumpReportLabel(nullptr),
      verifyAfterWritingAction(nullptr) {
    ui->setupUi(this);
    promptWidget = ui->promptNoDevices;
    ui->deviceListWidget->setAttribute(Qt::WA_MacShowFocusRect, false);
    // A wider window widens the programmer's view, not the list.
    ui->mainSplitter->setStretchFactor(0, 0);
    ui->mainSplitter->setStretchFactor(1, 1);
    restoreWindowSettings();
    ui->scrollAreaWidgetContents->installEventFilter(this);

    // The notice about programmers that cannot be used lives in a status bar
    // that is shown only while there is something to tell.
    unusableDevicesLabel = new QLabel(this);
    unusableDevicesLabel->setObjectName(QStringLiteral("unusableDevicesLabel"));
    unusableDevicesLabel->setWordWrap(true);
    unusableDevicesLabel->setTextFormat(Qt::PlainText);
    unusableDevicesLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    unusableDevicesLabel->setStyleSheet(QStringLiteral("color: rgb(160, 60, 0);"));
    statusBar()->addWidget(unusableDevicesLabel, 1);
    // The report of the selected programmer's last operation.
    dumpReportLabel = new ElidedLabel(this);
    dumpReportLabel->setObjectName(QStringLiteral("dumpReportLabel"));
    dumpReportLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusBar()->addWidget(dumpReportLabel, 1);
    statusBar()->setSizeGripEnabled(false);
    statusBar()->hide();

    AppState* app = AppState::instance();
    connect(ui->actionBackupROM, &QAction::triggered, this, &MainWindow::triggerActionBackupGame);
    connect(ui->actionRestoreROM, &QAction::triggered, this, &MainWindow::triggerActionFlashGame);
    connect(ui->actionVerifyROM, &QAction::triggered, this, &MainWindow::triggerActionVerifyGame);
    connect(ui->actionBackupSave, &QAction::triggered, this, &MainWindow::triggerActionBackupSave);
    connect(ui->actionRestoreSave, &QAction::triggered, this,
            &MainWindow::triggerActionRestoreSave);
    connect(ui->actionVerifySave, &QAction::triggered, this, &MainWindow::triggerActionVerifySave);
    connect(app, &AppState::gameBackupEnabledChanged, this, &MainWindow::setGameBackupEnabled);
    connect(app, &AppState::gameFlashEnabledChanged, this, &MainWindow::setGameFlashEnabled);
    connect(app, &AppState::gameVerifyEnabledChanged, this, &MainWindow::setGameVerifyEnabled);
    connect(app, &AppState::saveBackupEnabledChanged, this, &MainWindow::setSaveBackupEnabled);
    connect(app, &AppState::saveRestoreEnabledChanged, this, &MainWindow::setSaveRestoreEnabled);
    connect(app, &AppState::saveVerifyEnabledChanged, this, &MainWindow::setSaveVerifyEnabled);

    app->setSelectedDevice(app->getSelectedDevice());
    app->setSelectedSlot(app->getSelectedSlot());

    // With emulated programmers, a menu plugs and unplugs them.
    SimulationMenu::addTo(this, app->getDeviceManager());

    // Options of the operations, remembered between runs.
    QMenu* optionsMenu = menuBar()->addMenu(tr("&Options"));
    optionsMenu->setObjectName(QStringLiteral("menuOptions"));
    verifyAfterWritingAction = optionsMenu->addAction(tr("&Verify after writing"));
    verifyAfterWritingAction->setObjectName(QStringLiteral("verifyAfterWritingOption"));
    verifyAfterWritingAction->setCheckable(true);
    verifyAfterWritingAction->setChecked(OperationReports::verifyAfterWriting());
    connect(verifyAfterWritingAction, &QAction::toggled, this,
            [](bool on) { OperationReports::setVerifyAfterWriting(on); });
    QAction* readTwiceAction = optionsMenu->addAction(QStringLiteral("&Read twice"));
    readTwiceAction->setObjectName(QStringLiteral("readTwiceOption"));
    readTwiceAction->setCheckable(true);
    readTwiceAction->setChecked(OperationReports::readTwice());
    readTwiceAction->setToolTip(
        QStringLiteral("Read every block of a backup until two reads agree, and read a block "
                       "that differs again before a verify calls it different"));
    connect(readTwiceAction, &QAction::toggled, this,
            [](bool on) { OperationReports::setReadTwice(on); });
    optionsMenu->addSeparator();
    QAction* quit = optionsMenu->addAction(tr("&Quit"));
    quit->setObjectName(QStringLiteral("quitAction"));
    quit->setShortcut(QKeySequence::Quit);
    quit->setShortcutContext(Qt::ApplicationShortcut);
    connect(quit, &QAction::triggered, this, &QWidget::close);
    setUpKeyboard();
    addHelpMenu();
    connect(reports, &OperationReports::reportChanged, this, [this](int device_id) {
        if (device_id == AppState::instance()->getSelectedDevice())
            showDumpReport();
    });

    QMenu* help = menuBar()->findChild<QMenu*>(QStringLiteral("menuHelp"));
    if (!help) {
        help = menuBar()->addMenu(QStringLiteral("&Help"));
        help->setObjectName(QStringLiteral("menuHelp"));
    }
    connect(DiagnosticsMenu::addTo(help, this, app->getServices()),
            &DiagnosticsMenu::recordingChanged, this, &MainWindow::updateStatusBarVisibility);

    // Whatever changes the rows or the selection makes the next poll walk the
    // rows again; while nothing does, a poll need not ask every item.
    const auto forgetSelection = [this] { selectionKnown = false; };
    QAbstractItemModel* rows = ui->deviceListWidget->model();
    connect(ui->deviceListWidget->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            forgetSelection);
    connect(rows, &QAbstractItemModel::rowsInserted, this, forgetSelection);
    connect(rows, &QAbstractItemModel::rowsRemoved, this, forgetSelection);
    connect(rows, &QAbstractItemModel::rowsMoved, this, forgetSelection);
    connect(rows, &QAbstractItemModel::modelReset, this, forgetSelection);
    connect(rows, &QAbstractItemModel::layoutChanged, this, forgetSelection);

    connect(refreshTimer, &QTimer::timeout, this, &MainWindow::refreshDeviceList_timeout);
    refreshTimer->setSingleShot(true);
    refreshTimer->setInterval(BUSY_RETRY_MS);
    // The registry tells of its changes on its own thread; the list is
    // refreshed on this one. News that comes while a refresh is already on
    // its way needs no second one.
    listenedRegistry = app->getDeviceManager();
    if (listenedRegistry)
        listenedRegistry->set_change_listener([this] {
            if (!refreshQueued.exchange(true))
                QMetaObject::invokeMethod(this, &MainWindow::refreshDeviceList_timeout,
                                          Qt::QueuedConnection);
        });
    // What the registry lists already.
    refreshQueued = true;
    QMetaObject::invokeMethod(this, &MainWindow::refreshDeviceList_timeout, Qt::QueuedConnection);

    // The operations' file dialog is made while the window has nothing else
    // to do, not when the user clicks.
    QTimer::singleShot(0, this, [this] { CartridgeTask::fileDialogFor(this); });

#ifdef TANDRO_HAVE_XCB
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        closeRequests.reset(new CloseRequestFilter(this));
        qApp->installNativeEventFilter(closeRequests.get());
    }
#endif
}

MainWindow::~MainWindow() {
    if (closeRequests)
        qApp->removeNativeEventFilter(closeRequests.get());
    // No news reaches the window from here on.
    if (listenedRegistry)
        listenedRegistry->set_change_listener(nullptr);
    refreshTimer->stop();
    // The list goes with the window's widgets, after this object is no longer
    // a MainWindow; what it tells on the way is not for the poll.
    ui->deviceListWidget->model()->disconnect(this);
    ui->deviceListWidget->selectionModel()->disconnect(this);
    // The detail widgets stop their threads as they go; they go before the
    // form so that nothing they do on the way reaches a deleted form.
    for (auto& entry : detailWidgets)
        delete entry.second;
    detailWidgets.clear();
    currentDetailWidget = nullptr;
    delete ui;
}

void MainWindow::setUpKeyboard() {
    ui->menuCartridge->setTitle(tr("&Cartridge"));
    // Game data on Ctrl, save data on Ctrl+Shift: backup, restore, verify.
    const std::pair<QAction*, const char*> shortcuts[] = {
        {ui->actionBackupROM, "Ctrl+B"},         {ui->actionRestoreROM, "Ctrl+R"},
        {ui->actionVerifyROM, "Ctrl+E"},         {ui->actionBackupSave, "Ctrl+Shift+B"},
        {ui->actionRestoreSave, "Ctrl+Shift+R"}, {ui->actionVerifySave, "Ctrl+Shift+E"}};
    for (const auto& [action, keys] : shortcuts) {
        action->setShortcut(QKeySequence(QString::fromLatin1(keys)));
        action->setShortcutContext(Qt::WindowShortcut);
    }
    // Verify Save is in no menu: the window itself carries its shortcut.
    addAction(ui->actionVerifySave);
    // The list is reached with Tab too, and its current row shows a focus frame.
    ui->deviceListWidget->setFocusPolicy(Qt::StrongFocus);
}

void MainWindow::addHelpMenu() {
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->setObjectName(QStringLiteral("menuHelp"));
    QAction* about = help->addAction(tr("&About NeoTandro"));
    about->setObjectName(QStringLiteral("aboutAction"));
    connect(about, &QAction::triggered, this, &MainWindow::showAbout);
    QAction* aboutQt = help->addAction(tr("About &Qt"));
    aboutQt->setObjectName(QStringLiteral("aboutQtAction"));
    connect(aboutQt, &QAction::triggered, qApp, &QApplication::aboutQt);
}

QString MainWindow::aboutText() {
    return tr("NeoTandro %1\n\n"
              "Backs up, flashes and verifies Neo Geo Pocket and WonderSwan cartridges and "
              "their save data through the maker's USB programmers.\n\n"
              "Copyright (C) 2026 The NeoTandro developers\n"
              "Licence: GPL-3.0-or-later (GNU General Public License, version 3 or later). "
              "This is free software: you are free to change and redistribute it. There is NO "
              "WARRANTY, to the extent permitted by law.\n\n"
              "The manual: run \"man neotandro\" (and \"man neotandro-cli\" for the command "
              "line).")
        .arg(QString::fromStdString(program_version()));
}

void MainWindow::showAbout() {
    QMessageBox box(QMessageBox::Information, tr("About NeoTandro"), aboutText(), QMessageBox::Ok,
                    this);
    box.setObjectName(QStringLiteral("aboutBox"));
    makePlainTextBox(box);
    box.exec();
}

void MainWindow::setGameBackupEnabled(bool enabled) {
    ui->actionBackupROM->setEnabled(enabled);
}

void MainWindow::setGameFlashEnabled(bool enabled) {
    ui->actionRestoreROM->setEnabled(enabled);
}

void MainWindow::setGameVerifyEnabled(bool enabled) {
    ui->actionVerifyROM->setEnabled(enabled);
}

void MainWindow::setSaveBackupEnabled(bool enabled) {
    ui->actionBackupSave->setEnabled(enabled);
}

void MainWindow::setSaveRestoreEnabled(bool enabled) {
    ui->actionRestoreSave->setEnabled(enabled);
}

void MainWindow::setSaveVerifyEnabled(bool enabled) {
    ui->actionVerifySave->setEnabled(enabled);
}

void MainWindow::refreshDeviceList_timeout() {
    refreshQueued = false;
    device_manager* registry = AppState::instance()->getDeviceManager();
    if (!registry)
        return;
    std::vector<unsigned int>& connected = polledIds;
    connected.clear();
    // The registry is busy with a pass or a query: its news is taken a
    // moment later rather than waited for.
    if (!registry->try_get_connected_devices(connected) || !updateUnusableDevicesNotice()) {
        refreshTimer->start();
        return;
    }

    // Both in ascending order: the registry lists its ids so, and the rows
    // are appended in ascending order of ids that only grow.
    std::vector<unsigned int> added, removed;
    if (connected != deviceIdsByRow) {
        std::vector<unsigned int> listed = deviceIdsByRow;
        std::sort(listed.begin(), listed.end());
        std::sort(connected.begin(), connected.end());
        std::set_difference(connected.begin(), connected.end(), listed.begin(), listed.end(),
                            std::back_inserter(added));
        std::set_difference(listed.begin(), listed.end(), connected.begin(), connected.end(),
                            std::back_inserter(removed));
    }
    QListWidget* list = ui->deviceListWidget;
    int selectedRow = -1;
    if (added.empty() && removed.empty() && selectionKnown) {
        // Nothing to take out, and neither rows nor selection changed since
        // the rows were last walked: the walk would find the same row.
        selectedRow = knownSelectedRow;
    } else {
        // The list would report a new current row while a row is taken out;
        // the selection is settled once, below, when the rows are right.
        const QSignalBlocker blocker(list);
        int i = 0;
        while (i < list->count()) {
            QListWidgetItem* item = list->item(i);
            if (item->isSelected())
                selectedRow = i;
            const unsigned int id = deviceIdsByRow[static_cast<std::size_t>(i)];
            if (!std::binary_search(removed.begin(), removed.end(), id)) {
                ++i;
                continue;
            }
            if (item->isSelected())
                currentDetailWidget = nullptr;
            logProgrammer("disconnected", id, item->text());
            delete list->takeItem(i);
            auto widget = detailWidgets.find(id);
            if (widget != detailWidgets.end()) {
                if (widget->second == currentDetailWidget)
                    currentDetailWidget = nullptr;
                delete widget->second;
                detailWidgets.erase(widget);
            }
            deviceSystems.erase(id);
            deviceSerials.erase(id);
            reports->forget(static_cast<int>(id));
            deviceIdsByRow.erase(deviceIdsByRow.begin() + i);
        }
        // A walk that took nothing out saw the selection as it is; rows added
        // below forget it again.
        if (removed.empty()) {
            knownSelectedRow = selectedRow;
            selectionKnown = true;
        }
    }

    for (unsigned int id : added)
        addDevice(id);

    const int rows = list->count();
    int s = selectedRow;
    if (s >= rows)
        s = rows - 1;
    if (s < 0) {
        if (rows == 0) {
            on_deviceListWidget_currentRowChanged(s);
            return;
        }
        s = 0;
    }
    QWidget* rowWidget = detailWidgets[deviceIdsByRow[static_cast<std::size_t>(s)]];
    const bool rowSelected =
        (selectionKnown && s == knownSelectedRow) || list->item(s)->isSelected();
    if (!rowSelected || currentDetailWidget != rowWidget) {
        {
            const QSignalBlocker blocker(list);
            list->setCurrentRow(s);
            list->item(s)->setSelected(true);
        }
        on_deviceListWidget_currentRowChanged(s);
    }
}

void MainWindow::addDevice(unsigned int id) {
    device_manager* registry = AppState::instance()->getDeviceManager();
    QString name = QString::fromLatin1(UNKNOWN_PROGRAMMER_NAME);
    system_type system = SYSTEM_UNKNOWN;
    QString serial;
    try {
        if (tandro_device* programmer = registry->get_tandro_device(id)) {
            system = programmer->system();
            name = QString::fromLatin1(
                programmer_name(system, programmer->is_integrated_with_cartridge()));
        }
        // Read once by the registry, and kept.
        serial = QString::fromStdString(registry->get_serial_number(id));
    } catch (const std::invalid_argument&) {
        return; // gone again since the listing; the next poll settles it
    }

    auto* item = new QListWidgetItem(name);
    // A width of -1 would make the list ignore the whole hint.
    item->setSizeHint(QSize(std::max(item->sizeHint().width(), 1), ROW_HEIGHT));
    ui->deviceListWidget->addItem(item);
    deviceIdsByRow.push_back(id);

    QWidget* detail = nullptr;
    try {
        detail = new TdDetailWidget(id, ui->scrollAreaWidgetContents);
    } catch (const std::exception&) {
        // The device went away while its view was being made: no row for it.
        const QSignalBlocker blocker(ui->deviceListWidget);
        delete ui->deviceListWidget->takeItem(ui->deviceListWidget->count() - 1);
        deviceIdsByRow.pop_back();
        return;
    }
    detailWidgets[id] = detail;
    deviceSystems[id] = system;
    deviceSerials[id] = serial;
    logProgrammer("connected", id, name);
    detail->hide();
    ui->scrollAreaWidgetContents->layout()->addWidget(detail);
}

void MainWindow::on_deviceListWidget_currentRowChanged(int currentRow) {
    if (currentDetailWidget) {
        currentDetailWidget->hide();
        currentDetailWidget = nullptr;
    } else if (currentRow >= 0) {
        // The prompt stays as it is when it is to be shown again: hiding and
        // showing it would only repaint it.
        promptWidget->hide();
    }

    AppState* app = AppState::instance();
    if (currentRow < 0 || currentRow >= static_cast<int>(deviceIdsByRow.size())) {
        app->setSelectedDevice(AppState::NO_DEVICE);
        promptWidget->show();
        showDumpReport();
        return;
    }
    const unsigned int id = deviceIdsByRow[static_cast<std::size_t>(currentRow)];
    QWidget* detail = detailWidgets[id];
    detail->show();
    currentDetailWidget = detail;
    app->setSelectedDevice(static_cast<int>(id));
    // The status bar tells of the selected programmer's last operation.
    showDumpReport();
}

bool MainWindow::updateUnusableDevicesNotice() {
    device_manager* registry = AppState::instance()->getDeviceManager();
    std::vector<unusable_device> unusable;
    if (!registry->try_get_unusable_devices(unusable))
        return false;
    if (sameDevices(unusable, shownUnusableDevices))
        return true;
    shownUnusableDevices = unusable;
    const QString text = unusableDevicesNotice(unusable);
    if (text == unusableDevicesText)
        return true;
    unusableDevicesText = text;
    unusableDevicesLabel->setText(showableText(text, true));
    updateStatusBarVisibility();
    return true;
}

void MainWindow::showDumpReport() {
    const int device = AppState::instance()->getSelectedDevice();
    const QString summary = reports->summaryOf(device);
    const QStringList lines = reports->linesOf(device);
    QString tip = summary;
    if (!lines.isEmpty())
        tip += QStringLiteral("\n\n") + lines.join(QLatin1Char('\n'));
    static_cast<ElidedLabel*>(dumpReportLabel)->setFullText(summary, tip);
    updateStatusBarVisibility();
}

void MainWindow::updateStatusBarVisibility() {
    const bool report = !static_cast<ElidedLabel*>(dumpReportLabel)->fullText().isEmpty();
    dumpReportLabel->setVisible(report);
    unusableDevicesLabel->setVisible(!unusableDevicesLabel->text().isEmpty());
    const auto* recording = statusBar()->findChild<QLabel*>(QStringLiteral("recordingIndicator"));
    statusBar()->setVisible(!unusableDevicesLabel->text().isEmpty() || report ||
                            (recording && !recording->isHidden()));
}

cartridge* MainWindow::buildCartridgeForDevice(int device_id) {
    device_manager* registry = AppState::instance()->getDeviceManager();
    if (!registry || device_id < 0)
        return nullptr;
    const unsigned int id = static_cast<unsigned int>(device_id);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(CartridgeTask::CLAIM_TIMEOUT_MS);
    cartridge_loader claim(registry, id,
                           [&] { return std::chrono::steady_clock::now() >= deadline; });
    if (!claim.held())
        return nullptr;
    // The window works on the programmers it knows by their product id.
    const programmer_model* model = nullptr;
    try {
        model = find_programmer_model(registry->get_vendor_id(id), registry->get_product_id(id));
    } catch (const std::invalid_argument&) {
    }
    if (!model)
        return nullptr;
    return claim.load().release();
}

void MainWindow::showMessage(const QString& text) {
    QMessageBox box(this);
    box.setText(text);
    makePlainTextBox(box);
    box.exec();
}

void MainWindow::runOperation(const TaskRunner& ngpTask, const TaskRunner& wsTask) {
    // Only one operation at a time: the window is modal to the running one,
    // but a programmatic trigger could still come in through its event loop.
    if (operationRunning)
        return;

    AppState* app = AppState::instance();
    const int device = app->getSelectedDevice();
    const int slot = app->getSelectedSlot();
    const auto listed = deviceSystems.find(static_cast<unsigned int>(device));
    if (device == AppState::NO_DEVICE || listed == deviceSystems.end()) {
        showMessage(tr("Please select a Pellix and a game slot."));
        return;
    }
    const unsigned int id = static_cast<unsigned int>(device);

    operationRunning = true;
    struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{operationRunning};

    // The task builds the cartridge on the operation's thread, which holds
    // the device's claim from the set-up to the operation's end.
    bool ran = false;
    switch (listed->second) {
    case SYSTEM_NEO_GEO_POCKET:
        ran = ngpTask(this, id, slot);
        break;
    case SYSTEM_WONDERSWAN:
        ran = wsTask(this, id, slot);
        break;
    default:
        showMessage(tr("Please select a Pellix and a game slot."));
        break;
    }
    if (ran)
        emit cartridgeContentChanged(device, slot);
}

namespace {

template <class Task> bool runTask(MainWindow* window, unsigned int device_id, int slot) {
    Task task(window, nullptr, slot);
    return window->runCartridgeTask(task, device_id);
}

} // namespace

bool MainWindow::runCartridgeTask(CartridgeTask& task, unsigned int device_id) {
    task.setDevice(AppState::instance()->getDeviceManager(), device_id);
    task.setReports(reports);
    runningTask = &task;
    struct Forget {
        CartridgeTask*& task;
        ~Forget() { task = nullptr; }
    } forget{runningTask};
    task.go();
    if (task.ranAnOperation())
        logOperation(task, device_id);
    // Asked to close while it ran: now that it has ended, the window closes.
    if (closeWhenDone)
        QTimer::singleShot(0, this, &QWidget::close);
    return !task.setUpFailed();
}

void MainWindow::logOperation(const CartridgeTask& task, unsigned int device_id) {
    OperationReports::Programmer programmer;
    const auto detail = detailWidgets.find(device_id);
    auto* view =
        detail == detailWidgets.end() ? nullptr : qobject_cast<TdDetailWidget*>(detail->second);
    programmer.name = QString::fromLatin1(UNKNOWN_PROGRAMMER_NAME);
    if (const QListWidgetItem* row = rowOf(device_id))
        programmer.name = row->text();
    programmer.firmware = view ? view->firmwareVersion() : QString();
    programmer.serial = QString::fromStdString(task.programmerSerial());
    const QString line =
        OperationReports::logLine(task.outcome(), programmer, task.operationSeconds());
    log(LOG_INFO, line.toUtf8().constData());
}

void MainWindow::logProgrammer(const char* what, unsigned int device_id, const QString& name) {
    const auto known = deviceSerials.find(device_id);
    const QString serial = known == deviceSerials.end() ? QString() : known->second;
    const QString line = QStringLiteral("Programmer %1: %2, serial %3, device %4")
                             .arg(QLatin1String(what), showableText(name),
                                  serial.isEmpty() ? QStringLiteral("?") : showableText(serial))
                             .arg(device_id);
    log(LOG_INFO, line.toUtf8().constData());
}

const QListWidgetItem* MainWindow::rowOf(unsigned int device_id) const {
    const auto at = std::find(deviceIdsByRow.begin(), deviceIdsByRow.end(), device_id);
    if (at == deviceIdsByRow.end())
        return nullptr;
    return ui->deviceListWidget->item(static_cast<int>(at - deviceIdsByRow.begin()));
}

void MainWindow::restoreWindowSettings() {
    QSettings settings(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
    restoreGeometry(settings.value(QLatin1String(GEOMETRY_SETTING)).toByteArray());
    ui->mainSplitter->restoreState(settings.value(QLatin1String(SPLITTER_SETTING)).toByteArray());
    // Never smaller than the form.
    resize(size().expandedTo(FORM_SIZE));
}

void MainWindow::saveWindowSettings() {
    QSettings settings(SETTINGS_ORGANIZATION, SETTINGS_APPLICATION);
    settings.setValue(QLatin1String(GEOMETRY_SETTING), saveGeometry());
    settings.setValue(QLatin1String(SPLITTER_SETTING), ui->mainSplitter->saveState());
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
    // A view's content changed its size: once the layout has settled, the
    // window may have to grow for it.
    if (watched == ui->scrollAreaWidgetContents && event->type() == QEvent::LayoutRequest &&
        !fitPending) {
        fitPending = true;
        QTimer::singleShot(0, this, &MainWindow::fitFirstView);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::fitFirstView() {
    fitPending = false;
    const int device = AppState::instance()->getSelectedDevice();
    if (device == AppState::NO_DEVICE || fittedDevices.count(device) || !isVisible())
        return;
    // Everything of the view at its preferred size, without scroll bars.
    QWidget* contents = ui->scrollAreaWidgetContents;
    const QSize wanted = contents->sizeHint().expandedTo(contents->minimumSizeHint());
    const QSize room = ui->deviceInfoScrollArea->maximumViewportSize();
    const QSize grow(std::max(0, wanted.width() - room.width()),
                     std::max(0, wanted.height() - room.height()));
    if (!grow.isNull()) {
        QSize target = size() + grow;
        if (const QScreen* shown = screen())
            target = target.boundedTo(shown->availableGeometry().size() -
                                      (frameGeometry().size() - size()));
        if (target != size())
            resize(target.expandedTo(size()));
    }
    // The view is complete once its cartridge has been loaded, or when its
    // programmer has no cartridge.
    auto* view = qobject_cast<TdDetailWidget*>(currentDetailWidget);
    if (view && (!view->cartridgeView() || !view->cartridgeView()->isLoading()))
        fittedDevices.insert(device);
}

void MainWindow::quitWhenIdle() {
    if (!runningTask) {
        close();
        return;
    }
    // Leaving the event loops makes the operation stop at its next step, its
    // open questions answered "no"; it is waited for before the loops return.
    saveWindowSettings();
    QCoreApplication::quit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!runningTask) {
        closeWhenDone = false;
        saveWindowSettings();
        QMainWindow::closeEvent(event);
        return;
    }
    // The operation goes on until the user says otherwise; a second close
    // while the question is open, or after quitting was chosen, adds nothing.
    event->ignore();
    if (closeAsked || closeWhenDone)
        return;
    closeAsked = true;
    QMessageBox box(QMessageBox::Question, tr("Quit NeoTandro"),
                    tr("An operation is running. Cancel it and quit, or keep it going?"),
                    QMessageBox::NoButton, this);
    box.setObjectName(QStringLiteral("closeDuringOperationBox"));
    box.setInformativeText(tr("A write that is cancelled may leave the cartridge "
                              "unplayable. The program quits once the operation has stopped."));
    QPushButton* keep = box.addButton(tr("&Keep Going"), QMessageBox::RejectRole);
    QPushButton* quit = box.addButton(tr("Cancel and &Quit"), QMessageBox::DestructiveRole);
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.exec();
    closeAsked = false;
    if (box.clickedButton() != quit || !runningTask)
        return;
    closeWhenDone = true;
    runningTask->cancel();
}

void MainWindow::triggerActionBackupGame() {
    runOperation(runTask<NgpCartridgeBackupTask>, runTask<WsCartridgeBackupTask>);
}

void MainWindow::triggerActionFlashGame() {
    runOperation(runTask<NgpCartridgeFlashTask>, runTask<WsCartridgeFlashTask>);
}

void MainWindow::triggerActionVerifyGame() {
    runOperation(runTask<NgpCartridgeVerifyTask>, runTask<WsCartridgeVerifyTask>);
}

void MainWindow::triggerActionBackupSave() {
    runOperation(runTask<NgpCartridgeBackupSaveTask>, runTask<WsCartridgeBackupSaveTask>);
}

void MainWindow::triggerActionRestoreSave() {
    runOperation(runTask<NgpCartridgeRestoreSaveTask>, runTask<WsCartridgeRestoreSaveTask>);
}

void MainWindow::triggerActionVerifySave() {
    runOperation(runTask<NgpCartridgeVerifySaveTask>, runTask<WsCartridgeVerifySaveTask>);
}
