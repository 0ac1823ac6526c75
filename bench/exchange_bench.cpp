// Times the library's exchanges on simulated boxes against the bare WinUSB
// control transfers they consist of, and the library's throughput with
// several client threads, and prints the ratios beside their goals.
//
// Usage: exchange_bench [seconds per figure, default 1] [framed|block|threads]
// (the last argument runs that part alone, e.g. under a profiler)
//
// Each figure is the median of several short rounds of the thread's processor
// time; the library's and the bare rounds take turns, so that a busy machine
// slows both alike. Throughput is counted in wall-clock time.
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

// Version reads per second with `threads` clients, client t on processor
// cpus[t mod size]. Processors of a virtual machine are often not equally
// quick (their hosts' other loads differ), so one thread is measured on the
// same processors as several: a lone client moves on to the next of them
// every `HopCalls` calls, seldom enough that the move costs next to nothing.
// Every client goes round all the boxes, client t starting at box t mod 8,
// so that one thread and several use the same boxes alike (the simulated
// boxes are not all equally quick either: how their data fall in the
// processor's caches differs by box).
double throughput(int threads, double seconds, const std::vector<int>& cpus) {
    constexpr std::uint64_t HopCalls = 8192;
    std::atomic<bool> go{false}, stop{false};
    std::atomic<std::uint64_t> total{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t) {
        clients.emplace_back([&, t, first = t % Boxes] {
            std::uint8_t id[3], sn[11], fw[4], bl[4];
            const std::size_t processors = cpus.size();
            if (processors != 0) runOn(cpus[static_cast<std::size_t>(t) % processors]);
            while (!go.load()) std::this_thread::yield();
            std::uint64_t calls = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                if (threads == 1 && processors > 1 && calls % HopCalls == HopCalls - 1)
                    runOn(cpus[(calls / HopCalls + 1) % processors]);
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

void verdict(const char* what, double value, double goal, bool at_most) {
    const bool met = at_most ? value <= goal : value >= goal;
    std::printf("  %-44s %6.2f   goal %s %.2f   %s\n", what, value, at_most ? "<=" : ">=", goal,
                met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    const std::string only = argc > 2 ? argv[2] : "";
    if (!(seconds > 0) || !(only.empty() || only == "framed" || only == "block" || only == "threads"))
        fail("usage: exchange_bench [seconds per figure] [framed|block|threads]");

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

    BareBox bare(boxes[0]->path());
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
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    auto lockPair = [&] {
        WaitForSingleObject(mutex, INFINITE);
        ReleaseMutex(mutex);
    };

    // Warm up every path once before anything is timed.
    nanosPerCall(0.05, version);
    nanosPerCall(0.05, [&] { bare.getVersion(); });
    nanosPerCall(0.05, block);

    if (only == "framed") return nanosPerCall(seconds, version) > 0 ? 0 : 1;
    if (only == "block") return nanosPerCall(seconds, block) > 0 ? 0 : 1;
    const std::vector<int> processors = allowedProcessors();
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
    verdict("throughput, 2 threads / 1 thread", ratios[0], 1.0, false);
    verdict("throughput, 4 threads / 1 thread", ratios[1], 1.0, false);
    verdict("throughput, 8 threads / 1 thread", ratios[2], 1.0, false);
    CloseHandle(mutex);
    return 0;
}
