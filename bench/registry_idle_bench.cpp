// The cost of an idle device registry: its refresh thread runs a pass once a
// period and sleeps in between. Measured in the same run: the one-second
// period of a bus that tells of no arrivals, the few seconds of the safety net
// where hot-plug news brings the passes, and a wait that polls the stop flag
// and the clock without sleeping. Also how soon a pass that is asked for (as
// a hot-plug callback or the emulated bus asks) starts.
#include "devices/device_registry.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

struct usage {
    double cpu = 0;
    long switches = 0;
};

usage process_usage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6,
            u.ru_nvcsw + u.ru_nivcsw};
}

// A registry with nothing plugged in: each pass finds nothing.
class idle_manager : public device_registry<int> {
public:
    idle_manager() : device_registry(records, records_mutex) {}
    ~idle_manager() override { stop_auto_refresh_and_wait(); }
    void refresh_device_list() override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            started = clock_type::now();
            ++count;
        }
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    clock_type::time_point started;

private:
    std::map<unsigned int, record> records;
    std::mutex records_mutex;
};

struct measurement {
    double wall = 0;
    double cpu = 0;
    long switches = 0;
    int passes = 0;
    double stop_ms = 0;
};

measurement measure_registry(double seconds, std::chrono::milliseconds period) {
    measurement m;
    idle_manager manager;
    manager.set_refresh_period(period);
    const usage before = process_usage();
    clock_type::time_point t0 = clock_type::now();
    manager.start_auto_refresh();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    clock_type::time_point asked = clock_type::now();
    manager.stop_auto_refresh_and_wait();
    clock_type::time_point t1 = clock_type::now();
    const usage after = process_usage();
    m.cpu = after.cpu - before.cpu;
    m.switches = after.switches - before.switches;
    m.wall = std::chrono::duration<double>(t1 - t0).count();
    m.stop_ms = std::chrono::duration<double, std::milli>(t1 - asked).count();
    std::lock_guard<std::mutex> lock(manager.mutex);
    m.passes = manager.count;
    return m;
}

// The waiting scheme of a polling refresh thread, for comparison.
measurement measure_polling_wait(double seconds) {
    measurement m;
    std::atomic<bool> stop{false};
    std::atomic<int> passes{0};
    const usage before = process_usage();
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
    const usage after = process_usage();
    m.cpu = after.cpu - before.cpu;
    m.switches = after.switches - before.switches;
    m.wall = std::chrono::duration<double>(t1 - t0).count();
    m.stop_ms = std::chrono::duration<double, std::milli>(t1 - asked).count();
    m.passes = passes.load();
    return m;
}

void print(const char* name, const measurement& m) {
    std::printf("%-32s wall %6.3f s  cpu %8.4f s  cpu/wall %7.4f%%  wake-ups %6.2f/s  passes %d  "
                "stop %.3f ms\n",
                name, m.wall, m.cpu, 100.0 * m.cpu / m.wall,
                static_cast<double>(m.switches) / m.wall, m.passes, m.stop_ms);
}

// How long after request_refresh() the asked-for pass starts, over n requests.
void measure_requests(int n) {
    idle_manager manager;
    manager.set_refresh_period(std::chrono::hours(1));
    manager.start_auto_refresh();
    std::vector<double> delays;
    for (int i = 0; i < n; ++i) {
        std::unique_lock<std::mutex> lock(manager.mutex);
        const int seen = manager.count;
        const clock_type::time_point asked = clock_type::now();
        lock.unlock();
        manager.request_refresh();
        lock.lock();
        manager.changed.wait(lock, [&] { return manager.count > seen; });
        delays.push_back(
            std::chrono::duration<double, std::micro>(manager.started - asked).count());
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::sort(delays.begin(), delays.end());
    std::printf("a requested pass starts after %.0f us (median of %d), %.0f us at most\n",
                delays[delays.size() / 2], n, delays.back());
}

} // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (seconds <= 0)
        seconds = 10.0;
    std::printf("idle registry over %.1f s\n", seconds);
    const measurement every_second = measure_registry(seconds, std::chrono::seconds(1));
    print("passes every second", every_second);
    const measurement safety_net = measure_registry(seconds, std::chrono::seconds(5));
    print("safety net every 5 s (hot-plug)", safety_net);
    const measurement polling = measure_polling_wait(seconds);
    print("polling wait", polling);
    if (every_second.cpu > 0)
        std::printf("polling wait uses %.0f times the CPU time of the registry\n",
                    polling.cpu / every_second.cpu);
    measure_requests(50);
    return 0;
}
