// Writes firmware and boot-loader images of given versions as Intel HEX
// files, in the form the simulated box and the updater agree on.
//
//   pexavo-sim-images firmware FILE VERSION [kernel]
//   pexavo-sim-images bootloader FILE VERSION [kernel]
#include <cstdio>
#include <exception>
#include <fstream>
#include <string>

#include "pexavo/sim/flash.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: %s firmware|bootloader FILE VERSION [kernel]\n", argv[0]);
        return 2;
    }
    try {
        const std::string kind = argv[1];
        const sim::Version version = sim::parseVersion(argv[3]);
        const bool kernel = argc == 5 && std::string(argv[4]) == "kernel";
        sim::Image image;
        if (kind == "firmware")
            image = sim::makeFirmwareImage(version, kernel);
        else if (kind == "bootloader")
            image = sim::makeBootLoaderImage(version, kernel);
        else
            throw std::invalid_argument("unknown image kind " + kind);
        std::ofstream file(argv[2], std::ios::binary);
        file << sim::intelHex(image);
        if (!file) throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
        return 1;
    }
    return 0;
}
