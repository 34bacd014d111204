// CPU time of an idle device registry: the refresh thread runs a pass once a
// second and waits in between. Compared, in the same run, with a wait that
// polls the stop flag and the clock without sleeping.
#include "devices/device_registry.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace {

using clock_type = std::chrono::steady_clock;

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A registry with nothing plugged in: each pass finds nothing.
class idle_manager : public device_registry<int> {
public:
    idle_manager() : device_registry(records, records_mutex) {}
    ~idle_manager() override { stop_auto_refresh_and_wait(); }
    void refresh_device_list() override { passes.fetch_add(1); }

    std::atomic<int> passes{0};

private:
    std::map<unsigned int, record> records;
    std::mutex records_mutex;
};

struct measurement {
    double wall = 0;
    double cpu = 0;
    int passes = 0;
    double stop_ms = 0;
};

measurement measure_registry(double seconds) {
    measurement m;
    idle_manager manager;
    double cpu0 = process_cpu_seconds();
    clock_type::time_point t0 = clock_type::now();
    manager.start_auto_refresh();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    clock_type::time_point asked = clock_type::now();
    manager.stop_auto_refresh_and_wait();
    clock_type::time_point t1 = clock_type::now();
    m.cpu = process_cpu_seconds() - cpu0;
    m.wall = std::chrono::duration<double>(t1 - t0).count();
    m.stop_ms = std::chrono::duration<double, std::milli>(t1 - asked).count();
    m.passes = manager.passes.load();
    return m;
}

// The waiting scheme of a polling refresh thread, for comparison.
measurement measure_polling_wait(double seconds) {
    measurement m;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    double cpu0 = process_cpu_seconds();
    clock_type::time_point t0 = clock_type::now();
    std::thread poller([&] {
        clock_type::time_point deadline = clock_type::now() + std::chrono::seconds(1);
        while (!stop.load()) {
            if (clock_type::now() >= deadline) {
                passes.fetch_add(1);
                deadline = clock_type::now() + std::chrono::seconds(1);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    clock_type::time_point asked = clock_type::now();
    stop = true;
    poller.join();
    clock_type::time_point t1 = clock_type::now();
    m.cpu = process_cpu_seconds() - cpu0;
    m.wall = std::chrono::duration<double>(t1 - t0).count();
    m.stop_ms = std::chrono::duration<double, std::milli>(t1 - asked).count();
    m.passes = passes.load();
    return m;
}

void print(const char* name, const measurement& m) {
    std::printf("%-22s wall %6.3f s  cpu %8.4f s  cpu/wall %7.4f%%  passes %d  stop %.3f ms\n",
                name, m.wall, m.cpu, 100.0 * m.cpu / m.wall, m.passes, m.stop_ms);
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    if (seconds <= 0)
        seconds = 5.0;
    std::printf("idle registry over %.1f s\n", seconds);
    measurement registry = measure_registry(seconds);
    print("registry (sleeping)", registry);
    measurement polling = measure_polling_wait(seconds);
    print("polling wait", polling);
    double ratio = registry.cpu > 0 ? polling.cpu / registry.cpu : 0;
    if (registry.cpu > 0)
        std::printf("polling wait uses %.0f times the CPU time of the registry\n", ratio);
    else
        std::printf("registry used no measurable CPU time; polling wait used %.3f s\n",
                    polling.cpu);
    return 0;
}
