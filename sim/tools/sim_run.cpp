// Starts a program on a machine with simulated boxes:
//
//   pexavo-sim-run [--boxes DESCRIPTIONS] [--] PROGRAM [ARGS...]
//
// The boxes are DESCRIPTIONS, else the value of PEXAVO_SIM_BOXES, in the form
// sim/include/pexavo/sim/boot.h gives. They are checked here, so that a typo
// is told before the program starts; then PROGRAM (looked up on PATH when its
// name has no '/', as env does) replaces this process with the simulator
// preloaded and the boxes in PEXAVO_SIM_BOXES. The simulator offers its bus
// when it loads and plugs the boxes at the program's first enumeration.
//
// The simulator preloaded is the very libpexavosim.so this launcher was
// linked with and loaded (beside it in a build, in the library folder when
// installed), so the two never disagree.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "pexavo/sim/boot.h"

namespace {

constexpr const char* Usage =
    "usage: pexavo-sim-run [--boxes DESCRIPTIONS] [--] PROGRAM [ARGS...]\n"
    "Starts PROGRAM with the simulated bus, on which the boxes DESCRIPTIONS (else those of\n"
    "PEXAVO_SIM_BOXES) are plugged, e.g.\n"
    "  pexavo-sim-run --boxes 'instance=A,fw=01020304,bl=01000000' TrelixUpDateFW\n";

// Bad usage: status 2, as for a program's bad arguments.
int refuse(const std::string& why) {
    std::fprintf(stderr, "pexavo-sim-run: %s\n%s", why.c_str(), Usage);
    return 2;
}

// Where the libpexavosim.so loaded into this process lies, or nothing.
std::optional<std::string> simulatorFile() {
    void* handle = dlopen("libpexavosim.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return std::nullopt;
    link_map* map = nullptr;
    const bool found = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr;
    std::optional<std::string> file;
    if (found) {
        char resolved[PATH_MAX];
        if (realpath(map->l_name, resolved) != nullptr) file = resolved;
    }
    dlclose(handle);
    return file;
}

int run(int argc, char** argv) {
    std::optional<std::string> boxes;
    int at = 1;
    while (at < argc) {
        const std::string_view arg = argv[at];
        if (arg == "--") {
            ++at;
            break;
        }
        if (arg == "-h" || arg == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (arg == "--boxes") {
            if (at + 1 >= argc) return refuse("--boxes needs the box descriptions");
            boxes = argv[at + 1];
            at += 2;
            continue;
        }
        if (arg.rfind("--boxes=", 0) == 0) {
            boxes = std::string(arg.substr(8));
            ++at;
            continue;
        }
        if (arg.size() > 1 && arg[0] == '-') return refuse("unknown option " + std::string(arg));
        break;
    }
    if (at >= argc) return refuse("no program to start");
    if (!boxes) {
        const char* value = std::getenv("PEXAVO_SIM_BOXES");
        if (value == nullptr) return refuse("no boxes: give --boxes DESCRIPTIONS or set PEXAVO_SIM_BOXES");
        boxes = value;
    }
    try {
        sim::parseBoxDescriptions(*boxes);
    } catch (const std::invalid_argument& e) {
        return refuse(e.what());
    }

    const std::optional<std::string> simulator = simulatorFile();
    if (!simulator) {
        std::fprintf(stderr, "pexavo-sim-run: the simulator libpexavosim.so this program was started with cannot be found\n");
        return 2;
    }
    // LD_PRELOAD separates its entries by blanks and colons.
    if (simulator->find_first_of(" :\t") != std::string::npos) {
        std::fprintf(stderr, "pexavo-sim-run: the simulator %s cannot be preloaded from a path with a blank or colon\n",
                     simulator->c_str());
        return 2;
    }
    // Libraries the caller preloads (a sanitizer's runtime, say) keep their place before it.
    const char* preloaded = std::getenv("LD_PRELOAD");
    const std::string preload =
        preloaded != nullptr && *preloaded != '\0' ? std::string(preloaded) + ":" + *simulator : *simulator;
    if (setenv("PEXAVO_SIM_BOXES", boxes->c_str(), 1) != 0 || setenv("LD_PRELOAD", preload.c_str(), 1) != 0) {
        std::fprintf(stderr, "pexavo-sim-run: cannot set the environment: %s\n", std::strerror(errno));
        return 2;
    }
    execvp(argv[at], argv + at);
    const int error = errno;
    std::fprintf(stderr, "pexavo-sim-run: cannot start %s: %s\n", argv[at], std::strerror(error));
    return error == ENOENT ? 127 : 126;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pexavo-sim-run: %s\n", e.what());
        return 2;
    }
}
