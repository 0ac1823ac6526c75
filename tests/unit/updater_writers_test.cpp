// The flash writers against simulated boxes: what reaches the flash, the
// progress the bar shows, the result codes, and the retries of a block or
// page whose write or read-back fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "updater_fixture.h"

using namespace testing_support;

namespace {

// 10, then one step per block or page (+10, 110 shown as 0), then 100.
std::vector<int> progressOf(int steps) {
    // Each step adds 10 and a value of 110 becomes 0, so counting restarts at 10 after the 0. For
    // example, progressOf(2) is {10, 20, 30, 100}, and progressOf(10) is {10, 20, ..., 100, 0,
    // 100}.
    std::vector<int> values{10};
    int value = 10;
    for (int i = 0; i < steps; ++i) {
        value += 10;
        if (value == 110) value = 0;
        values.push_back(value);
    }
    values.push_back(100);
    return values;
}

// Each test plugs one or more simulated boxes, creates the window, runs one writer through
// WriterRun::run and then checks the box's flash, its command log, its restarts and the progress
// bar history.
class Writers : public UpdaterFixture {
protected:
    void SetUp() override {
        // Called before the base set-up runs, not after it.
        leaveRoomForRestarts();
        UpdaterFixture::SetUp();
    }
    std::vector<int> progressSince(std::size_t from) {
        const auto history = UpdateFW->ProgressBar1->History();
        // The start is clamped to the history size, so a start past the end gives an empty vector
        // rather than an iterator beyond end().
        return {history.begin() + static_cast<std::ptrdiff_t>(std::min(from, history.size())), history.end()};
    }

    std::int32_t writeFirmwareWinUsb() {
        // Returns the writer's result code, where 0 means success; the firmware writer is given
        // device 1 directly.
        return WriterRun::run(UpdateFW, [](UpdateFWThread* worker) { return WriteFirmwareWinUsb(worker, 1); });
    }
    std::int32_t writeBootLoader() {
        // The boot-loader writer gets only the form, so the device it talks to is set on the form
        // first.
        UpdateFW->winusb_device_index = 1;
        return WriterRun::run(UpdateFW, [](UpdateFWThread* worker) { return WriteBootLoaderWinUsb(worker->form); });
    }
    std::int32_t writePage(std::uint16_t address) {
        UpdateFW->winusb_device_index = 1;
        return WriterRun::run(UpdateFW, [address](UpdateFWThread* worker) {
            // The page data is taken from the boot-loader image at the same offset as the target
            // address.
            return WriteBootLoaderPage(worker->form, address, worker->form->bootloader_image.data() + address);
        });
    }
};

TEST_F(Writers, FirmwareThroughTheBootLoaderIsWrittenVerifiedAndShowsEveryStep) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    // Clearing the log leaves only the commands sent by the write itself.
    box->clearLog();
    // Only progress values added after this point belong to the write under test.
    const auto before = UpdateFW->ProgressBar1->History().size();

    ASSERT_EQ(writeFirmwareWinUsb(), 0);

    // 0x8000 bytes in 0x400-byte blocks make 32 steps, and every block shows a step, including
    // empty ones.
    EXPECT_EQ(progressSince(before), progressOf(32));
    const sim::Image flash = box->flash();
    EXPECT_TRUE(sameRange(flash, firmware_image_, 0, 0x8000));
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);  // starting the firmware is the caller's step
    // Exactly the blocks that hold something, each once, in ascending order.
    std::vector<std::uint16_t> expected;
    // A block counts as holding something unless all its 0x400 bytes are 0xFF.
    for (std::uint32_t a = 0; a < 0x8000; a += 0x400)
        if (!std::all_of(firmware_image_.begin() + a, firmware_image_.begin() + a + 0x400, [](auto b) { return b == 0xFF; }))
            expected.push_back(static_cast<std::uint16_t>(a));
    // If no block were empty, this test could not show that empty blocks are skipped.
    ASSERT_LT(expected.size(), 32u) << "the image should leave some blocks empty";
    EXPECT_EQ(programmed(box->log(), false), expected);
}

TEST_F(Writers, AllErasedFirmwareImageErasesAndWritesNothing) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    // The loader refuses a file without data records, so the image is cleared in place.
    UpdateFW->firmware_image.assign(ImageSize, 0xFF);
    box->clearLog();
    const auto before = UpdateFW->ProgressBar1->History().size();

    ASSERT_EQ(writeFirmwareWinUsb(), 0);

    // Even with nothing to program, the bar still walks through all 32 block steps and ends at
    // 100.
    EXPECT_EQ(progressSince(before), progressOf(32));
    EXPECT_TRUE(programmed(box->log(), false).empty());
    const sim::Image flash = box->flash();
    // The first 0x8000 bytes read as erased after the write.
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + 0x8000, [](auto b) { return b == 0xFF; }));
}

struct IdCase {
    const char* name;
    sim::DeviceId id;
    // The result code the firmware writer is expected to return for this ID.
    std::int32_t result;
};

class WriterDeviceId : public Writers, public ::testing::WithParamInterface<IdCase> {};

TEST_P(WriterDeviceId, OnlyTheTwoBootLoaderIdsAreAccepted) {
    sim::Box::Options options;
    options.firmwareVersion = OldVersion;
    options.deviceId = GetParam().id;
    auto box = plugBox(options);
    createWindow(false);
    const sim::Image old_flash = box->flash();

    // The two listed IDs give 0; the third gives 3.
    EXPECT_EQ(writeFirmwareWinUsb(), GetParam().result);

    EXPECT_GE(box->restarts(), 1u);  // reset into the boot-loader in every case
    if (GetParam().result == 0) {
        EXPECT_TRUE(sameRange(box->flash(), firmware_image_, 0, 0x8000));
    } else {
        // When the ID is refused, the flash is left exactly as it was before the write.
        EXPECT_EQ(box->flash(), old_flash);  // nothing erased
        // The bar does not reach 100 after a refused ID.
        EXPECT_NE(UpdateFW->ProgressBar1->Position(), 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Ids, WriterDeviceId,
                         ::testing::Values(IdCase{"Id1E9541", {0x1E, 0x95, 0x41}, 0},
                                           IdCase{"Id1E9441", {0x1E, 0x94, 0x41}, 0},
                                           IdCase{"Id1E9542", {0x1E, 0x95, 0x42}, 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Writers, TwoBoxesAfterTheResetStopBeforeTheErase) {
    auto first = plugBox(OldVersion, OldVersion);
    // The reset box comes back behind the other one, which is then device 1:
    // a box in its boot-loader, so that the device ID reads right.
    sim::Box::Options options;
    options.firmwareVersion = OldVersion;
    options.mode = sim::Mode::BootLoader;
    auto second = plugBox(options);
    createWindow(false);
    const sim::Image old_first = first->flash();
    const sim::Image old_second = second->flash();

    // With two boxes present after the reset, the writer returns 4 and neither box's flash
    // changes.
    EXPECT_EQ(writeFirmwareWinUsb(), 4);

    EXPECT_EQ(first->flash(), old_first);
    EXPECT_EQ(second->flash(), old_second);
}

TEST_F(Writers, ABlockWhoseReadBackDiffersIsWrittenAgain) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->clearLog();
    // The first read of the boot-loader is its device ID (3 bytes, left as
    // they are); the second is the read-back of block 0, corrupted once.
    box->injectFault(sim::Fault::corruptReadBack(1000, 0x01));
    box->injectFault(sim::Fault::corruptReadBack(512, 0x01));

    ASSERT_EQ(writeFirmwareWinUsb(), 0);

    const auto starts = programmed(box->log(), false);
    ASSERT_GE(starts.size(), 2u);
    EXPECT_EQ(starts[0], 0x0000);
    // The retry of block 0 comes straight after its first try, before any other block.
    EXPECT_EQ(starts[1], 0x0000);
    // Block 0 is programmed exactly twice: the one corrupted read-back costs one extra try and no
    // more.
    EXPECT_EQ(std::count(starts.begin(), starts.end(), 0x0000), 2);
    EXPECT_TRUE(sameRange(box->flash(), firmware_image_, 0, 0x8000));
}

// Every byte of a block or page is checked, its ends too.
struct CorruptByte {
    const char* name;
    bool page;             // a boot-loader page; else a firmware block
    std::uint32_t offset;  // the byte of the read-back that differs
};
// Lets gtest print a parameter by its name.
void PrintTo(const CorruptByte& c, std::ostream* os) { *os << c.name; }

class ReadBackByte : public Writers, public ::testing::WithParamInterface<CorruptByte> {};

TEST_P(ReadBackByte, ADifferingByteCostsATry) {
    const CorruptByte& c = GetParam();
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->clearLog();
    // A single page write does not retry by itself: the first call reports 3 for the differing
    // read-back, and a second call is needed to succeed.
    if (c.page) {
        box->injectFault(sim::Fault::corruptReadBack(c.offset, 0x10));
        EXPECT_EQ(writePage(0xFF00), 3);
        EXPECT_EQ(writePage(0xFF00), 0);
        EXPECT_TRUE(sameRange(box->flash(), bootloader_image_, 0xFF00, 0x100));
        return;
    }
    box->injectFault(sim::Fault::corruptReadBack(1000, 0x01));  // taken by the device ID
    // Offsets 0, 0x200 and 0x3FF hit the first, middle and last byte of the 0x400-byte block 0;
    // for pages, 0, 0x80 and 0xFF do the same within 0x100 bytes.
    box->injectFault(sim::Fault::corruptReadBack(c.offset, 0x10));
    ASSERT_EQ(writeFirmwareWinUsb(), 0);
    const auto starts = programmed(box->log(), false);
    EXPECT_EQ(std::count(starts.begin(), starts.end(), 0x0000), 2);
    EXPECT_TRUE(sameRange(box->flash(), firmware_image_, 0, 0x8000));
}

INSTANTIATE_TEST_SUITE_P(Bytes, ReadBackByte,
                         ::testing::Values(CorruptByte{"BlockFirst", false, 0}, CorruptByte{"BlockMiddle", false, 0x200},
                                           CorruptByte{"BlockLast", false, 0x3FF}, CorruptByte{"PageFirst", true, 0},
                                           CorruptByte{"PageMiddle", true, 0x80}, CorruptByte{"PageLast", true, 0xFF}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Writers, ABlockThatNeverVerifiesFailsTheWrite) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->clearLog();
    box->injectFault(sim::Fault::corruptReadBack(1000, 0x01));  // taken by the device ID
    // Sixteen corrupted read-backs of block 0 use up every try the writer makes on that block.
    for (int i = 0; i < 16; ++i) box->injectFault(sim::Fault::corruptReadBack(7, 0x80));

    EXPECT_EQ(writeFirmwareWinUsb(), WriteBlockNotVerified);

    const auto starts = programmed(box->log(), false);
    // After the sixteenth failure, the writer does not go on to any later block.
    EXPECT_EQ(starts, std::vector<std::uint16_t>(16, 0x0000));  // 16 tries, no further block
    // The bar stays at its starting 10, so a block that fails shows no step.
    EXPECT_EQ(UpdateFW->ProgressBar1->Position(), 10);
}

TEST_F(Writers, AnImageThatWasNotLoadedIsNeverWritten) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    UpdateFW->firmware_loaded = false;
    UpdateFW->bootloader_loaded = false;
    // Even with a device index set, the kernel writer's result still comes from the cleared loaded
    // flags.
    UpdateFW->kernel_device_index = 1;
    box->clearLog();

    EXPECT_EQ(writeFirmwareWinUsb(), WriteImageNotLoaded);
    EXPECT_EQ(WriterRun::run(UpdateFW, [](UpdateFWThread* w) { return WriteFirmwareKernel(w->form); }),
              WriteImageNotLoaded);
    EXPECT_EQ(writeBootLoader(), WriteImageNotLoaded);

    // An empty log and no restarts show that the loaded check comes before any contact with the
    // box, including the reset.
    EXPECT_TRUE(box->log().empty());
    EXPECT_EQ(box->restarts(), 0u);
}

TEST_F(Writers, BootLoaderPagesAscendWithThePageAt8000Last) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->clearLog();
    const auto before = UpdateFW->ProgressBar1->History().size();

    ASSERT_EQ(writeBootLoader(), 0);

    std::vector<std::uint16_t> expected;
    int steps = 0;
    // Pages run from 0x7000 to 0xFF00 in steps of 0x100; all-0xFF pages are skipped and give no
    // progress step.
    for (std::uint32_t a = 0x7000; a <= 0xFF00; a += 0x100) {
        const bool empty = std::all_of(bootloader_image_.begin() + a, bootloader_image_.begin() + a + 0x100,
                                       [](auto b) { return b == 0xFF; });
        if (empty) continue;
        ++steps;
        // The page at 0x8000 is left out of the ascending run because it is written last.
        if (a != 0x8000) expected.push_back(static_cast<std::uint16_t>(a));
    }
    // The page at 0x8000 is expected last in every case, even when it is empty, as the next test
    // shows.
    expected.push_back(0x8000);
    EXPECT_EQ(programmed(box->log(), true), expected);
    EXPECT_EQ(progressSince(before), progressOf(steps));
    // After a full boot-loader write, the box reports the new boot-loader version.
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
}

TEST_F(Writers, BootLoaderWithDataOnlyAtTheTopStillWritesThePageAt8000) {
    auto box = plugBox(OldVersion, OldVersion);
    bootloader_image_ = sim::erasedImage();
    // Multiplying by 7 and cutting to a byte gives every byte value across each page, so each of
    // the 16 pages from 0xF000 to 0xFF00 holds something.
    for (std::uint32_t a = 0xF000; a <= 0xFFFF; ++a) bootloader_image_[a] = static_cast<std::uint8_t>(a * 7);
    createWindow(false);
    box->clearLog();
    const auto before = UpdateFW->ProgressBar1->History().size();

    ASSERT_EQ(writeBootLoader(), 0);

    std::vector<std::uint16_t> expected;
    for (std::uint32_t a = 0xF000; a <= 0xFF00; a += 0x100) expected.push_back(static_cast<std::uint16_t>(a));
    expected.push_back(0x8000);
    EXPECT_EQ(programmed(box->log(), true), expected);
    // Only the 16 pages with data give progress steps; the forced write of the page at 0x8000 adds
    // none.
    EXPECT_EQ(progressSince(before), progressOf(16));
    const sim::Image flash = box->flash();
    // The page at 0x8000 is programmed with erased content, so it still reads as 0xFF.
    EXPECT_TRUE(std::all_of(flash.begin() + 0x8000, flash.begin() + 0x8100, [](auto b) { return b == 0xFF; }));
    EXPECT_TRUE(sameRange(flash, bootloader_image_, 0xF000, 0x1000));
}

struct PageFault {
    const char* name;
    sim::Fault fault;
    std::int32_t result;
};

class PageFaults : public Writers, public ::testing::WithParamInterface<PageFault> {};

TEST_P(PageFaults, APageTryReportsWhatFailed) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->injectFault(GetParam().fault);
    // A single page try returns 1 when the write fails, 2 when the read fails and 3 when the
    // read-back differs.
    EXPECT_EQ(writePage(0xFF00), GetParam().result);
    // The next try goes through.
    EXPECT_EQ(writePage(0xFF00), 0);
    EXPECT_TRUE(sameRange(box->flash(), bootloader_image_, 0xFF00, 0x100));
}

INSTANTIATE_TEST_SUITE_P(Faults, PageFaults,
                         ::testing::Values(PageFault{"WriteFails", sim::Fault::failOut(), 1},
                                           PageFault{"ReadFails", sim::Fault::failIn(), 2},
                                           PageFault{"ReadBackDiffers", sim::Fault::corruptReadBack(5, 0x10), 3}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Writers, APageIsTriedAgainAfterAFailedWriteOrReadBack) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->clearLog();
    box->injectFault(sim::Fault::failOut());
    box->injectFault(sim::Fault::corruptReadBack(3, 0x01));

    // The full boot-loader writer retries a page by itself, so both faults are absorbed and the
    // write still ends with 0.
    ASSERT_EQ(writeBootLoader(), 0);

    // The first page: the failed write sent no program command; the corrupted
    // read-back costs a second program command.
    const auto starts = programmed(box->log(), true);
    ASSERT_GE(starts.size(), 2u);
    // The first two program commands target the same page.
    EXPECT_EQ(starts[0], starts[1]);
    EXPECT_EQ(box->bootLoaderVersion(), NewBootLoader);
}

TEST_F(Writers, APageThatFailsSixteenTriesEndsTheBootLoaderWrite) {
    auto box = plugBox(OldVersion, OldVersion);
    createWindow(false);
    box->clearLog();
    for (int i = 0; i < 16; ++i) box->injectFault(sim::Fault::corruptReadBack(0, 0x01));

    // When one page uses up its tries, the full boot-loader write returns 1, unlike the 3 a single
    // page try gives for the same fault.
    EXPECT_EQ(writeBootLoader(), 1);

    const auto starts = programmed(box->log(), true);
    ASSERT_EQ(starts.size(), 16u);
    // All 16 program commands target the first page tried, so no later page is attempted.
    EXPECT_TRUE(std::all_of(starts.begin(), starts.end(), [&](auto s) { return s == starts[0]; }));
    // The bar does not reach 100 when the boot-loader write ends early.
    EXPECT_NE(UpdateFW->ProgressBar1->Position(), 100);
}

}  // namespace
