// Exchanges from several threads to two boxes while the monitor runs: each
// exchange stays whole, so no other transfer falls between a request and its
// reply, nor between a block selection and its range command.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "box_fixture.h"

using testing_support::BoxFixture;
using testing_support::Transfer;

namespace {

uint8_t markOf(std::size_t box) { return static_cast<uint8_t>(0x10 * (box + 1)); }

class Exchanges : public BoxFixture<> {
protected:
    void SetUp() override {
        plugBoxes(2);
        // A register read is answered with the register's low byte plus the
        // box's mark, so a reply to someone else's request shows.
        for (std::size_t b = 0; b < 2; ++b) {
            box(b).setFramedResponder([mark = markOf(b)](const std::vector<uint8_t>& request, uint16_t length) {
                std::vector<uint8_t> reply(length, 0);
                if (request.size() >= 4 && length >= 6) {
                    reply[0] = request[0];
                    reply[1] = request[1];
                    reply[5] = static_cast<uint8_t>(request[3] + mark);
                }
                return reply;
            });
        }
    }
};

// Reads the transfers of one box as whole exchanges; false at the first
// transfer that breaks one up.
::testing::AssertionResult wholeExchanges(const std::vector<Transfer>& transfers, std::size_t expected) {
    std::size_t exchanges = 0;
    for (std::size_t i = 0; i < transfers.size(); ++exchanges) {
        const Transfer& first = transfers[i];
        const std::size_t length = first.request() == 0 ? 2 : 3;
        if (first.in() || i + length > transfers.size())
            return ::testing::AssertionFailure() << "exchange broken at transfer " << i;
        for (std::size_t k = 1; k < length; ++k) {
            const Transfer& t = transfers[i + k];
            if (t.request() != first.request() || t.in() != (k == length - 1))
                return ::testing::AssertionFailure() << "exchange broken at transfer " << i + k;
        }
        i += length;
    }
    if (exchanges != expected) return ::testing::AssertionFailure() << exchanges << " exchanges";
    return ::testing::AssertionSuccess();
}

TEST_F(Exchanges, StayWholeUnderContention) {
    constexpr int Rounds = 150;
    const uint16_t registers[] = {0x0608, 0x0668};
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Two threads on each box, each reading its own register.
    for (uint16_t index = 1; index <= 2; ++index) {
        for (const uint16_t reg : registers) {
            threads.emplace_back([index, reg, &wrong] {
                const auto expected = static_cast<uint8_t>((reg & 0xFF) + markOf(index - 1u));
                for (int i = 0; i < Rounds; ++i) {
                    uint8_t value = 0;
                    if (WUMCU_Read_Register(reg, &value, index) != 0 || value != expected) ++wrong;
                    uint8_t id[3];
                    if (WUBL_ReadDeviceID(id, index) != 0) ++wrong;
                }
            });
        }
    }
    // A client polling the count beside them, as the updater's watchers do.
    std::thread poller([&done] {
        while (!done.load()) testing_support::deviceCount();
    });
    for (auto& t : threads) t.join();
    done = true;
    poller.join();

    EXPECT_EQ(wrong.load(), 0);
    for (std::size_t b = 0; b < 2; ++b)
        EXPECT_TRUE(wholeExchanges(sent(b), static_cast<std::size_t>(Rounds) * 4)) << "box " << b;
}

}  // namespace
