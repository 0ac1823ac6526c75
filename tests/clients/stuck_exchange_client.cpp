// A client that ends while its second thread is in an exchange whose box
// never answers. It is linked with the library, or loads it with dlopen when
// built with PEXAVO_CLIENT_DLOPEN. Its argument says how it ends:
//   exit    exit(3) from main
//   return  return 4 from main
//   signal  wait for a signal
// It prints "stuck" first, once the exchange hangs.
// Other statuses: 90 to 94, the client could not get that far.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "plugged.h"
#include "wait.h"

#ifndef PEXAVO_CLIENT_DLOPEN
#include "pexavowin.h"
#endif

namespace {

using InitFn = std::int32_t (*)(void (*)(std::uint32_t), void (*)(std::uint32_t));
using CountFn = std::int32_t (*)(std::int32_t*);
using NumberDisplayFn = std::int32_t (*)(std::uint8_t, std::uint16_t);

struct Library {
    InitFn init = nullptr;
    CountFn count = nullptr;
    NumberDisplayFn display = nullptr;
};

bool bind(Library& library) {
#ifdef PEXAVO_CLIENT_DLOPEN
    const auto path = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libpexavowin.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return false;
    library.init = reinterpret_cast<InitFn>(dlsym(handle, "WUInitDeviceFN"));
    library.count = reinterpret_cast<CountFn>(dlsym(handle, "WUGetDeviceCount"));
    library.display = reinterpret_cast<NumberDisplayFn>(dlsym(handle, "WUGeneral_NumberDisplay"));
#else
    library.init = WUInitDeviceFN;
    library.count = WUGetDeviceCount;
    library.display = WUGeneral_NumberDisplay;
#endif
    return library.init != nullptr && library.count != nullptr && library.display != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string end = argc > 1 ? argv[1] : "";
    if (end != "exit" && end != "return" && end != "signal") return 90;
    auto device = std::make_shared<testing_support::StuckDevice>();
    platform::DeviceTree::instance().plug(testing_support::BoxGuid, testing_support::stubBoxPath("A"), device);
    Library library;
    if (!bind(library)) return 91;
    library.init(nullptr, nullptr);
    if (!testing_support::waitUntil([&] {
            std::int32_t count = 0;
            library.count(&count);
            return count == 1;
        }))
        return 92;
    std::thread([&library] { library.display(7, 1); }).detach();
    if (!testing_support::waitUntil([&] { return device->entered.load(); })) return 93;
    // The monitor's next pass queues up for the lock behind the exchange.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::puts("stuck");
    std::fflush(stdout);
    if (end == "exit") std::exit(3);
    if (end == "return") return 4;
    for (;;) pause();
}
