// A simulated box notices exchanges that another thread tore apart, and takes
// transfers from many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "pexavo/sim/box.h"
#include "sim_protocol.h"

using sim_support::Block;
using sim_support::blockCommand;
using sim_support::Bytes;
using sim_support::exchange;
using sim_support::FirmwareOps;
using sim_support::Framed;
using sim_support::programRange;
using sim_support::readRange;
using sim_support::readUnit;
using sim_support::selectUnit;
using sim_support::sendOut;
using sim_support::takeIn;

namespace {

// Runs `step` on another thread and waits for it.
template <typename Step>
void onOtherThread(Step step) {
    // Joining here means the other thread's work is fully finished before the caller's next step,
    // so each test gets exactly the interleaving it sets up.
    std::thread other(step);
    other.join();
}

class Torn : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test gets its own newly created box, plugged in before the test body runs.
        box = sim::Box::create();
        box->plug();
    }
    std::shared_ptr<sim::Box> box;
};

TEST_F(Torn, WholeExchangesOfOneThreadAreNotTorn) {
    EXPECT_TRUE(readUnit(*box, FirmwareOps, 2, 0, 3).ok);
    // The thread's own transfers may come between its selection and its range.
    ASSERT_TRUE(selectUnit(*box, FirmwareOps, 1));
    ASSERT_TRUE(exchange(*box, {0x00, 0x06}, 8).ok);
    ASSERT_TRUE(programRange(*box, FirmwareOps, 0, {1}));
    // Whole exchanges on another thread, one after the other, are fine too.
    onOtherThread([&] { EXPECT_TRUE(readUnit(*box, FirmwareOps, 0, 0, 16).ok); });
    EXPECT_TRUE(exchange(*box, {0x00, 0x00}, 22).ok);
    // Neither the thread's own transfers slipped in between its steps nor the other thread's whole
    // exchanges are counted as torn.
    EXPECT_EQ(box->tornExchanges(), 0u);
}

TEST_F(Torn, AnotherThreadsTransferBetweenSelectionAndRange) {
    ASSERT_TRUE(selectUnit(*box, FirmwareOps, 2));
    // A whole exchange from the other thread lands between this thread's selection and its range
    // read. The read still reports ok, but the box counts one torn exchange.
    onOtherThread([&] { EXPECT_TRUE(exchange(*box, {0x00, 0x06}, 8).ok); });
    EXPECT_TRUE(readRange(*box, FirmwareOps, 0, 3).ok);
    EXPECT_EQ(box->tornExchanges(), 1u);
}

TEST_F(Torn, RangeAfterAnotherThreadsSelection) {
    ASSERT_TRUE(selectUnit(*box, FirmwareOps, 0));
    // The other thread's selection replaces this thread's before the program step, so the program
    // is torn.
    onOtherThread([&] { EXPECT_TRUE(selectUnit(*box, FirmwareOps, 1)); });
    ASSERT_TRUE(programRange(*box, FirmwareOps, 0, {0x12}));
    EXPECT_EQ(box->tornExchanges(), 1u);
    EXPECT_EQ(box->eeprom()[0], 0x12) << "the torn write went where the other thread pointed";
}

TEST_F(Torn, ReplyTakenByAnotherThread) {
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x06}));
    // This thread sent the command, but the other thread takes the reply, which the box counts as
    // torn.
    onOtherThread([&] { EXPECT_TRUE(takeIn(*box, Framed, 11).ok); });
    EXPECT_EQ(box->tornExchanges(), 1u);

    ASSERT_TRUE(selectUnit(*box, FirmwareOps, 2));
    ASSERT_TRUE(blockCommand(*box, 0x13, 0x10, 0, 2));
    // Same split as above, but with a block command after a selection, which brings the count to
    // two.
    onOtherThread([&] { EXPECT_TRUE(takeIn(*box, Block, 3).ok); });
    EXPECT_EQ(box->tornExchanges(), 2u);
}

TEST_F(Torn, ManyThreadsUnderOneLockKeepEveryExchangeWhole) {
    constexpr int Threads = 4;
    constexpr int Rounds = 150;
    std::mutex lock;  // what the library's lock does for its callers
    std::vector<std::thread> threads;
    std::vector<int> wrong(Threads, 0);
    // The log is cleared so the final size check counts only this test's transfers.
    box->clearLog();
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                std::lock_guard<std::mutex> hold(lock);
                if (i % 2 == 0) {
                    // Each thread bumps only its own slot of wrong, and always while holding the
                    // lock, so no two writers share an element.
                    if (readUnit(*box, FirmwareOps, 2, 0, 3).data != Bytes{0x1E, 0x95, 0x41}) ++wrong[t];
                } else {
                    const auto id = static_cast<std::uint8_t>(t);
                    if (exchange(*box, {0x00, 0x03, id}, 0).data != Bytes{0x00, 0x03, 0x00}) ++wrong[t];
                }
            }
        });
    }
    // Readers of the box's state run beside the transfers.
    for (int i = 0; i < 50; ++i) {
        (void)box->log();
        (void)box->tornExchanges();
        (void)box->numberDisplay();
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(Threads, 0));
    EXPECT_EQ(box->tornExchanges(), 0u);
    // 4 threads × 150 rounds split evenly gives 300 reads and 300 exchanges. At 3 entries per read
    // and 2 per exchange, that is 300·3 + 300·2 = 1500.
    EXPECT_EQ(box->log().size(), static_cast<std::size_t>(Threads * Rounds / 2 * 3 + Threads * Rounds / 2 * 2));
}

TEST(TornConcurrency, PlugAndUnplugWhileTransfersRun) {
    auto box = sim::Box::create();
    box->plug();
    std::atomic<bool> stop{false};
    std::thread talker([&] {
        while (!stop.load()) (void)exchange(*box, {0x00, 0x00}, 22);
    });
    for (int i = 0; i < 100; ++i) {
        box->unplug();
        box->plug();
    }
    stop.store(true);
    talker.join();
    // The loop ends on plug, so the box is back on the bus and answers an exchange.
    EXPECT_TRUE(box->onBus());
    EXPECT_TRUE(exchange(*box, {0x00, 0x00}, 22).ok);
}

}  // namespace
