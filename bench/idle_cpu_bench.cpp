// The whole program's cost while it sits idle, offscreen: wake-ups per second
// (voluntary and involuntary context switches of all its threads, from
// /proc/self/task/*/status) and CPU time, in three states:
//   - three emulated programmers listed (the link programmer's cartridge
//     found, every view loaded);
//   - the same program after all three were unplugged;
//   - the program on the USB bus with no programmer plugged in (in a process
//     of its own), the most common state on a desk.
// Goal: at most 2 wake-ups per second and under 0.1 % of one core in each.
// The threads that woke up are listed by name, so that a new periodic timer
// shows where it is. Then how soon an emulated programmer plugged in shows in
// the list (goal: within 100 ms), and an unplugged one leaves it.
//
// Usage: bench_idle_cpu_bench [seconds to measure each state, default 20]
#include "sim/sim_device_manager.h"
#include "sim/sim_ws_programmer.h"

#include "app/pellix_app.h"
#include "ui/window/main_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Context switches of one thread so far, with its name.
struct ThreadSwitches {
    std::string name;
    unsigned long long switches = 0;
};

// Every thread of this process, by thread id.
std::map<std::string, ThreadSwitches> sampleThreads() {
    std::map<std::string, ThreadSwitches> threads;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(tid) + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        ThreadSwitches sample;
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("Name:"))
                sample.name = line.mid(5).trimmed().toStdString();
            else if (line.startsWith("voluntary_ctxt_switches:") ||
                     line.startsWith("nonvoluntary_ctxt_switches:"))
                sample.switches += line.mid(line.indexOf(':') + 1).trimmed().toULongLong();
        }
        threads[tid.toStdString()] = sample;
    }
    return threads;
}

// Runs the event loop for the given time.
void runFor(int ms) {
    QTimer::singleShot(ms, qApp, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
}

// Measures the idle program over `seconds` and prints one line, then the
// threads that woke up.
void measure(const char* state, int seconds) {
    const std::map<std::string, ThreadSwitches> before = sampleThreads();
    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    runFor(seconds * 1000);
    const double cpu = cpuSeconds() - cpuBefore;
    const double elapsed = static_cast<double>(wall.nsecsElapsed()) / 1e9;
    const std::map<std::string, ThreadSwitches> after = sampleThreads();

    unsigned long long total = 0;
    std::string wakers;
    for (const auto& entry : after) {
        auto was = before.find(entry.first);
        const unsigned long long n =
            entry.second.switches - (was == before.end() ? 0 : was->second.switches);
        total += n;
        if (n == 0)
            continue;
        char part[128];
        std::snprintf(part, sizeof part, "%s%s %.2f/s", wakers.empty() ? "" : ", ",
                      entry.second.name.c_str(), static_cast<double>(n) / elapsed);
        wakers += part;
    }
    std::printf("%-44s %7.2f wake-ups/s  cpu %.3f s over %.1f s = %.3f %% of one core   "
                "(goals: at most 2/s, under 0.1 %%)\n",
                state, static_cast<double>(total) / elapsed, cpu, elapsed, 100.0 * cpu / elapsed);
    std::printf("    threads that woke: %s\n", wakers.empty() ? "none" : wakers.c_str());
    std::fflush(stdout);
}

// Runs the event loop until the list has `rows` rows; false after 10 s.
bool waitForRows(QListWidget* list, int rows) {
    QElapsedTimer waited;
    waited.start();
    while (list->count() != rows && waited.elapsed() < 10000)
        runFor(20);
    return list->count() == rows;
}

// Runs the event loop until the list has `rows` rows; the milliseconds it took.
double msUntilRows(QListWidget* list, int rows) {
    QElapsedTimer waited;
    waited.start();
    while (list->count() != rows && waited.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    return static_cast<double>(waited.nsecsElapsed()) / 1e6;
}

// Plugs an emulated programmer in and out a few times: how soon the list follows.
void measurePlugging(sim_device_manager* registry, QListWidget* list) {
    std::vector<double> in, out;
    for (int i = 0; i < 10; ++i) {
        const int rows = list->count();
        const unsigned int bus = registry->plug(sim_ws_make_blank_programmer());
        in.push_back(msUntilRows(list, rows + 1));
        runFor(200); // its view loads
        registry->unplug(bus);
        out.push_back(msUntilRows(list, rows));
        runFor(200);
    }
    std::sort(in.begin(), in.end());
    std::sort(out.begin(), out.end());
    std::printf("a programmer plugged in is listed after %.1f ms (median of %zu), %.1f ms at most "
                "(goal: within 100 ms); unplugged, it leaves after %.1f ms, %.1f ms at most\n",
                in[in.size() / 2], in.size(), in.back(), out[out.size() / 2], out.back());
    std::fflush(stdout);
}

// The program on the USB bus, in a process of its own.
int usbBus(char* program, int seconds) {
    int qtArgc = 1;
    char* qtArgv[] = {program, nullptr};
    PellixApp app(qtArgc, qtArgv, QT_VERSION);
    if (app.startupFailed()) {
        std::fprintf(stderr, "start-up failed: %s\n", qPrintable(app.startupError()));
        return 1;
    }
    runFor(3000); // the first pass, and anything it starts
    auto* list = app.getMainWindow()->findChild<QListWidget*>(QStringLiteral("deviceListWidget"));
    if (list->count() != 0) {
        std::printf("a programmer is plugged into this machine: no USB figure\n");
        return 0;
    }
    measure("no programmer on the USB bus", seconds);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 2 && std::strcmp(argv[1], "--usb") == 0)
        return usbBus(argv[0], std::atoi(argv[2]));
    const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 20;

    PellixApp::setSimulatedDevices(true);
    int qtArgc = 1;
    PellixApp app(qtArgc, argv, QT_VERSION);
    if (app.startupFailed()) {
        std::fprintf(stderr, "start-up failed: %s\n", qPrintable(app.startupError()));
        return 1;
    }
    auto* registry = dynamic_cast<sim_device_manager*>(app.getDeviceManager());
    auto* list = app.getMainWindow()->findChild<QListWidget*>(QStringLiteral("deviceListWidget"));
    if (!registry || !waitForRows(list, 3)) {
        std::fprintf(stderr, "the emulated programmers were not listed\n");
        return 1;
    }
    // The link programmer's cartridge is found at its first probe, two
    // seconds after its view; then every view loads.
    runFor(5000);
    measure("three emulated programmers listed", seconds);

    for (unsigned int busId : registry->bus_ids())
        registry->unplug(busId);
    if (!waitForRows(list, 0)) {
        std::fprintf(stderr, "the unplugged programmers stayed listed\n");
        return 1;
    }
    runFor(3000);
    measure("no programmer (all three unplugged)", seconds);
    measurePlugging(registry, list);

    QProcess usb;
    usb.setProcessChannelMode(QProcess::ForwardedChannels);
    usb.start(QCoreApplication::applicationFilePath(),
              {QStringLiteral("--usb"), QString::number(seconds)});
    if (!usb.waitForFinished((seconds + 60) * 1000) || usb.exitCode() != 0)
        std::printf("the USB bus could not be measured\n");
    return 0;
}
