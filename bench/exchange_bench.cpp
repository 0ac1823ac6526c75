// Times the library's exchanges on simulated boxes against the bare WinUSB
// control transfers they consist of, the waits of many threads for the
// platform mutex beside std::recursive_timed_mutex, and the library's
// throughput with several client threads; prints the ratios beside their goals
// (the throughput has none).
//
// Usage: exchange_bench [seconds per figure, default 1] [framed|block|waits|threads]
// (the last argument runs that part alone, e.g. under a profiler)
//
// Each exchange figure is the median of several short rounds of the thread's
// processor time; the library's and the bare rounds take turns, so that a busy
// machine slows both alike. Waits and throughput are counted in wall-clock time.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/platform/win32.h"
#include "pexavo/platform/winusb.h"
#include "pexavo/sim/box.h"
#include "pexavowin.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int Boxes = 8;
constexpr int Rounds = 9;
constexpr int ThroughputRounds = 15;
constexpr int WaitThreads = 32;
constexpr int WaitRounds = 3;
constexpr std::uint16_t BlockAddress = 0x8000;  // the boot section, which the firmware rewrites
constexpr std::uint16_t BlockSize = 1024;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "exchange_bench: %s\n", what);
    std::exit(1);
}

// One box reached without the library, as the library reaches it.
class BareBox {
public:
    explicit BareBox(const std::string& path) {
        HMODULE winusb = LoadLibraryW(L"WINUSB.DLL");
        if (winusb == nullptr) fail("WINUSB.DLL could not be loaded");
        initialize_ = reinterpret_cast<WinUsb_Initialize_t>(GetProcAddress(winusb, "WinUsb_Initialize"));
        transfer_ = reinterpret_cast<WinUsb_ControlTransfer_t>(GetProcAddress(winusb, "WinUsb_ControlTransfer"));
        if (initialize_ == nullptr || transfer_ == nullptr) fail("WinUSB entry points missing");
        file_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (file_ == INVALID_HANDLE_VALUE || !initialize_(file_, &handle_)) fail("the box could not be opened");
    }

    void transfer(std::uint8_t type, std::uint8_t request, std::uint16_t length, std::uint8_t* data) {
        _WINUSB_SETUP_PACKET setup{};
        setup.RequestType = type;
        setup.Request = request;
        setup.LLength = static_cast<UCHAR>(length & 0xFF);
        setup.HLength = static_cast<UCHAR>(length >> 8);
        ULONG moved = 0;
        if (!transfer_(handle_, setup, data, length, &moved, nullptr)) fail("a bare transfer failed");
    }

    // The two transfers of a version read.
    void getVersion() {
        std::uint8_t request[2] = {0x00, 0x00};
        std::uint8_t reply[25];
        transfer(0x41, 0, sizeof request, request);
        transfer(0xC1, 0, sizeof reply, reply);
    }

    // The five transfers of a block write and its read-back on the firmware.
    void blockWriteAndRead(const std::uint8_t* data, std::uint8_t* back) {
        const auto end = static_cast<std::uint16_t>(BlockAddress + BlockSize - 1);
        std::uint8_t select[6] = {0x16, 0x13, 0x00, 0x00, 0x00, 0x00};
        std::uint8_t program[64 + BlockSize] = {0x11, 0x10, BlockAddress >> 8, BlockAddress & 0xFF,
                                                static_cast<std::uint8_t>(end >> 8),
                                                static_cast<std::uint8_t>(end & 0xFF)};
        std::memcpy(program + 64, data, BlockSize);
        transfer(0x41, 1, sizeof select, select);
        transfer(0x41, 1, sizeof program, program);
        std::uint8_t range[6] = {0x13, 0x10, program[2], program[3], program[4], program[5]};
        transfer(0x41, 1, sizeof select, select);
        transfer(0x41, 1, sizeof range, range);
        transfer(0xC1, 1, BlockSize, back);
    }

private:
    WinUsb_Initialize_t initialize_ = nullptr;
    WinUsb_ControlTransfer_t transfer_ = nullptr;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    WINUSB_INTERFACE_HANDLE handle_ = nullptr;
};

double threadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// Nanoseconds of this thread's processor time per call of `body`, over about
// `seconds`; time the thread spends descheduled on a busy machine is not counted.
template <class Body>
double nanosPerCall(double seconds, Body&& body) {
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    const double start = threadCpuNanos();
    std::uint64_t calls = 0;
    do {
        for (int i = 0; i < 64; ++i) body();
        calls += 64;
    } while (Clock::now() < until);
    return (threadCpuNanos() - start) / static_cast<double>(calls);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Pair {
    double library;
    double bare;
};

template <class Library, class Bare>
Pair compare(double seconds, Library&& library, Bare&& bare) {
    std::vector<double> lib, raw;
    for (int round = 0; round < Rounds; ++round) {
        lib.push_back(nanosPerCall(seconds / Rounds / 2, library));
        raw.push_back(nanosPerCall(seconds / Rounds / 2, bare));
    }
    return {median(lib), median(raw)};
}

// The processors this process may run on.
std::vector<int> allowedProcessors() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    return cpus;
}

void runOn(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);  // unpinned if refused
}

// Version reads per second with `threads` clients. A lone client runs
// unpinned, as a client does; with several, client t runs on processor
// cpus[t mod size]. Every client goes round all the boxes, client t starting
// at box t mod 8, so that one thread and several use the same boxes alike (the
// simulated boxes are not all equally quick: how their data fall in the
// processor's caches differs by box).
double throughput(int threads, double seconds, const std::vector<int>& cpus) {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<std::uint64_t> total{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t, first = t % Boxes] {
            std::uint8_t id[3], sn[11], fw[4], bl[4];
            if (threads > 1 && !cpus.empty()) runOn(cpus[static_cast<std::size_t>(t) % cpus.size()]);
            while (!go.load()) std::this_thread::yield();
            std::uint64_t calls = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                const auto index = static_cast<std::uint16_t>((first + calls) % Boxes + 1);
                if (WUGeneral_GetVersion(id, sn, fw, bl, index) != 0) ++failures;
                ++calls;
            }
            total += calls;
        });
    }
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& c : clients) c.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    if (failures.load() != 0) fail("a version read failed");
    return static_cast<double>(total.load()) / elapsed;
}

// The platform mutex through the calls the library makes, and the standard
// library's recursive timed mutex, for the same holds.
struct PlatformLock {
    HANDLE handle = CreateMutexA(nullptr, FALSE, nullptr);
    ~PlatformLock() { CloseHandle(handle); }
    void lock() { WaitForSingleObject(handle, INFINITE); }
    void unlock() { ReleaseMutex(handle); }
};

struct Waits {
    double longest_us;
    double median_us;
};

// The waits of `threads` clients confined to the processors `cpus`, each
// taking `lock` over and over for a version read on its box made of bare
// transfers, and taking it again inside, as the library's exchanges do.
template <class Lock>
Waits waitsFor(Lock& lock, int threads, double seconds, const std::vector<int>& cpus,
               std::vector<std::unique_ptr<BareBox>>& bare) {
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::vector<double>> waits(static_cast<std::size_t>(threads));
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int cpu : cpus) CPU_SET(cpu, &set);
            pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            BareBox& box = *bare[static_cast<std::size_t>(t) % bare.size()];
            std::vector<double>& mine = waits[static_cast<std::size_t>(t)];
            mine.reserve(1 << 16);
            while (!go.load()) std::this_thread::yield();
            while (!stop.load(std::memory_order_relaxed)) {
                const auto asked = Clock::now();
                lock.lock();
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - asked).count());
                lock.lock();
                box.getVersion();
                lock.unlock();
                lock.unlock();
            }
        });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& c : clients) c.join();
    std::vector<double> all;
    for (const auto& mine : waits) all.insert(all.end(), mine.begin(), mine.end());
    if (all.empty()) fail("no thread took the lock");
    std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end());
    const double median_us = all[all.size() / 2];
    return {*std::max_element(all.begin(), all.end()), median_us};
}

void verdict(const char* what, double value, double goal, bool at_most) {
    const bool met = at_most ? value <= goal : value >= goal;
    std::printf("  %-44s %6.2f   goal %s %.2f   %s\n", what, value, at_most ? "<=" : ">=", goal,
                met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    if (!(seconds > 0) ||
        !(only.empty() || only == "framed" || only == "block" || only == "waits" || only == "threads"))
        fail("usage: exchange_bench [seconds per figure] [framed|block|waits|threads]");

    std::vector<std::shared_ptr<sim::Box>> boxes;
    for (int b = 0; b < Boxes; ++b) {
        sim::BoxOptions options;
        options.instance = "6&bench&0&" + std::to_string(b + 1);
        boxes.push_back(sim::Box::create(options));
        boxes.back()->plug();
    }
    if (WUInitDevice() != 0) fail("WUInitDevice failed");
    int32_t count = 0;
    for (auto until = Clock::now() + std::chrono::seconds(10); count < Boxes && Clock::now() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        WUGetDeviceCount(&count);
    }
    if (count != Boxes) fail("the boxes were not found");

    std::vector<std::unique_ptr<BareBox>> bare_boxes;
    for (const auto& box : boxes) bare_boxes.push_back(std::make_unique<BareBox>(box->path()));
    BareBox& bare = *bare_boxes.front();
    std::uint8_t id[3], sn[11], fw[4], bl[4];
    std::vector<std::uint8_t> data(BlockSize), back(BlockSize);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);

    auto version = [&] {
        if (WUGeneral_GetVersion(id, sn, fw, bl, 1) != 0) fail("WUGeneral_GetVersion failed");
    };
    auto block = [&] {
        if (WUFW_WriteFlashBytes(BlockAddress, BlockSize, data.data(), 1) != 0 ||
            WUFW_ReadFlashBytes(BlockAddress, BlockSize, back.data(), 1) != 0)
            fail("the block write or read-back failed");
    };
    PlatformLock platform_lock;
    std::recursive_timed_mutex std_lock;
    auto lockPair = [&] {
        platform_lock.lock();
        platform_lock.unlock();
    };

    // Warm up every path once before anything is timed.
    nanosPerCall(0.05, version);
    nanosPerCall(0.05, [&] { bare.getVersion(); });
    nanosPerCall(0.05, block);

    const std::vector<int> processors = allowedProcessors();
    const std::vector<int> two_cpus(processors.begin(),
                                    processors.begin() + std::min<std::ptrdiff_t>(2, std::ssize(processors)));
    if (only == "framed") return nanosPerCall(seconds, version) > 0 ? 0 : 1;
    if (only == "block") return nanosPerCall(seconds, block) > 0 ? 0 : 1;
    if (only == "waits") return waitsFor(platform_lock, WaitThreads, seconds, two_cpus, bare_boxes).longest_us > 0 ? 0 : 1;
    if (only == "threads") return throughput(Boxes, seconds, processors) > 0 ? 0 : 1;

    std::printf("exchange_bench: %d simulated boxes, %.2f s per figure, %u hardware threads\n", Boxes, seconds,
                std::thread::hardware_concurrency());
    const double lock = nanosPerCall(seconds / 4, lockPair);
    std::printf("  platform mutex, one take and release          %8.1f ns\n", lock);

    const Pair framed = compare(seconds, version, [&] { bare.getVersion(); });
    std::printf("  WUGeneral_GetVersion                          %8.1f ns\n", framed.library);
    std::printf("  its 2 bare transfers                          %8.1f ns\n", framed.bare);

    const Pair blocks = compare(seconds, block, [&] { bare.blockWriteAndRead(data.data(), back.data()); });
    std::printf("  1024-byte block write + read-back             %8.1f ns\n", blocks.library);
    std::printf("  its 5 bare transfers                          %8.1f ns\n", blocks.bare);

    // The two mutexes take turns in short rounds, so that a machine whose
    // load wanders weighs on both alike; the longest wait is the longest of
    // all rounds, the median that of the rounds' medians.
    Waits platform_waits{0, 0}, std_waits{0, 0};
    std::vector<double> platform_medians, std_medians;
    for (int round = 0; round < WaitRounds; ++round) {
        const Waits p = waitsFor(platform_lock, WaitThreads, seconds / WaitRounds / 2, two_cpus, bare_boxes);
        const Waits q = waitsFor(std_lock, WaitThreads, seconds / WaitRounds / 2, two_cpus, bare_boxes);
        platform_waits.longest_us = std::max(platform_waits.longest_us, p.longest_us);
        std_waits.longest_us = std::max(std_waits.longest_us, q.longest_us);
        platform_medians.push_back(p.median_us);
        std_medians.push_back(q.median_us);
    }
    platform_waits.median_us = median(platform_medians);
    std_waits.median_us = median(std_medians);
    std::printf("  %d threads on %zu processors, waits for a take:\n", WaitThreads, two_cpus.size());
    std::printf("    platform mutex                longest %10.1f us   median %8.2f us\n", platform_waits.longest_us,
                platform_waits.median_us);
    std::printf("    std::recursive_timed_mutex    longest %10.1f us   median %8.2f us\n", std_waits.longest_us,
                std_waits.median_us);

    // One thread's rate is taken anew beside each figure of several threads,
    // in many short pairs of rounds, so that a machine whose speed wanders
    // gives both of a pair the same speed; the ratio is the median of the pairs.
    std::vector<double> single, ratios;
    for (int threads : {2, 4, 8}) {
        std::vector<double> pairs, alone, several;
        std::vector<int> cpus(processors.begin(),
                              processors.begin() + std::min<std::ptrdiff_t>(threads, std::ssize(processors)));
        for (int round = 0; round < ThroughputRounds; ++round) {
            alone.push_back(throughput(1, seconds / ThroughputRounds / 2, cpus));
            several.push_back(throughput(threads, seconds / ThroughputRounds / 2, cpus));
            pairs.push_back(several.back() / alone.back());
        }
        single.insert(single.end(), alone.begin(), alone.end());
        ratios.push_back(median(pairs));
        std::printf("  %d threads on %d boxes                         %8.0f version reads/s\n", threads, Boxes,
                    median(several));
    }
    std::printf("  1 thread, beside them                         %8.0f version reads/s\n", median(single));

    std::printf("ratios:\n");
    verdict("framed exchange / its bare transfers", framed.library / framed.bare, 1.5, true);
    verdict("block exchange / its bare transfers", blocks.library / blocks.bare, 1.15, true);
    verdict("longest wait, platform mutex / std's", platform_waits.longest_us / std_waits.longest_us, 1.5, true);
    std::printf("  median wait, platform mutex / std's          %6.2f\n", platform_waits.median_us / std_waits.median_us);
    std::printf("thread scaling (no goal):\n");
    std::printf("  throughput, 2 threads / 1 thread             %6.2f\n", ratios[0]);
    std::printf("  throughput, 4 threads / 1 thread             %6.2f\n", ratios[1]);
    std::printf("  throughput, 8 threads / 1 thread             %6.2f\n", ratios[2]);
    return 0;
}
