// Times one pass of the library's monitor with a growing number of boxes: the
// processor time the monitor thread spends from the start of one pass's
// enumeration to the start of the next. Under umockdev-wrapper with
// PEXAVO_USB_BUS=usbfs the boxes sit behind mocked usbfs nodes and the real bus
// finds them; otherwise they are simulated boxes on the simulated bus.
//
// Usage: pass_bench [boxes...]   (default: 1 32)
// Not a test: it prints the median and the lowest time of a pass for each count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mock_usbfs.h"
#include "pexavo/platform/runtime.h"
#include "pexavowin.h"

namespace {

constexpr int Passes = 200;

std::int64_t threadCpuNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int listed() {
    std::int32_t count = 0;
    WUGetDeviceCount(&count);
    return count;
}

bool waitListed(int boxes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (listed() != boxes) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The monitor's processor time at the start of each pass's enumeration.
struct PassClock {
    std::mutex mutex;
    std::vector<std::int64_t> starts;
    bool recording = false;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::max(1, std::atoi(argv[i])));
    if (counts.empty()) counts = {1, 32};
    std::sort(counts.begin(), counts.end());

    auto mock = testing_support::MockUsbfs::create();
    const bool usbfs = mock->mocked();
    // Passes every 5 ms: the time of a pass does not depend on the wait between two.
    platform::setTimeScale(0.05);

    PassClock clock;
    platform::DeviceTree::instance().setEnumerationHook([&clock] {
        const std::int64_t now = threadCpuNanoseconds();
        std::lock_guard lock(clock.mutex);
        if (clock.recording) clock.starts.push_back(now);
    });

    WUInitDevice();
    std::vector<std::shared_ptr<sim::Box>> boxes;
    std::printf("bus: %s\n", usbfs ? "usbfs (mocked nodes)" : "simulated");
    for (int count : counts) {
        while (static_cast<int>(boxes.size()) < count) {
            char serial[16];
            std::snprintf(serial, sizeof serial, "BX%08zu", boxes.size() + 1);
            sim::Box::Options options;
            options.instance = serial;
            if (usbfs) {
                options.socket = mock;
                mock->setPort({"1-" + std::to_string(boxes.size() + 1), std::string(serial)});
            }
            boxes.push_back(sim::Box::create(options));
            boxes.back()->plug();
        }
        if (!waitListed(count)) {
            std::fprintf(stderr, "only %d of %d boxes were listed\n", listed(), count);
            return 1;
        }
        {
            std::lock_guard lock(clock.mutex);
            clock.starts.clear();
            clock.recording = true;
        }
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard lock(clock.mutex);
            if (static_cast<int>(clock.starts.size()) > Passes) {
                clock.recording = false;
                break;
            }
        }
        std::vector<std::int64_t> passes;
        for (std::size_t i = 1; i < clock.starts.size(); ++i) passes.push_back(clock.starts[i] - clock.starts[i - 1]);
        std::sort(passes.begin(), passes.end());
        std::printf("%3d boxes: a pass takes %7.1f us of processor time (median), %7.1f us (lowest), %zu passes\n",
                    count, static_cast<double>(passes[passes.size() / 2]) / 1000.0,
                    static_cast<double>(passes.front()) / 1000.0, passes.size());
    }
    platform::DeviceTree::instance().setEnumerationHook(nullptr);
    return 0;
}
