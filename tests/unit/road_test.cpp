// The roads a client drives a box along, through the library alone, against
// the simulated box: versions, the reset into the boot-loader, erasing and
// writing the firmware block by block, starting it, and writing the
// boot-loader page by page through the running firmware.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "pexavo/sim/box.h"
#include "pexavo/sim/flash.h"
#include "pexavowin.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::waitUntil;

namespace {

// Counts every arrival the library reports through onArrival, given to it in SetUp. waitBack
// compares it with a running total, so the plug in SetUp brings it to 1 and each restart of the
// box adds one more.
std::atomic<int> arrivals{0};
void PEXAVOWIN_CALL onArrival(uint32_t) { ++arrivals; }

// All fields are byte arrays sized to what readVersions hands the library, so the struct has no
// padding and BoxFaults can compare it whole with memcmp.
struct Versions {
    uint8_t device_id[3], sn[11], fw[4], bl[4];
};

// Returns the library's result unchanged; 0 is success, and BoxFaults checks the other values.
int32_t readVersions(Versions& v) { return WUGeneral_GetVersion(v.device_id, v.sn, v.fw, v.bl, 1); }

// Copies the bytes into a vector so that EXPECT_EQ can compare and print both sides.
std::vector<uint8_t> bytes(const uint8_t* p, std::size_t n) { return {p, p + n}; }

// Erased flash reads 0xFF, so this tells both an erased block and an image block with nothing to
// write.
bool allFF(const uint8_t* p, std::size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; });
}

class Road : public ::testing::Test {
protected:
    // The two versions differ so that a test can tell the firmware's answer from the
    // boot-loader's. The box is plugged before the library starts, and SetUp waits until exactly
    // one device is listed.
    void SetUp() override {
        sim::Box::Options options;
        options.firmwareVersion = sim::Version{0x01, 0x00, 0x00, 0x01};
        options.bootLoaderVersion = sim::Version{0x01, 0x00, 0x00, 0x02};
        box = sim::Box::create(options);
        box->plug();
        ASSERT_EQ(WUInitDeviceFN(onArrival, nullptr), 0);
        ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    }
    void TearDown() override { box->unplug(); }

    // After a restart the monitor has taken the box off the list and put it back.
    void waitBack(std::size_t restarts, int arrivals_expected) {
        // restarts is the box's total since it was created, not the number since the last call,
        // and arrivals_expected is likewise a total.
        ASSERT_TRUE(box->waitForRestarts(restarts));
        ASSERT_TRUE(waitUntil([&] { return arrivals.load() == arrivals_expected && deviceCount() == 1; }));
    }

    std::shared_ptr<sim::Box> box;
};

TEST_F(Road, ResetEraseWriteRunAndBootLoaderPages) {
    Versions v{};
    ASSERT_EQ(readVersions(v), 0);
    // The simulated box's default device ID.
    EXPECT_EQ(bytes(v.device_id, 3), std::vector<uint8_t>({0x1E, 0x95, 0x41}));
    EXPECT_EQ(bytes(v.fw, 4), std::vector<uint8_t>({0x01, 0x00, 0x00, 0x01}));
    EXPECT_EQ(bytes(v.bl, 4), std::vector<uint8_t>({0x01, 0x00, 0x00, 0x02}));

    // Into the boot-loader.
    ASSERT_EQ(WUInternal_SetResetFlag(1), 0);
    // With the flag set, the reset brings the box back in the boot-loader. It is its first restart
    // and the second arrival.
    ASSERT_EQ(WUGeneral_ResetTestBoard(1), 0);
    waitBack(1, 2);
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    // The fourth byte is a sentinel: it shows that reading the device ID writes only three bytes.
    uint8_t id[4] = {0, 0, 0, 0x77};
    ASSERT_EQ(WUBL_ReadDeviceID(id, 1), 0);
    EXPECT_EQ(bytes(id, 4), std::vector<uint8_t>({0x1E, 0x95, 0x41, 0x77}));
    EXPECT_NE(readVersions(v), 0);  // the boot-loader speaks only the block protocol

    // Erase, then every non-empty 1 KB block of the new firmware, read back.
    const sim::Image firmware = sim::makeFirmwareImage({0x02, 0x00, 0x00, 0x03});
    ASSERT_EQ(WUBL_EraseFlash(1), 0);
    int written = 0;
    // Thirty-two 1 KB blocks cover 0x0000 to 0x7FFF. The last pass starts at 0x7C00, then address
    // becomes 0x8000, which still fits a uint16_t, and the loop ends.
    for (uint16_t address = 0; address < 0x8000; address += 0x400) {
        const uint8_t* block = firmware.data() + address;
        std::vector<uint8_t> back(1024, 0xFF);
        ASSERT_EQ(WUBL_ReadFlashBytes(address, 1024, back.data(), 1), 0);
        ASSERT_TRUE(allFF(back.data(), 1024)) << "block " << address << " not erased";
        // Blocks that are all 0xFF in the image are left as erased, so written counts only the
        // blocks that hold data.
        if (allFF(block, 1024)) continue;
        ASSERT_EQ(WUBL_WriteFlashBytes(address, 1024, block, 1), 0);
        ASSERT_EQ(WUBL_ReadFlashBytes(address, 1024, back.data(), 1), 0);
        ASSERT_EQ(back, bytes(block, 1024)) << "block " << address;
        ++written;
    }
    EXPECT_GT(written, 0);
    EXPECT_LT(written, 32);  // the image leaves some blocks empty

    // Start it: the box leaves the bus and comes back running the new firmware.
    ASSERT_EQ(WUBL_RunFW(1), 0);
    // Running the firmware is the second restart and the third arrival.
    waitBack(2, 3);
    ASSERT_EQ(readVersions(v), 0);
    EXPECT_EQ(bytes(v.fw, 4), std::vector<uint8_t>({0x02, 0x00, 0x00, 0x03}));
    EXPECT_EQ(bytes(v.bl, 4), std::vector<uint8_t>({0x01, 0x00, 0x00, 0x02}));

    // The boot-loader through the running firmware, 256-byte pages, 0x8000 last.
    const sim::Image bootLoader = sim::makeBootLoaderImage({0x02, 0x00, 0x00, 0x05});
    auto writePage = [&](uint16_t address) {
        const uint8_t* page = bootLoader.data() + address;
        ASSERT_EQ(WUFW_WriteFlashBytes(address, 256, page, 1), 0);
        std::vector<uint8_t> back(256, 0);
        ASSERT_EQ(WUFW_ReadFlashBytes(address, 256, back.data(), 1), 0);
        ASSERT_EQ(back, bytes(page, 256)) << "page " << address;
    };
    // address is a uint32_t because the step after 0xFF00 is 0x10000. A uint16_t would wrap to 0
    // and never end the loop.
    for (uint32_t address = 0x7000; address <= 0xFF00; address += 0x100)
        if (address != 0x8000 && !allFF(bootLoader.data() + address, 256)) writePage(static_cast<uint16_t>(address));
    writePage(0x8000);
    // The version is read after page 0x8000 is written, so the new boot-loader version must show.
    ASSERT_EQ(readVersions(v), 0);
    EXPECT_EQ(bytes(v.bl, 4), std::vector<uint8_t>({0x02, 0x00, 0x00, 0x05}));
    // The whole flash must equal the new firmware below 0x8000 and the new boot-loader in its
    // pages.
    EXPECT_EQ(box->flash(), sim::combineImages(firmware, bootLoader));
    EXPECT_EQ(box->tornExchanges(), 0u);
}

// Restart totals climb 1, 2, 3 and arrivals 2, 3, 4, one for each reset or run.
TEST_F(Road, ResetWithoutTheFlagComesBackInTheFirmwareAndRunOnAnErasedFlashInTheBootLoader) {
    ASSERT_EQ(WUGeneral_ResetTestBoard(1), 0);
    waitBack(1, 2);
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
    Versions v{};
    ASSERT_EQ(readVersions(v), 0);

    ASSERT_EQ(WUInternal_SetResetFlag(1), 0);
    ASSERT_EQ(WUGeneral_ResetTestBoard(1), 0);
    waitBack(2, 3);
    ASSERT_EQ(WUBL_EraseFlash(1), 0);
    // The flash was just erased, so running the firmware brings the box back in the boot-loader.
    ASSERT_EQ(WUBL_RunFW(1), 0);
    waitBack(3, 4);
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    uint8_t id[3] = {};
    EXPECT_EQ(WUBL_ReadDeviceID(id, 1), 0);
    EXPECT_EQ(bytes(id, 3), std::vector<uint8_t>({0x1E, 0x95, 0x41}));
}

TEST_F(Road, WritingOverUnerasedFlashThroughTheBootLoaderReadsBackWrong) {
    ASSERT_EQ(WUInternal_SetResetFlag(1), 0);
    ASSERT_EQ(WUGeneral_ResetTestBoard(1), 0);
    waitBack(1, 2);
    const sim::Image flash = box->flash();
    std::vector<uint8_t> block(1024);
    // Each byte is complemented, so every bit differs from what is stored. Programming through the
    // boot-loader can only clear bits: an old 0xA5 and a new 0x5A give 0x00, not 0x5A.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(~flash[i]);
    ASSERT_EQ(WUBL_WriteFlashBytes(0x0000, 1024, block.data(), 1), 0);
    std::vector<uint8_t> back(1024);
    ASSERT_EQ(WUBL_ReadFlashBytes(0x0000, 1024, back.data(), 1), 0);
    EXPECT_NE(back, block);
}

// result is the value readVersions must return when fault is injected.
struct FaultCase {
    const char* name;
    sim::Fault fault;
    int32_t result;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Reuses Road's SetUp, so each case starts with the box plugged and listed once.
class BoxFaults : public Road, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(BoxFaults, GiveTheirResultAndLeaveTheBuffersAlone) {
    box->injectFault(GetParam().fault);
    Versions v;
    // The 0xA5 pattern makes any byte that the failing call writes show up in the memcmp.
    std::fill_n(reinterpret_cast<uint8_t*>(&v), sizeof v, 0xA5);
    const Versions before = v;
    EXPECT_EQ(readVersions(v), GetParam().result);
    EXPECT_EQ(std::memcmp(&v, &before, sizeof v), 0);
    // No fault may be left pending, so the injected one was met by this very exchange.
    EXPECT_EQ(box->pendingFaults(), 0u);
}

// A failed or interrupted OUT gives 2, a failed or short IN gives 3, a wrong echo of the family or
// the command gives 4, and a bad status gives 5.
INSTANTIATE_TEST_SUITE_P(Results, BoxFaults,
                         ::testing::Values(FaultCase{"FailedOut", sim::Fault::failOut(), 2},
                                           FaultCase{"FailedIn", sim::Fault::failIn(), 3},
                                           FaultCase{"ShortIn", sim::Fault::shortIn(10), 3},
                                           FaultCase{"FamilyEcho", sim::Fault::wrongFamilyEcho(), 4},
                                           FaultCase{"CommandEcho", sim::Fault::wrongCommandEcho(), 4},
                                           FaultCase{"Status", sim::Fault::status(3), 5},
                                           FaultCase{"Unplugged", sim::Fault::unplugDuringTransfer(), 2}),
                         [](const ::testing::TestParamInfo<FaultCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
