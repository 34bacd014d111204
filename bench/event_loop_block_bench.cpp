// The longest time the program's event loop is blocked while an operation
// runs, through the main window, the real tasks and their progress dialogs
// (offscreen): each of the twelve operations, on the emulated programmers'
// 2 MiB Neo Geo Pocket slot, retail cartridge saves, 16 MiB WonderSwan slot
// and WonderSwan saves. Goal: under 16 ms, one frame.
//
// Every turn of the event loop is noted (a 1 ms timer, and the event
// dispatcher's signals for each pass). A gap between two turns is measured
// in host time, in modelled programmer time, and as their sum: the emulation
// answers in microseconds what the hardware answers in milliseconds, so host
// time alone would miss a wait for the programmer on the window's thread, and
// on the hardware a block lasts about as long as the host's own work plus the
// programmer's time within it. Only the programmer time of the window's own
// calls counts: the operation's thread waits for the programmer without
// blocking the window. The host time is the window thread's processor time:
// on a machine shared with other work a gap also holds the time the thread
// waited for a processor, which is given apart as the wall time. The progress reaches the window
// paced on a clock that adds the modelled time, as it would be paced on the hardware. The sum is
// the figure that counts; it is given for the whole operation, from the click to its end (file
// dialog, cartridge set-up and the final file writes included), and for the transfer alone (while a
// progress dialog is up).
#include "sim/sim_clock.h"
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include "app/pellix_app.h"
#include "transfer_bench.h"
#include "ui/widgets/task_progress.h"
#include "ui/window/main_window.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>

namespace {

void runFor(int ms) {
    QTimer::singleShot(ms, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// The host's monotonic clock plus the modelled time of the programmer in
// use, in milliseconds: time as it would pass on the hardware.
QElapsedTimer hostClock;
// Read by the operations' threads as they pace their progress.
std::atomic<const sim_usb_device*> pacedDevice{nullptr};

qint64 hardwareClockMs() {
    const sim_usb_device* device = pacedDevice;
    const std::uint64_t modelled = device ? device->now_ns() : 0;
    return hostClock.elapsed() + static_cast<qint64>(modelled / 1000000);
}

qint64 threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<qint64>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Notes the longest gap between two turns of the event loop.
class BlockMeter {
public:
    BlockMeter() {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] { turn(); });
        QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
        awake = QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [this] { turn(); });
        aboutToBlock = QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock,
                                        [this] { turn(); });
    }
    ~BlockMeter() {
        QObject::disconnect(awake);
        QObject::disconnect(aboutToBlock);
    }
    void start() {
        host.start();
        lastHost = 0;
        lastCpu = threadCpuNs();
        lastModel = sim_clock::this_thread_ns();
        lastInTransfer = false;
        running = true;
        timer.start(1);
    }
    void stop() {
        turn();
        running = false;
        timer.stop();
    }
    double longestHostMs() const { return maxHost / 1e6; }
    double longestWallMs() const { return maxWall / 1e6; }
    double longestModelMs() const { return maxModel / 1e6; }
    double longestSumMs() const { return maxSum / 1e6; }
    double longestTransferSumMs() const { return maxTransferSum / 1e6; }
    int turns() const { return count; }

private:
    void turn() {
        if (!running)
            return;
        const qint64 h = host.nsecsElapsed();
        const qint64 cpu = threadCpuNs();
        const qint64 cpuGap = cpu - lastCpu;
        // The programmer's time of this (the window's) thread's own calls.
        const std::uint64_t m = sim_clock::this_thread_ns();
        const qint64 wallGap = h - lastHost;
        const qint64 modelGap = static_cast<qint64>(m - lastModel);
        const bool inTransfer = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
        maxWall = std::max(maxWall, wallGap);
        maxHost = std::max(maxHost, cpuGap);
        maxModel = std::max(maxModel, modelGap);
        maxSum = std::max(maxSum, cpuGap + modelGap);
        if (inTransfer && lastInTransfer)
            maxTransferSum = std::max(maxTransferSum, cpuGap + modelGap);
        lastHost = h;
        lastCpu = cpu;
        lastModel = m;
        lastInTransfer = inTransfer;
        ++count;
    }

    QTimer timer;
    QMetaObject::Connection awake;
    QMetaObject::Connection aboutToBlock;
    QElapsedTimer host;
    bool running = false;
    qint64 lastHost = 0;
    qint64 maxWall = 0;
    qint64 lastCpu = 0;
    qint64 maxHost = 0;
    std::uint64_t lastModel = 0;
    qint64 maxModel = 0;
    qint64 maxSum = 0;
    qint64 maxTransferSum = 0;
    bool lastInTransfer = false;
    int count = 0;
};

// Answers the file dialog with `path`, typed into its name field as a user
// types it (the operations keep their dialog, whose name field may have the
// focus, where selectFile() alone changes nothing), says Yes or Ok to every
// message box and closes any other dialog, noting the boxes' texts; the
// progress dialog is left alone. The file dialog is accepted from a posted
// call rather than from the timer: a box that its accept() opens is answered
// by the timer, which Qt does not run again while its own call is under way.
class Answerer {
public:
    explicit Answerer(const QString& path) {
        QObject::connect(&timer, &QTimer::timeout, [this, path] { look(path); });
        timer.start(5);
    }
    QStringList messages;

private:
    void look(const QString& path) {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || qobject_cast<QProgressDialog*>(modal))
            return;
        if (auto* files = qobject_cast<QFileDialog*>(modal)) {
            if (accepting)
                return;
            files->setOption(QFileDialog::DontConfirmOverwrite, true);
            files->selectFile(path);
            if (auto* name = files->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                name->setText(path);
            accepting = true;
            QMetaObject::invokeMethod(
                &timer,
                [this, dialog = QPointer<QFileDialog>(files)] {
                    accepting = false;
                    if (dialog)
                        static_cast<QDialog*>(dialog.data())->accept(); // as Open or Save does
                },
                Qt::QueuedConnection);
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            messages << box->text();
            QAbstractButton* yes = box->button(QMessageBox::Yes);
            if (!yes)
                yes = box->button(QMessageBox::Ok);
            if (!yes)
                yes = box->defaultButton();
            if (yes)
                yes->click();
            else
                box->accept();
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            messages << QStringLiteral("closed: %1").arg(dialog->windowTitle());
            dialog->reject();
        }
    }

    QTimer timer;
    bool accepting = false;
};

struct Run {
    const char* what;
    unsigned int product;
    int slot;
    std::function<void(MainWindow*)> trigger;
    QString file;
};

} // namespace

int main(int, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    PellixApp::setSimulatedDevices(true);
    hostClock.start();
    TaskProgress::setClock(hardwareClockMs);
    int qtArgc = 1;
    PellixApp app(qtArgc, argv, QT_VERSION);
    if (app.startupFailed()) {
        std::fprintf(stderr, "start-up failed: %s\n", qPrintable(app.startupError()));
        return 1;
    }
    auto* registry = dynamic_cast<sim_device_manager*>(app.getDeviceManager());
    MainWindow* window = app.getMainWindow();
    auto* list = window->findChild<QListWidget*>(QStringLiteral("deviceListWidget"));
    registry->refresh_device_list();
    QElapsedTimer settling;
    settling.start();
    while (list->count() < 3 && settling.elapsed() < 10000)
        runFor(20);
    runFor(3000); // the views' first loads and probes

    QTemporaryDir dir;
    const auto writeImage = [&](const QString& name, int bytes) {
        QFile file(dir.filePath(name));
        const std::string image = random_image(static_cast<std::size_t>(bytes), 7);
        return file.open(QIODevice::WriteOnly) &&
               file.write(image.data(), static_cast<qint64>(image.size())) ==
                   static_cast<qint64>(image.size());
    };
    if (!writeImage(QStringLiteral("flash.ngp"), 2 * 1024 * 1024) ||
        !writeImage(QStringLiteral("flash.wsc"), 16 * 1024 * 1024))
        return 1;
    const auto file = [&](const char* name) { return dir.filePath(QLatin1String(name)); };
    const unsigned int ngp = sim_ngp_programmer::PRODUCT_PELLIX;
    const unsigned int retail = sim_ngp_programmer::PRODUCT_TANDRO;
    const unsigned int ws = sim_ws_programmer::PRODUCT_ID;
    const auto backupGame = [](MainWindow* w) { w->triggerActionBackupGame(); };
    const auto flashGame = [](MainWindow* w) { w->triggerActionFlashGame(); };
    const auto verifyGame = [](MainWindow* w) { w->triggerActionVerifyGame(); };
    const auto backupSave = [](MainWindow* w) { w->triggerActionBackupSave(); };
    const auto restoreSave = [](MainWindow* w) { w->triggerActionRestoreSave(); };
    const auto verifySave = [](MainWindow* w) { w->triggerActionVerifySave(); };
    const Run runs[] = {
        {"NGP backup 2 MiB slot", ngp, 0, backupGame, file("backup.ngp")},
        {"NGP flash 2 MiB slot", ngp, 0, flashGame, file("flash.ngp")},
        {"NGP verify 2 MiB slot", ngp, 0, verifyGame, file("flash.ngp")},
        {"NGP backup save", retail, -1, backupSave, file("save.ngf")},
        {"NGP restore save", retail, -1, restoreSave, file("save.ngf")},
        {"NGP verify save", retail, -1, verifySave, file("save.ngf")},
        {"WS backup 16 MiB slot", ws, 3, backupGame, file("backup.wsc")},
        {"WS flash 16 MiB slot", ws, 3, flashGame, file("flash.wsc")},
        {"WS verify 16 MiB slot", ws, 3, verifyGame, file("flash.wsc")},
        {"WS backup save", ws, -1, backupSave, file("save.wsf")},
        {"WS restore save", ws, -1, restoreSave, file("save.wsf")},
        {"WS verify save", ws, -1, verifySave, file("save.wsf")},
    };

    std::printf("longest event-loop block during an operation (goal under 16 ms); on the "
                "hardware = host + modelled time of the window's own programmer calls\n");
    for (const Run& run : runs) {
        int row = -1;
        unsigned int id = 0;
        const std::vector<unsigned int> ids = registry->get_connected_devices();
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (registry->get_product_id(ids[i]) == run.product) {
                row = static_cast<int>(i);
                id = ids[i];
            }
        }
        if (row < 0)
            return 1;
        list->setCurrentRow(row);
        runFor(2000); // the view settles on its own entry first
        app.setSelectedSlot(run.slot);
        std::shared_ptr<sim_usb_device> device = registry->bus_device(registry->get_bus_id(id));
        pacedDevice = device.get();

        Answerer answerer(run.file);
        BlockMeter meter;
        const std::uint64_t modelStart = device->now_ns();
        QElapsedTimer host;
        host.start();
        meter.start();
        run.trigger(window);
        meter.stop();
        const double hostSeconds = static_cast<double>(host.nsecsElapsed()) / 1e9;
        const double modelSeconds = static_cast<double>(device->now_ns() - modelStart) / 1e9;
        std::printf("  %-22s host %6.2f s, modelled %6.2f s, %6d turns; longest block on the "
                    "hardware: %6.1f ms (transfer alone %6.1f ms); host alone %6.1f ms, "
                    "modelled alone %7.1f ms; wall %6.1f ms%s\n",
                    run.what, hostSeconds, modelSeconds, meter.turns(), meter.longestSumMs(),
                    meter.longestTransferSumMs(), meter.longestHostMs(), meter.longestModelMs(),
                    meter.longestWallMs(),
                    answerer.messages.isEmpty()
                        ? ""
                        : qPrintable(QStringLiteral(" (messages: %1)")
                                         .arg(answerer.messages.join(QStringLiteral(" | ")))));
        pacedDevice = nullptr;
        runFor(500);
    }
    return 0;
}
