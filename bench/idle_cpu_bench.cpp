// The whole program's CPU use while it sits idle with the three emulated
// programmers listed: the window's 10 ms registry poll, the registry's refresh
// thread, the link programmer's cartridge probes. Goal: under 0.5 % of one core.
//
// Usage: bench_idle_cpu_bench [seconds to measure, default 20]
#include "sim/sim_device_manager.h"

#include "app/pellix_app.h"
#include "ui/main_window.h"

#include <QElapsedTimer>
#include <QListWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs the event loop for the given time.
void runFor(int ms) {
    QTimer::singleShot(ms, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    PellixApp::setSimulatedDevices(true);
    int qtArgc = 1;
    PellixApp app(qtArgc, argv, QT_VERSION);
    if (app.startupFailed()) {
        std::fprintf(stderr, "start-up failed: %s\n", qPrintable(app.startupError()));
        return 1;
    }

    // Settle: all three listed, the link programmer's cartridge found (its
    // first probe comes two seconds after its view), every load done.
    auto* list = app.getMainWindow()->findChild<QListWidget*>(QStringLiteral("deviceListWidget"));
    QElapsedTimer settling;
    settling.start();
    while (list->count() < 3 && settling.elapsed() < 10000)
        runFor(50);
    if (list->count() < 3) {
        std::fprintf(stderr, "the emulated programmers were not listed\n");
        return 1;
    }
    runFor(5000);

    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    runFor(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;

    std::printf("idle with %d emulated programmers listed: cpu %.3f s over %.1f s wall = %.3f %% "
                "of one core (goal under 0.5 %%)\n",
                list->count(), cpu, elapsed, 100.0 * cpu / elapsed);
    return 0;
}
