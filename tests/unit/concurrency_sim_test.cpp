// Several client threads on two simulated boxes while a third comes and goes:
// every exchange reaches its box whole, and nothing is left open afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pexavo/platform/devices.h"
#include "pexavo/sim/box.h"
#include "pexavowin.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::waitUntil;

namespace {

// Creates a box whose options are all defaults except the instance, and plugs it before returning
// it.
std::shared_ptr<sim::Box> makeBox(const char* instance) {
    sim::Box::Options options;
    options.instance = instance;
    auto box = sim::Box::create(options);
    box->plug();
    return box;
}

TEST(ConcurrentBoxes, ExchangesStayWholeWhileBoxesComeAndGo) {
    auto a = makeBox("A");
    auto b = makeBox("B");
    ASSERT_EQ(WUInitDevice(), 0);
    // The clients start only after both boxes are listed, so indexes 1 and 2 already name A and B.
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));

    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    // Toggles C every 3 ms, 60 times in all, unplugs it at the end, and only then sets stop.
    std::thread storm([&] {
        auto c = makeBox("C");
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            if (c->plugged())
                c->unplug();
            else
                c->plug();
        }
        c->unplug();
        stop = true;
    });

    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
        clients.emplace_back([&, t] {
            uint8_t mcu_id[3], sn[11], fw[4], bl[4], page[256], id[3];
            for (int i = 0; !stop; ++i) {
                // Alternates between indexes 1 and 2, offset by thread, e.g. t = 1 and i = 0 give
                // index 2.
                const uint16_t index = static_cast<uint16_t>(1 + (i + t) % 2);
                int32_t results[3] = {
                    WUGeneral_GetVersion(mcu_id, sn, fw, bl, index),
                    WUFW_ReadFlashBytes(static_cast<uint16_t>(0x100 * (i % 64)), 256, page, index),
                    WUFW_ReadDeviceID(id, index),
                };
                // The first two boxes keep their places: the third is always behind them.
                for (int32_t r : results)
                    if (r != 0) ++unexpected;
            }
        });
    // The storm is joined first, since the clients loop until it sets stop.
    storm.join();
    for (auto& c : clients) c.join();

    EXPECT_EQ(unexpected.load(), 0);
    // Each box counts for itself the exchanges that arrived interleaved with another.
    EXPECT_EQ(a->tornExchanges(), 0u);
    EXPECT_EQ(b->tornExchanges(), 0u);
    a->unplug();
    b->unplug();
    // Handles are counted only once the list is empty, so none belongs to a box that is still
    // listed.
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), 0u);
    EXPECT_EQ(platform::DeviceTree::instance().openWinUsbHandles(), 0u);
}

}  // namespace
