// Several threads in the kernel-driver library at once: each exchange reaches
// its box whole, while the list is refreshed and a third box comes and goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "pexavo/sim/box.h"
#include "pexavodrv.h"

namespace {

sim::Box::Options kernelBox(const char* instance, sim::Mode mode) {
    sim::Box::Options options;
    options.instance = instance;
    options.mode = mode;
    options.kernelDriverFirmware = true;
    options.kernelDriverBootLoader = true;
    return options;
}

}  // namespace

TEST(KernelDriverThreads, ExchangesStayWholeWhileTheListChanges) {
    auto firmware = sim::Box::create(kernelBox("KD&fw", sim::Mode::Firmware));
    auto bootLoader = sim::Box::create(kernelBox("KD&bl", sim::Mode::BootLoader));
    firmware->plug();
    ASSERT_TRUE(firmware->waitOnBus());
    bootLoader->plug();
    ASSERT_TRUE(bootLoader->waitOnBus());
    ASSERT_EQ(InitDevice(), 0);
    const sim::Image expected = bootLoader->flash();

    constexpr int Rounds = 60;
    std::atomic<int> failures{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Two threads on each box, so that an exchange torn apart would show.
    for (int pair = 0; pair < 2; ++pair) {
        threads.emplace_back([&] {
            for (int i = 0; i < Rounds; ++i) {
                uint8_t id[3], sn[11], fw[4], bl[4];
                if (General_GetVersion(id, sn, fw, bl, 1) != 0) ++failures;
            }
        });
        threads.emplace_back([&, pair] {
            std::vector<uint8_t> block(1024);
            for (int i = 0; i < Rounds; ++i) {
                const auto address = static_cast<uint16_t>(((i + pair * 7) % 32) * 0x400);
                if (BL_ReadFlashBytes(address, 1024, block.data(), 2) != 0 ||
                    !std::equal(block.begin(), block.end(), expected.begin() + address))
                    ++failures;
                uint8_t id[3];
                if (BL_ReadDeviceID(id, 2) != 0 || id[0] != 0x1E) ++failures;
            }
        });
    }
    // A third box behind the two: it comes and goes without moving them.
    threads.emplace_back([&] {
        auto third = sim::Box::create(kernelBox("KD&3", sim::Mode::Firmware));
        while (!done.load()) {
            third->plug();
            int32_t count = 0;
            GetTestBoardCount(&count);
            if (count < 2) ++failures;
            third->unplug();
            GetDeviceCount(&count);
            if (count < 2) ++failures;
        }
    });
    for (std::size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
    done = true;
    threads.back().join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(firmware->tornExchanges(), 0u);
    EXPECT_EQ(bootLoader->tornExchanges(), 0u);
}
