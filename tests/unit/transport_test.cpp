// Selection by device index, what counts as a failed transfer, and the lock
// being free again after every way an exchange can end.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "box_fixture.h"

using testing_support::Answer;
using testing_support::BoxFixture;
using testing_support::deviceCount;
using testing_support::plugScriptedBox;
using testing_support::setupOf;
using testing_support::waitUntil;

namespace {

class TwoBoxes : public BoxFixture<> {
protected:
    void SetUp() override { plugBoxes(2); }
};

TEST_F(TwoBoxes, DeviceIndexSelectsByPosition) {
    EXPECT_EQ(WUInternal_SetResetFlag(2), 0);
    EXPECT_EQ(sent(0).size(), 0u);
    EXPECT_EQ(sent(1).size(), 2u);

    EXPECT_EQ(WUInternal_SetResetFlag(1), 0);
    EXPECT_EQ(sent(0).size(), 2u);
    EXPECT_EQ(sent(1).size(), 2u);

    // One past the last box, and 0, reach no box at all.
    EXPECT_EQ(WUInternal_SetResetFlag(3), 1);
    EXPECT_EQ(WUInternal_SetResetFlag(0), 1);
    EXPECT_EQ(WUGeneral_ResetTestBoard(3), 1);
    EXPECT_EQ(sent(0).size(), 2u);
    EXPECT_EQ(sent(1).size(), 2u);
}

// The box count read under the lock lags the bus; the box removed first makes
// the later one device 1.
TEST_F(TwoBoxes, RemovalMovesTheLaterBoxDown) {
    ASSERT_TRUE(platform::DeviceTree::instance().unplug(boxes_[0].attachment));
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    EXPECT_EQ(WUInternal_SetResetFlag(1), 0);
    EXPECT_EQ(sent(1).size(), 2u);
    EXPECT_EQ(WUInternal_SetResetFlag(2), 1);
}

// What counts as a failed transfer: reported failed and nothing moved. The
// exchange is SetResetFlag: a 2-byte OUT and a 3-byte IN.
struct TransferCase {
    std::string name;
    std::vector<Answer> script;
    int32_t result;
    std::size_t transfers;
};

std::ostream& operator<<(std::ostream& os, const TransferCase& c) { return os << c.name; }

Answer ackWithMoved(std::uint32_t moved, bool fail) {
    Answer answer = Answer::reply(0xC8, 0x00, 0);
    answer.moved = moved;
    answer.fail = fail;
    return answer;
}

const std::vector<TransferCase> TransferCases = {
    {"OutFailsMovingNothing", {Answer::failure(0)}, 2, 1},
    {"OutFailsAfterOneByteCountsAsDone", {Answer::failure(1), Answer::reply(0xC8, 0x00, 0)}, 0, 2},
    {"OutDoneMovingNothingCountsAsDone", {Answer::movedOnly(0), Answer::reply(0xC8, 0x00, 0)}, 0, 2},
    {"InFailsMovingNothing", {Answer::automatic(), ackWithMoved(0, true)}, 3, 2},
    {"InFailsAfterTheWholeReplyCountsAsDone", {Answer::automatic(), ackWithMoved(3, true)}, 0, 2},
    {"InDoneButShort", {Answer::automatic(), ackWithMoved(2, false)}, 3, 2},
};

class TransferResult : public BoxFixture<::testing::TestWithParam<TransferCase>> {};

TEST_P(TransferResult, FollowsWhatMoved) {
    const TransferCase& c = GetParam();
    box().script(c.script);
    EXPECT_EQ(WUInternal_SetResetFlag(1), c.result);
    const auto transfers = sent();
    ASSERT_EQ(transfers.size(), c.transfers);
    EXPECT_EQ(transfers[0].setup, setupOf(0x41, 0x00, 2));
    if (c.transfers > 1) {
        EXPECT_EQ(transfers[1].setup, setupOf(0xC1, 0x00, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(Transfers, TransferResult, ::testing::ValuesIn(TransferCases),
                         [](const auto& row) { return row.param.name; });

// After an exchange has ended in any way, another thread and the monitor get
// the lock at once.
struct Ending {
    std::string name;
    std::vector<Answer> script;
    std::function<int32_t()> call;
    int32_t result;
};

std::ostream& operator<<(std::ostream& os, const Ending& e) { return os << e.name; }

const std::vector<Ending> Endings = {
    {"Done", {}, [] { return WUInternal_SetResetFlag(1); }, 0},
    {"BadIndex", {}, [] { return WUInternal_SetResetFlag(0); }, 1},
    {"SendFailed", {Answer::failure()}, [] { return WUInternal_SetResetFlag(1); }, 2},
    {"ReceiveFailed", {Answer::automatic(), Answer::failure()}, [] { return WUInternal_SetResetFlag(1); }, 3},
    {"EchoMismatch", {Answer::automatic(), Answer::reply(0xC8, 0x01, 0)}, [] { return WUInternal_SetResetFlag(1); }, 4},
    {"DeviceStatus", {Answer::automatic(), Answer::reply(0xC8, 0x00, 1)}, [] { return WUInternal_SetResetFlag(1); }, 5},
    {"ReadBackMismatch", {Answer::automatic(), Answer::reply(0x05, 0x01, 0, {0, 0, 0, 0})},
     [] { return WUMCU_Write_Register(0x0685, 0x01, 1); }, 5},
    {"BadArgument", {}, [] { return WUI2C_ReadArray(0, 0, 514, nullptr, 1); }, 32},
    {"BlockBadIndex", {}, [] { return WUBL_EraseFlash(0); }, 1},
    {"BlockSendFailed", {Answer::automatic(), Answer::failure()},
     [] {
         uint8_t id[3];
         return WUBL_ReadDeviceID(id, 1);
     },
     2},
    {"BlockReceiveFailed", {Answer::automatic(), Answer::automatic(), Answer::failure()},
     [] {
         uint8_t id[3];
         return WUBL_ReadDeviceID(id, 1);
     },
     3},
};

class LockAfter : public BoxFixture<::testing::TestWithParam<Ending>> {};

TEST_P(LockAfter, IsFreeForOtherThreadsAndTheMonitor) {
    const Ending& e = GetParam();
    box().script(e.script);
    ASSERT_EQ(e.call(), e.result);

    // A thread left blocked on a lock that was never released would hang the
    // join, so it is left to itself and only its outcome is awaited.
    auto outcome = std::make_shared<std::atomic<int32_t>>(-1);
    std::thread([outcome] { outcome->store(WUInternal_SetResetFlag(1)); }).detach();
    EXPECT_TRUE(waitUntil([&] { return outcome->load() != -1; })) << "another thread waits for the lock";
    EXPECT_EQ(outcome->load(), 0);

    plugScriptedBox("LATE");
    EXPECT_TRUE(waitUntil([] { return deviceCount() == 2; })) << "the monitor waits for the lock";
}

INSTANTIATE_TEST_SUITE_P(EveryEnding, LockAfter, ::testing::ValuesIn(Endings),
                         [](const auto& row) { return row.param.name; });

}  // namespace
