#include "app/pellix_app.h"

#include "base/log.h"
#include "base/logged_file_name.h"
#include "catalogs/ngp_game_catalog.h"
#include "catalogs/ws_game_catalog.h"
#include "services/program_services.h"
#include "ui/widgets/plain_text.h"
#include "ui/window/main_window.h"

#include <QMessageBox>
#include <QMetaType>
#include <QPixmap>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

std::function<void()>& extraStartupStep() {
    static std::function<void()> step;
    return step;
}

// Long enough for the first registry pass (after one second), the link
// programmer's first cartridge probe (two seconds later) and the loads.
const int SCREENSHOT_DELAY_MS = 5000;

bool& useSimulatedDevices() {
    static bool simulated = false;
    return simulated;
}

bool& useSimulatedRealTime() {
    static bool realTime = false;
    return realTime;
}

std::string& captureFile() {
    static std::string path;
    return path;
}

std::string& replayFile() {
    static std::string path;
    return path;
}

} // namespace

PellixApp::PellixApp(int& argc, char** argv, int flags)
    : AppState(argc, argv, flags), failed(false) {
    try {
        startUp();
    } catch (const std::exception& e) {
        failed = true;
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failed = true;
        failure = QStringLiteral("Unknown error");
    }
    if (failed) {
        // Nothing half-built survives a failed start-up: the services that
        // exist are taken down again, the registry's thread first.
        // The files of the options, as the log names files.
        const std::string reason =
            text_naming_logged_files(failure.toStdString(), {captureFile(), replayFile()});
        log(("start-up failed: " + reason).c_str());
        shutDown();
        return;
    }

    // For tests and scripts: close the window as soon as the event loop runs,
    // which ends the program the way a user closing it would.
    const QStringList options = arguments().mid(1);
    if (options.contains(QStringLiteral("--quit-after-start"))) {
        QTimer::singleShot(0, this, [this] {
            closeAllWindows();
            quit();
        });
    }

    // For the README's picture (scripts/screenshot): once the programmers are
    // listed and their cartridges loaded, save the window as an image and end.
    const int screenshot = options.indexOf(QStringLiteral("--screenshot"));
    if (screenshot >= 0) {
        const QString path = options.value(screenshot + 1);
        QTimer::singleShot(SCREENSHOT_DELAY_MS, this, [this, path] {
            // Wide enough for the whole cartridge view, and never lower than
            // the window opened: its height is what the views need.
            if (mainWindow) {
                mainWindow->resize(std::max(900, mainWindow->width()),
                                   std::max(560, mainWindow->height()));
                processEvents();
            }
            const bool saved = !path.isEmpty() && mainWindow && mainWindow->grab().save(path);
            if (!saved)
                log(("could not save the screenshot to " + logged_file_name(path.toStdString()))
                        .c_str());
            closeAllWindows();
            exit(saved ? 0 : 1);
        });
    }
}

PellixApp::~PellixApp() {
    log_start(LOG_TRACE, "deleting PellixApp...");
    shutDown();
    log_end("done");
}

void PellixApp::startUp() {
    // The services are built in this order; a throw from any step leaves the
    // ones before it for shutDown(). The device registry comes first (its
    // refresh thread starts at once), then the WonderSwan and the Neo Geo
    // Pocket catalogs from the program's directory, whatever the working
    // directory.
    services_options options;
    options.registry = useSimulatedDevices() ? REGISTRY_EMULATED : REGISTRY_USB;
    options.emulated_real_time = useSimulatedRealTime();
    if (!replayFile().empty()) {
        if (useSimulatedDevices())
            throw std::runtime_error("--replay and --simulate cannot be used together");
        options.registry = REGISTRY_REPLAY;
        options.replay_capture = replayFile();
    }
    options.capture = captureFile();
    options.program_folder = QCoreApplication::applicationDirPath().toStdString();
    services = new program_services(options);
    services->shipped_catalog(SYSTEM_WONDERSWAN);
    services->shipped_catalog(SYSTEM_NEO_GEO_POCKET);

    if (extraStartupStep())
        extraStartupStep()();

    // The dump checks and the catalogs that name games from the shipped and
    // the learned ones, made now so that every thread finds them made.
    services->games(SYSTEM_WONDERSWAN);
    services->games(SYSTEM_NEO_GEO_POCKET);

    mainWindow = new MainWindow();
    qRegisterMetaType<std::string>("std::string");
    watchMainWindow();
    mainWindow->show();
}

void PellixApp::shutDown() {
    // A main window that is still there goes first: its views poll the
    // registry and read the catalogs, so it must not outlive them.
    if (mainWindow) {
        MainWindow* window = mainWindow;
        mainWindow = nullptr;
        delete window;
    }
    // Then the registry (its destructor stops and joins the refresh thread),
    // then the WonderSwan and the Neo Geo Pocket catalogs.
    delete services;
    services = nullptr;
}

int PellixApp::run() {
    if (!failed)
        return exec();
    QMessageBox box(QMessageBox::Critical, QStringLiteral("NeoTandro"),
                    QStringLiteral("NeoTandro could not start:\n%1").arg(failure));
    makePlainTextBox(box);
    box.exec();
    return 1;
}

void PellixApp::setExtraStartupStep(std::function<void()> step) {
    extraStartupStep() = std::move(step);
}

void PellixApp::setSimulatedDevices(bool simulated) {
    useSimulatedDevices() = simulated;
}

bool PellixApp::simulatedDevices() {
    return useSimulatedDevices();
}

void PellixApp::setSimulatedRealTime(bool realTime) {
    useSimulatedRealTime() = realTime;
}

void PellixApp::setCaptureFile(const std::string& path) {
    captureFile() = path;
}

void PellixApp::setReplayFile(const std::string& path) {
    replayFile() = path;
}

PellixApp* PellixApp::getInstance() {
    return qobject_cast<PellixApp*>(AppState::instance());
}

bool PellixApp::startupFailed() const {
    return failed;
}

QString PellixApp::startupError() const {
    return failure;
}
