// The monitor's rhythm and the order of its list: when the passes come,
// measured on the time scale from the moments they enumerate, and where a box
// that comes back is listed, read box by box through its device index.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/sim/box.h"
#include "pexavowin.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::waitUntil;

namespace {

using Clock = std::chrono::steady_clock;

// The moments at which passes began to enumerate.
class PassTimes {
public:
    PassTimes() {
        platform::DeviceTree::instance().setEnumerationHook([this] {
            std::lock_guard lock(mutex_);
            times_.push_back(Clock::now());
        });
    }
    ~PassTimes() { platform::DeviceTree::instance().setEnumerationHook(nullptr); }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> times_;
};

// Real time as milliseconds of system time under the current scale.
double systemMilliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / platform::timeScale();
}

// A wait cut to half would still pass a check on its own at the tests' scale,
// where a few milliseconds of scheduling hide it; at this scale it cannot.
constexpr double PassScale = 0.2;

TEST(MonitorPasses, FirstPassComesAHundredMillisecondsAfterTheFirstInitialisationAndPassesStandApart) {
    platform::setTimeScale(PassScale);
    PassTimes passes;
    const auto initialised = Clock::now();
    ASSERT_EQ(WUInitDevice(), 0);
    constexpr std::size_t Passes = 11;
    ASSERT_TRUE(waitUntil([&] { return passes.times().size() >= Passes; }));

    const auto times = passes.times();
    // Each pass begins with its wait, the first included; a pass's own length
    // and any delay only add to the gap, so only the lower bound is sound.
    EXPECT_GE(systemMilliseconds(times[0] - initialised), 100.0);
    for (std::size_t i = 1; i < Passes; ++i)
        EXPECT_GE(systemMilliseconds(times[i] - times[i - 1]), 100.0) << "between passes " << i - 1 << " and " << i;
}

// Boxes told apart by their serial number, which the library reads by index.
class ListOrder : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& box : boxes_) box->unplug();
        EXPECT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    }

    std::shared_ptr<sim::Box> plug(char name) {
        sim::Box::Options options;
        options.instance = std::string("6&order&0&") + name;
        options.boxSerial = {'B', 'O', 'X', static_cast<std::uint8_t>(name), '0', '0', '0', '0'};
        auto box = sim::Box::create(options);
        box->plug();
        boxes_.push_back(box);
        return box;
    }

    // The boxes at device index 1, 2, ..., by name.
    static std::string listed() {
        std::string names;
        for (std::uint16_t index = 1; index <= deviceCount(); ++index) {
            std::uint8_t serial[8] = {};
            if (WUGeneral_BoxSNRead(serial, index) != 0) return names + "?";
            names += static_cast<char>(serial[3]);
        }
        return names;
    }

    std::vector<std::shared_ptr<sim::Box>> boxes_;
};

TEST_F(ListOrder, ABoxThatReturnsGoesToTheTail) {
    auto a = plug('A');
    plug('B');
    plug('C');
    ASSERT_EQ(WUInitDevice(), 0);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 3; }));
    EXPECT_EQ(listed(), "ABC");

    a->unplug();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    EXPECT_EQ(listed(), "BC");

    a->plug();
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 3; }));
    EXPECT_EQ(listed(), "BCA");
}

}  // namespace
