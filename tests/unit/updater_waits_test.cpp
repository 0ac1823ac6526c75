// The fixed waits of a whole update, read from the platform's time layer: a
// real box needs each of them (a restart, a flash page, the monitor taking the
// box up again), though a simulated one may not notice a shorter one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sleeps.h"
#include "updater_fixture.h"

using namespace testing_support;

namespace {

using Waits = std::vector<std::uint32_t>;

void append(Waits& waits, const Waits& more) { waits.insert(waits.end(), more.begin(), more.end()); }
void appendRepeated(Waits& waits, std::uint32_t milliseconds, std::size_t times) {
    waits.insert(waits.end(), times, milliseconds);
}

bool allErased(const sim::Image& image, std::size_t from, std::size_t count) {
    return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(from),
                       image.begin() + static_cast<std::ptrdiff_t>(from + count), [](auto b) { return b == 0xFF; });
}

class UpdateWaits : public UpdaterFixture {
protected:
    // The trace holds the waits whatever the scale, but only while each
    // restart ends within the wait made for it: a write tried again or one
    // more poll adds waits. The real length leaves the most room for a
    // loaded machine.
    void SetUp() override {
        leaveRoomForRestarts(1.0);
        UpdaterFixture::SetUp();
    }

    // The firmware blocks that hold something: each is written, then read back 200 ms later.
    std::size_t firmwareBlocks() const {
        std::size_t n = 0;
        for (std::size_t a = 0; a < 0x8000; a += 0x400) n += allErased(firmware_image_, a, 0x400) ? 0 : 1;
        return n;
    }
    // The boot-loader pages written, the page at 8000 always among them.
    std::size_t bootLoaderPages() const {
        std::size_t n = 1;
        for (std::size_t a = 0x7000; a < 0x10000; a += 0x100)
            n += (a == 0x8000 || allErased(bootloader_image_, a, 0x100)) ? 0 : 1;
        return n;
    }

    // From the boot-loader check to the end, when it writes the boot-loader.
    Waits bootLoaderCheck() const {
        Waits waits{500, 300};  // the run command's wait before the read; the versions shown
        appendRepeated(waits, 200, bootLoaderPages());
        waits.push_back(300);  // the new versions shown
        return waits;
    }

    SleepTrace trace_;
};

TEST_F(UpdateWaits, WinUsbRoad) {
    plugBox(OldVersion, OldVersion);
    createWindow(false);
    const auto ui = std::this_thread::get_id();

    ASSERT_TRUE(runUpdate());
    ASSERT_TRUE(statusShown("Update Firmware success"));

    // 2000 at the start, 1000 before the count, 1000 after the run command,
    // 300 in the versions shown.
    Waits expected{2000, 1000, 1000, 300};
    // The firmware writer: 50 between the reset flag and the reset, 2000 for
    // the restart in the boot-loader, then 200 before each read-back.
    append(expected, {50, 2000});
    appendRepeated(expected, 200, firmwareBlocks());
    // 300 before the run command, 1000 after it, 300 in the versions shown.
    append(expected, {300, 1000, 300});
    append(expected, bootLoaderCheck());
    EXPECT_EQ(trace_.ofThreadStartingWith(2000), expected);

    // The click's pause on the user-interface thread, before the worker starts.
    const auto ui_waits = trace_.of(ui);
    EXPECT_EQ(std::count(ui_waits.begin(), ui_waits.end(), 200u), 1);
}

TEST_F(UpdateWaits, KernelDriverRoad) {
    plugOldKernelBox();
    createWindow(false);

    ASSERT_TRUE(runUpdate());
    ASSERT_TRUE(statusShown("Update Firmware success"));
    const Waits waits = trace_.ofThreadStartingWith(2000);

    // 2000, 1000 before the WinUSB count, 1000 before the kernel-driver count,
    // 100 before its version read; the writer: 50, 1000 for the restart, 200
    // before each read-back.
    Waits head{2000, 1000, 1000, 100, 50, 1000};
    appendRepeated(head, 200, firmwareBlocks());
    const Waits tail = bootLoaderCheck();
    ASSERT_GE(waits.size(), head.size() + tail.size());
    EXPECT_EQ(Waits(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
    EXPECT_EQ(Waits(waits.end() - static_cast<std::ptrdiff_t>(tail.size()), waits.end()), tail);

    // Between them the re-attach wait: each poll waits 100 ms, and one that
    // still finds the box on the kernel driver first waits 300 ms after the
    // reset and 1000 ms after the run command.
    const Waits polls(waits.begin() + static_cast<std::ptrdiff_t>(head.size()),
                      waits.end() - static_cast<std::ptrdiff_t>(tail.size()));
    ASSERT_FALSE(polls.empty());
    for (std::size_t i = 0; i < polls.size();) {
        if (polls[i] == 100) {
            ++i;
        } else {
            ASSERT_LE(i + 3, polls.size()) << "poll " << i;
            EXPECT_EQ(Waits(polls.begin() + static_cast<std::ptrdiff_t>(i),
                            polls.begin() + static_cast<std::ptrdiff_t>(i + 3)),
                      (Waits{300, 1000, 100}))
                << "poll at wait " << i;
            i += 3;
        }
    }
}

}  // namespace
