// The host time that the operation tasks spend on progress: reporting to the
// progress dialog, asking it about cancellation and processing events, during
// a 16 MiB WonderSwan slot backup and a 2 MiB Neo Geo Pocket slot flash run
// through the real tasks and progress dialog (offscreen), against the
// transfer's modelled time on the emulated programmers. Goal: under 5 %.
//
// Each transfer runs three times: bare (the cartridge operation without a
// controller), then through the task with every report shown (the operation
// waiting for each), and with the tasks' default of at most one report shown
// per few milliseconds (and always the first and last). The progress cost is
// measured two ways: the program's CPU time of the task (the operation's
// thread and the window's) less that of the bare transfer, and the wall time
// spent inside the task's progress calls on the operation's thread (which a
// busy machine inflates with time the thread waited for a processor).
#include "cartridges/cartridge.h"
#include "devices/ngp_tandro_device.h"
#include "devices/ws_tandro_device.h"
#include "sim/sim_ngp_programmer.h"
#include "sim/sim_ws_programmer.h"
#include "transfer_bench.h"

#include "ui/tasks/ngp_cartridge_flash_task.h"
#include "ui/tasks/ws_cartridge_backup_task.h"
#include "ui/widgets/task_progress.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace {

using host_clock = std::chrono::steady_clock;

std::uint64_t process_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000ULL +
           static_cast<std::uint64_t>(t.tv_nsec);
}

std::uint64_t since(host_clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(host_clock::now() - start).count());
}

// A task that measures the host time of its own progress calls.
template <typename Task> class Timed : public Task {
public:
    using Task::Task;
    // Counted on the operation's thread, read after go().
    mutable std::uint64_t ns = 0;
    mutable std::uint64_t reports = 0;
    mutable std::uint64_t queries = 0;

    void on_task_start(int expected) override {
        const auto t = host_clock::now();
        Task::on_task_start(expected);
        ns += since(t);
    }
    void on_task_update(task_status status, int work) override {
        const auto t = host_clock::now();
        Task::on_task_update(status, work);
        ns += since(t);
        ++reports;
    }
    void on_task_end(task_status status, int work) override {
        const auto t = host_clock::now();
        Task::on_task_end(status, work);
        ns += since(t);
    }
    bool is_task_cancelled() const override {
        const auto t = host_clock::now();
        const bool cancelled = Task::is_task_cancelled();
        ns += since(t);
        ++queries;
        return cancelled;
    }
};

// The user: picks `path` in the first file dialog.
void chooseFileSoon(const QString& path) {
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [timer, path] {
        if (auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
            dialog->selectFile(path);
            static_cast<QDialog*>(dialog)->accept();
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start(5);
}

// The bare transfer's modelled and CPU time.
struct bare_run {
    std::uint64_t modelled_ns;
    std::uint64_t cpu_ns;
};

bare_run bare(sim_usb_device& sim, const std::function<void()>& transfer) {
    const std::uint64_t modelled_start = sim.now_ns();
    const std::uint64_t cpu_start = process_cpu_ns();
    transfer();
    return {sim.now_ns() - modelled_start, process_cpu_ns() - cpu_start};
}

template <typename Task>
void measure(const char* what, sim_usb_device& sim, cartridge* cart, int slot, const QString& path,
             int interval, const bare_run& base) {
    TaskProgress::setEventInterval(interval);
    QWidget window;
    Timed<Task> task(&window, cart, slot);
    chooseFileSoon(path);
    const std::uint64_t modelled_start = sim.now_ns();
    const std::uint64_t cpu_start = process_cpu_ns();
    task.go();
    const std::uint64_t cpu = process_cpu_ns() - cpu_start;
    const std::uint64_t modelled = sim.now_ns() - modelled_start;
    const double overhead = static_cast<double>(cpu) - static_cast<double>(base.cpu_ns);
    std::printf("  %-6s events %-12s reports %6llu  CPU over bare %6.3f s = %5.2f %%   "
                "in progress calls %6.3f s = %5.2f %%   (modelled %6.3f s, bare CPU %6.3f s)\n",
                what, interval == 0 ? "every report" : "throttled",
                static_cast<unsigned long long>(task.reports), overhead / 1e9,
                100.0 * overhead / static_cast<double>(modelled), task.ns / 1e9,
                100.0 * static_cast<double>(task.ns) / static_cast<double>(modelled),
                modelled / 1e9, base.cpu_ns / 1e9);
    std::fflush(stdout);
}

void wsBackup(const QTemporaryDir& dir, int interval) {
    constexpr std::uint32_t bytes = 16 * 1024 * 1024;
    auto made = sim_ws_make_blank_programmer(sim_ws_layout_8x16m());
    sim_ws_programmer& sim = *made;
    sim_ws_footer footer;
    footer.rom_size = 9; // 16 MiB: the backup takes the whole slot
    sim.cartridge()->load_game(0, sim_ws_game_image(bytes, footer, 3));
    ws_tandro_device device(made.release());
    device.init();
    std::unique_ptr<cartridge> cart(device.build_cartridge());
    const QString path = dir.filePath(QStringLiteral("ws-%1.wsc").arg(interval));
    const bare_run base = bare(sim, [&] {
        std::ofstream out(dir.filePath("ws-bare.wsc").toStdString(), std::ios::binary);
        cart->backup_cartridge_game_data(out, 0, nullptr);
    });
    measure<WsCartridgeBackupTask>("backup", sim, cart.get(), 0, path, interval, base);
    if (QFileInfo(path).size() != bytes)
        std::printf("  backup size wrong\n");
}

void ngpFlash(const QTemporaryDir& dir, int interval) {
    constexpr std::uint32_t bytes = 2 * 1024 * 1024;
    auto made = sim_make_ngp_pellix(); // two 2 MiB chips
    sim_ngp_programmer& sim = *made;
    const std::string old = random_image(bytes, 100);
    sim.chip(0)->load(0, reinterpret_cast<const unsigned char*>(old.data()), bytes);
    ngp_tandro_device device(made.release());
    device.init();
    std::unique_ptr<cartridge> cart(device.build_cartridge());
    const QString path = dir.filePath(QStringLiteral("ngp-%1.ngp").arg(interval));
    {
        const std::string image = random_image(bytes, 7);
        std::ofstream(path.toStdString(), std::ios::binary).write(image.data(), bytes);
    }
    const bare_run base = bare(sim, [&] {
        std::ifstream in(path.toStdString(), std::ios::binary);
        cart->restore_cartridge_game_data(in, 0, nullptr);
    });
    sim.chip(0)->load(0, reinterpret_cast<const unsigned char*>(old.data()), bytes);
    measure<NgpCartridgeFlashTask>("flash", sim, cart.get(), 0, path, interval, base);
    std::string back(bytes, '\0');
    sim.chip(0)->peek_run(0, reinterpret_cast<unsigned char*>(&back[0]), bytes);
    if (back != random_image(bytes, 7))
        std::printf("  flashed data wrong\n");
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QTemporaryDir dir;
    std::printf("Host time of progress reports, cancellation queries and event processing in "
                "the operation tasks,\nagainst the modelled time of the transfer on the emulated "
                "programmers (goal: under 5 %%)\n\n");
    std::printf("WonderSwan: backup of a 16 MiB slot\n");
    wsBackup(dir, 0);
    wsBackup(dir, TaskProgress::DEFAULT_EVENT_INTERVAL_MS);
    std::printf("Neo Geo Pocket: flash of a 2 MiB slot\n");
    ngpFlash(dir, 0);
    ngpFlash(dir, TaskProgress::DEFAULT_EVENT_INTERVAL_MS);
    return 0;
}
