// The longest time the program's event loop is blocked while an operation
// runs, through the main window, the real task and its progress dialog
// (offscreen): a 2 MiB Neo Geo Pocket slot flash and a 16 MiB WonderSwan slot
// backup. A 1 ms timer notes every turn of the event loop; the longest gap
// between two turns is the longest block, in host time and in the emulated
// programmers' modelled time (what the hardware would take). Goal: under 50 ms.
#include "sim/sim_device_manager.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"

#include "app/pellix_app.h"
#include "transfer_bench.h"
#include "ui/main_window.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

void runFor(int ms) {
    QTimer::singleShot(ms, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// Notes the longest gap between two turns of the event loop.
class BlockMeter {
public:
    explicit BlockMeter(const sim_usb_device& device) : device(device) {
        timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer, &QTimer::timeout, [this] { turn(); });
    }
    void start() {
        host.start();
        lastHost = 0;
        lastModel = device.now_ns();
        timer.start(1);
    }
    void stop() {
        turn();
        timer.stop();
    }
    double longestHostMs() const { return maxHost / 1e6; }
    double longestModelMs() const { return maxModel / 1e6; }
    int turns() const { return count; }

private:
    void turn() {
        const qint64 h = host.nsecsElapsed();
        const std::uint64_t m = device.now_ns();
        maxHost = std::max(maxHost, h - lastHost);
        maxModel = std::max(maxModel, m - lastModel);
        lastHost = h;
        lastModel = m;
        ++count;
    }

    const sim_usb_device& device;
    QTimer timer;
    QElapsedTimer host;
    qint64 lastHost = 0;
    qint64 maxHost = 0;
    std::uint64_t lastModel = 0;
    std::uint64_t maxModel = 0;
    int count = 0;
};

// Answers the file dialog with `path` and every message box with its default
// button, noting the boxes' texts; the progress dialog is left alone.
class Answerer {
public:
    explicit Answerer(const QString& path) {
        QObject::connect(&timer, &QTimer::timeout, [this, path] {
            QWidget* modal = QApplication::activeModalWidget();
            if (auto* files = qobject_cast<QFileDialog*>(modal)) {
                files->selectFile(path);
                static_cast<QDialog*>(files)->accept();
            } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
                messages << box->text();
                box->accept();
            }
        });
        timer.start(5);
    }
    QStringList messages;

private:
    QTimer timer;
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
    const QString image = dir.filePath(QStringLiteral("flash.ngp"));
    {
        QFile file(image);
        const std::string bytes = random_image(2 * 1024 * 1024, 7);
        if (!file.open(QIODevice::WriteOnly) ||
            file.write(bytes.data(), static_cast<qint64>(bytes.size())) !=
                static_cast<qint64>(bytes.size()))
            return 1;
    }
    const Run runs[] = {
        {"NGP flash 2 MiB slot", sim_ngp_programmer::PRODUCT_PELLIX, 0,
         [](MainWindow* w) { w->triggerActionFlashGame(); }, image},
        {"WS backup 16 MiB slot", sim_ws_programmer::PRODUCT_ID, 3,
         [](MainWindow* w) { w->triggerActionBackupGame(); }, dir.filePath("backup.wsc")},
    };

    std::printf("longest event-loop block during an operation (goal under 50 ms)\n");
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

        Answerer answerer(run.file);
        BlockMeter meter(*device);
        const std::uint64_t modelStart = device->now_ns();
        QElapsedTimer host;
        host.start();
        meter.start();
        run.trigger(window);
        meter.stop();
        const double hostSeconds = static_cast<double>(host.nsecsElapsed()) / 1e9;
        const double modelSeconds = static_cast<double>(device->now_ns() - modelStart) / 1e9;
        std::printf("  %-22s host %7.2f s, modelled %7.2f s, %6d turns; longest block: host "
                    "%7.1f ms, modelled %7.1f ms%s\n",
                    run.what, hostSeconds, modelSeconds, meter.turns(), meter.longestHostMs(),
                    meter.longestModelMs(),
                    answerer.messages.isEmpty()
                        ? ""
                        : qPrintable(QStringLiteral(" (messages: %1)")
                                         .arg(answerer.messages.join(QStringLiteral(" | ")))));
        runFor(500);
    }
    return 0;
}
