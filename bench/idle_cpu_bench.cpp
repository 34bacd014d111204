// The whole program's CPU use while it sits idle with the three emulated
// programmers listed: the window's 10 ms registry poll, the registry's refresh
// thread, the link programmer's cartridge probes. Goal: under 0.5 % of one core.
//
// Waking up every 10 ms costs something whatever the wake-up does, and how
// much depends on the machine (a virtual machine with expensive system calls
// and timer interrupts, a busy machine with cold caches). So a bare 10 ms Qt
// timer with an empty slot is measured beside the program, over the same
// time in a process of its own: that is the least any 10 ms poll can cost
// here, and the difference is what the program adds to it.
//
// Usage: bench_idle_cpu_bench [seconds to measure, default 20]
#include "sim/sim_device_manager.h"

#include "app/pellix_app.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The floor: a bare application whose only work is a 10 ms timer with an
// empty slot. Prints its CPU use in percent of one core.
int bareTimer(int argc, char** argv, int seconds) {
    QApplication app(argc, argv);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [] {});
    poll.start(10);
    runFor(500);
    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    runFor(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    std::printf("%.3f\n", 100.0 * cpu / (static_cast<double>(wall.nsecsElapsed()) / 1e9));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 2 && std::strcmp(argv[1], "--bare-timer") == 0) {
        int qtArgc = 1;
        return bareTimer(qtArgc, argv, std::atoi(argv[2]));
    }
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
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

    // The floor, measured at the same time so that both see the same load.
    QProcess floor;
    floor.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--bare-timer"), QString::number(seconds)});
    floor.waitForStarted();
    runFor(500); // while the bare timer settles

    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    runFor(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const double share = 100.0 * cpu / elapsed;

    std::printf("idle with %d emulated programmers listed: cpu %.3f s over %.1f s wall = %.3f %% "
                "of one core (goal under 0.5 %%)\n",
                list->count(), cpu, elapsed, share);
    bool floorKnown = false;
    double floorShare = 0;
    if (floor.waitForFinished((seconds + 30) * 1000) && floor.exitCode() == 0)
        floorShare = floor.readAllStandardOutput().trimmed().toDouble(&floorKnown);
    if (floorKnown)
        std::printf("a bare 10 ms Qt timer on this machine, at the same time: %.3f %% of one core; "
                    "the program adds %.3f %%\n",
                    floorShare, share - floorShare);
    else
        std::printf("the bare 10 ms Qt timer could not be measured\n");
    return 0;
}
