// What the machine does when a process starts, before any of its libraries:
// a process started with PEXAVO_SIM_BOXES set is on a machine with the
// simulated bus, so the simulator is loaded. It offers its bus to the device
// tree when it loads, and that bus plugs the described boxes when it starts
// at the process's first enumeration. The device tree itself loads nothing.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

__attribute__((constructor)) void loadSimulatedBus() {
    if (std::getenv("PEXAVO_SIM_BOXES") == nullptr) return;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&loadSimulatedBus), &info) == 0 || info.dli_fname == nullptr) return;
    std::string folder = info.dli_fname;
    auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash);
    if (dlopen((folder + "/libpexavosim.so").c_str(), RTLD_NOW | RTLD_GLOBAL) == nullptr)
        std::fprintf(stderr, "PEXAVO_SIM_BOXES is set but the simulator could not be loaded: %s\n", dlerror());
}

}  // namespace
