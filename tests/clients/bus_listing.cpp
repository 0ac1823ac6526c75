// A program of the platform only, as a product program is (it does not link
// the simulator): prints its arguments, the interfaces it finds on its bus
// ("guid path" lines), and whether the simulator is in the process.
#include <cstdio>
#include <fstream>
#include <string>

#include "pexavo/platform/devices.h"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("arg %s\n", argv[i]);
    for (const auto& info : platform::DeviceTree::instance().present())
        std::printf("%s %s\n", platform::guidText(info.guid).c_str(), info.path.c_str());
    bool simulator = false;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        if (line.find("/libpexavosim.so") != std::string::npos) simulator = true;
    std::printf("simulator %s\n", simulator ? "loaded" : "not loaded");
    return 0;
}
