// Restarts of a simulated box: reset and run take it off the bus and bring it
// back in its boot-loader or its firmware, as a new attachment.
#include <gtest/gtest.h>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/sim/box.h"
#include "sim_protocol.h"
#include "wait.h"

using sim_support::BootLoaderOps;
using sim_support::blockCommand;
using sim_support::Bytes;
using sim_support::exchange;
using sim_support::FirmwareOps;
using sim_support::Framed;
using sim_support::readUnit;
using sim_support::runApplication;
using sim_support::sendOut;
using sim_support::TreeHandle;
using sim_support::writeUnit;

namespace {

// The tree is one instance for the whole process, so a box still attached after one test would
// show in the counts and path lists of the next. Each test here lets its boxes go out of scope,
// and DestroyedBoxLeavesTheBusAndCancelsItsEvents shows that this takes them off the tree.
platform::DeviceTree& tree() { return platform::DeviceTree::instance(); }

// Lists the path of every entry the tree has under one interface GUID. Comparing the result with a
// one-element vector checks both that the box is there and that nothing else, such as a stale
// attachment, is.
std::vector<std::string> pathsUnder(const GUID& guid) {
    std::vector<std::string> paths;
    for (const auto& info : tree().present(guid)) paths.push_back(info.path);
    return paths;
}

// Versions as General command 0 reports them: fw_version, bl_version.
std::pair<Bytes, Bytes> versions(platform::UsbDevice& device) {
    // The reply is expected to hold 25 data bytes. Bytes 17 to 20 are taken as the firmware
    // version and 21 to 24 as the boot-loader version, four bytes each. Any other size returns two
    // empty vectors, so the caller's comparison fails instead of reading past the end.
    const auto reply = exchange(device, {0x00, 0x00}, 22);
    EXPECT_TRUE(reply.ok);
    if (reply.data.size() != 25) return {};
    return {Bytes(reply.data.begin() + 17, reply.data.begin() + 21), Bytes(reply.data.begin() + 21, reply.data.end())};
}

// With bootLoader set, {0xC8, 0x00} goes first and must be echoed with a zero third byte;
// PowerUpHonoursTheResetFlag shows that it sets the flag which sends the next start into the
// boot-loader. The framed reset {0x00, 0x01} is then sent and one more restart awaited. An ASSERT
// here returns only from this helper, so the calling test carries on after a failure.
void resetInto(sim::Box& box, bool bootLoader) {
    // Read before the reset is sent, so a restart that completes before waitForRestarts is reached
    // is still counted.
    const std::size_t before = box.restarts();
    if (bootLoader) {
        ASSERT_EQ(exchange(box, {0xC8, 0x00}, 0).data, (Bytes{0xC8, 0x00, 0x00}));
    }
    ASSERT_TRUE(sendOut(box, Framed, {0x00, 0x01}));
    ASSERT_TRUE(box.waitForRestarts(before + 1));
}

// Where the run lands depends on the flash: RunStartsTheFirmwareOnlyWhenTheFlashHoldsOne shows
// that it ends in the boot-loader when there is no firmware. In either case exactly one restart
// follows, and it is awaited here.
void runFirmware(sim::Box& box) {
    const std::size_t before = box.restarts();
    ASSERT_TRUE(runApplication(box));
    ASSERT_TRUE(box.waitForRestarts(before + 1));
}

// What the updater does with a firmware image through the boot-loader.
void writeThroughBootLoader(sim::Box& box, const sim::Image& image) {
    // After this command the box has no firmware to run, as
    // RunStartsTheFirmwareOnlyWhenTheFlashHoldsOne shows. NewImagesChangeWhatTheBoxReports then
    // expects the first 0x8000 bytes of flash to equal the image, so blocks that are all 0xFF can
    // be skipped.
    ASSERT_TRUE(blockCommand(box, 0x04, 0x01));
    // This makes 32 blocks of 0x400 bytes, at offsets 0x0000 to 0x7C00; the largest offset fits
    // the 16-bit address passed to writeUnit.
    for (std::uint32_t block = 0; block < 0x8000; block += 0x400) {
        const Bytes data(image.begin() + block, image.begin() + block + 0x400);
        if (data == Bytes(0x400, 0xFF)) continue;
        ASSERT_TRUE(writeUnit(box, BootLoaderOps, 0, static_cast<std::uint16_t>(block), data));
        // Each block is read back at once, so a bad write fails at its own block.
        ASSERT_EQ(readUnit(box, BootLoaderOps, 0, static_cast<std::uint16_t>(block), 0x400).data, data);
    }
}

// Sleeps long enough for any restart of `box` to have ended several times over.
void outwaitRestart(const sim::Box::Options& options) {
    // With offBusMs 10000 and no leave delay this is 30000 before scaling. The callers check that
    // something did not happen, so there is no event they could wait for instead.
    platform::sleepScaled(3 * (options.leaveDelayMs + options.offBusMs));
}

TEST(Restart, ResetWithoutFlagComesBackInFirmwareAsANewAttachment) {
    auto box = sim::Box::create();
    box->plug();
    const std::uint64_t first = box->attachment();
    // Zero is taken as no attachment.
    ASSERT_NE(first, 0u);
    EXPECT_EQ(pathsUnder(sim::BoxInterfaceGuid), std::vector<std::string>{box->path()});
    auto handle = TreeHandle::open(box->path());
    ASSERT_TRUE(handle);
    ASSERT_TRUE(exchange(*handle, {0x00, 0x00}, 22).ok);

    // The reset is sent through the handle of the first attachment, which is the handle that goes
    // stale below.
    ASSERT_TRUE(sendOut(*handle, Framed, {0x00, 0x01}));
    EXPECT_FALSE(sim_support::takeIn(*handle, Framed, 3).ok) << "a reset has no reply";
    // The box is off the bus for a few milliseconds only, too short for this
    // thread to be sure to see it; that it left shows in what came back.
    ASSERT_TRUE(box->waitForRestarts(1));
    EXPECT_TRUE(box->plugged()) << "the cable is still in";

    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
    EXPECT_NE(box->attachment(), first);
    const auto present = tree().present(sim::BoxInterfaceGuid);
    ASSERT_EQ(present.size(), 1u) << "the earlier attachment left the tree";
    EXPECT_EQ(present[0].attachment, box->attachment());
    EXPECT_EQ(present[0].path, box->path());
    EXPECT_FALSE(exchange(*handle, {0x00, 0x00}, 22).ok) << "the handle of the earlier attachment is stale";
    auto fresh = TreeHandle::open(box->path());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(exchange(*fresh, {0x00, 0x00}, 22).ok);
}

TEST(Restart, ResetFlagSendsTheBoxIntoItsBootLoaderOnce) {
    auto box = sim::Box::create();
    box->plug();
    resetInto(*box, true);
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    EXPECT_FALSE(box->resetFlag()) << "the boot-loader takes the flag";
    // In the boot-loader, general command 0 gets no good reply, while the boot-loader's own unit
    // read (space 2, address 0, three bytes) answers.
    EXPECT_FALSE(exchange(*box, {0x00, 0x00}, 22).ok);
    EXPECT_EQ(readUnit(*box, BootLoaderOps, 2, 0, 3).data, (Bytes{0x1E, 0x95, 0x41}));

    // The legacy command sets the same flag.
    runFirmware(*box);
    ASSERT_EQ(box->mode(), sim::Mode::Firmware);
    // {0x00, 0x02} is echoed with a zero status. The next reset, sent without 0xC8, still lands in
    // the boot-loader, which shows that this command set the flag.
    ASSERT_EQ(exchange(*box, {0x00, 0x02}, 0).data, (Bytes{0x00, 0x02, 0x00}));
    resetInto(*box, false);
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    // Without the flag the next reset runs the firmware again.
    runFirmware(*box);
    resetInto(*box, false);
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
}

TEST(Restart, BoxAnswersNothingBetweenResetAndLeaving) {
    // Long enough that the box is still about to leave, or off the bus, when
    // a descheduled test thread sends its next transfers.
    sim::Box::Options options;
    options.leaveDelayMs = 10000;
    auto box = sim::Box::create(options);
    box->plug();
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x01}));
    // The reset was accepted, and until the box leaves, each further OUT, framed or block, is
    // refused. The 10000 ms leave delay keeps the box in that state for both sends.
    EXPECT_FALSE(sendOut(*box, Framed, {0x00, 0x00}));
    EXPECT_FALSE(sendOut(*box, sim_support::Block, {0x16, 0x13, 0, 0, 0, 0}));
    ASSERT_TRUE(box->waitForRestarts(1));
    // Once back, after the long leave delay and the off-bus time, the box answers normally, so the
    // refused transfers left no trace.
    EXPECT_TRUE(exchange(*box, {0x00, 0x00}, 22).ok);
}

TEST(Restart, RunStartsTheFirmwareOnlyWhenTheFlashHoldsOne) {
    sim::Box::Options options;
    // Starting in the boot-loader with the default flash, the first run reaches the firmware, so
    // the default flash holds a firmware.
    options.mode = sim::Mode::BootLoader;
    auto box = sim::Box::create(options);
    box->plug();
    runFirmware(*box);
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);

    resetInto(*box, true);
    // Clears the firmware as writeThroughBootLoader does, but nothing is written before the run.
    ASSERT_TRUE(blockCommand(*box, 0x04, 0x01));
    runFirmware(*box);
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader) << "nothing to run: back in the boot-loader";
    EXPECT_TRUE(readUnit(*box, BootLoaderOps, 2, 0, 3).ok);
}

TEST(Restart, RunNeedsItsZeroLengthOutRightAfterTheCommand) {
    sim::Box::Options options;
    options.mode = sim::Mode::BootLoader;
    auto box = sim::Box::create(options);
    box->plug();
    // The run command is sent, then a unit read comes between it and the zero-length OUT, so the
    // OUT stands alone.
    ASSERT_TRUE(blockCommand(*box, 0x04, 0x03));
    ASSERT_TRUE(readUnit(*box, BootLoaderOps, 2, 0, 3).ok);
    EXPECT_TRUE(sendOut(*box, sim_support::Block, {})) << "a lone zero-length OUT does nothing";
    // No event is expected, so the test sleeps past any restart and only then checks that the
    // counter is still 0, the mode is unchanged and the box is on the bus.
    outwaitRestart(options);
    EXPECT_EQ(box->restarts(), 0u);
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    EXPECT_TRUE(box->onBus());
}

TEST(Restart, NewImagesChangeWhatTheBoxReports) {
    auto box = sim::Box::create();
    box->plug();
    // A fresh box reports the same four bytes for both versions.
    EXPECT_EQ(versions(*box), std::make_pair(Bytes{0x01, 0x00, 0x00, 0x01}, Bytes{0x01, 0x00, 0x00, 0x01}));

    // The firmware through the boot-loader, as the updater writes it.
    const sim::Image firmware = sim::makeFirmwareImage({0x02, 0x03, 0x04, 0x05});
    resetInto(*box, true);
    ASSERT_EQ(box->mode(), sim::Mode::BootLoader);
    writeThroughBootLoader(*box, firmware);
    runFirmware(*box);
    ASSERT_EQ(box->mode(), sim::Mode::Firmware);
    // Only the firmware version is checked here; the boot-loader version is checked once its pages
    // are written.
    EXPECT_EQ(versions(*box).first, (Bytes{0x02, 0x03, 0x04, 0x05}));
    const auto flash = box->flash();
    // For this to hold, the 0xFF blocks that writeThroughBootLoader skipped must read as 0xFF too.
    EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 0x8000), Bytes(firmware.begin(), firmware.begin() + 0x8000));

    // The boot-loader through the firmware, page by page: no erase, no restart.
    const sim::Image bootLoader = sim::makeBootLoaderImage({0x01, 0x00, 0x00, 0x02});
    // Pages 0x7000 to 0xFF00 in steps of 0x100, each fitting the 16-bit address. A page of all
    // 0xFF is skipped, except page 0x8000, which is written even when blank.
    for (std::uint32_t page = 0x7000; page < 0x10000; page += 0x100) {
        const Bytes data(bootLoader.begin() + page, bootLoader.begin() + page + 0x100);
        if (data == Bytes(0x100, 0xFF) && page != 0x8000) continue;
        ASSERT_TRUE(writeUnit(*box, FirmwareOps, 0, static_cast<std::uint16_t>(page), data));
        ASSERT_EQ(readUnit(*box, FirmwareOps, 0, static_cast<std::uint16_t>(page), 0x100).data, data);
    }
    // The running firmware reports the new boot-loader version at once, without a restart.
    EXPECT_EQ(versions(*box), std::make_pair(Bytes{0x02, 0x03, 0x04, 0x05}, Bytes{0x01, 0x00, 0x00, 0x02}));
    // The two restarts are the reset into the boot-loader and the run; the page writes added none.
    EXPECT_EQ(box->restarts(), 2u);
}

TEST(Restart, UnplugDuringARestartCancelsTheReturn) {
    // Off the bus long enough for the unplug to fall inside the restart even
    // when the test thread is descheduled for a while.
    sim::Box::Options options;
    options.offBusMs = 10000;
    auto box = sim::Box::create(options);
    box->plug();
    ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x01}));
    // The unplug must come after the box has left the bus, so that it cancels the pending return
    // and not a reset that has not yet begun.
    ASSERT_TRUE(box->waitOffBus());
    box->unplug();
    outwaitRestart(options);
    EXPECT_FALSE(box->onBus());
    // The counter stays 0, so a cancelled return is not counted as a restart.
    EXPECT_EQ(box->restarts(), 0u);
    // present() with no GUID is used here to list every entry, and it lists none.
    EXPECT_TRUE(tree().present().empty());

    // Plugged again it powers up once, with one attachment (the return that
    // was cancelled was due long before now).
    box->plug();
    // The new plug uses the default delays, so those are the ones outwaited.
    outwaitRestart(sim::Box::Options{});
    // Exactly one entry: the one from powering up after the plug, with no late return from the
    // cancelled restart.
    EXPECT_EQ(tree().present().size(), 1u);
    EXPECT_TRUE(exchange(*box, {0x00, 0x00}, 22).ok);
}

TEST(Restart, PowerUpHonoursTheResetFlag) {
    auto box = sim::Box::create();
    box->plug();
    // Sets the reset flag; the unplug that follows involves no restart.
    ASSERT_TRUE(exchange(*box, {0xC8, 0x00}, 0).ok);
    box->unplug();
    EXPECT_TRUE(tree().present().empty());
    box->plug();
    // The power-up takes the flag, so the next plug comes up in the firmware.
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    box->unplug();
    box->plug();
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
}

TEST(Restart, DestroyedBoxLeavesTheBusAndCancelsItsEvents) {
    sim::Box::Options options;
    {
        // This box is destroyed while its restart is still pending.
        auto box = sim::Box::create(options);
        box->plug();
        ASSERT_TRUE(sendOut(*box, Framed, {0x00, 0x01}));
    }
    {
        auto box = sim::Box::create(options);
        box->plug();
        // Only the second box is listed, because the first left the tree when it was destroyed.
        ASSERT_EQ(tree().present().size(), 1u);
    }
    EXPECT_TRUE(tree().present().empty());
    // Long enough for the first box's return to have come due, had it not been cancelled.
    outwaitRestart(options);
    EXPECT_TRUE(tree().present().empty()) << "the first box must not come back";
}

TEST(Restart, OlderCodeIsOnTheKernelDriverInterface) {
    sim::Box::Options options;
    // The kernel-driver path checked below is built from this instance string.
    options.instance = "7&old&0&1";
    // With both images on the kernel-driver interface, nothing is listed under the box GUID while
    // either is running.
    options.kernelDriverFirmware = true;
    options.kernelDriverBootLoader = true;
    auto box = sim::Box::create(options);
    box->plug();
    EXPECT_TRUE(box->onKernelDriver());
    EXPECT_TRUE(pathsUnder(sim::BoxInterfaceGuid).empty());
    EXPECT_EQ(pathsUnder(sim::KernelDriverInterfaceGuid), std::vector<std::string>{sim::kernelDriverPath("7&old&0&1")});
    EXPECT_EQ(box->kernelPath(), sim::kernelDriverPath("7&old&0&1"));
    // The kernel path is distinct from path(), and only the kernel path is in the tree here.
    EXPECT_NE(box->kernelPath(), box->path());
    auto handle = TreeHandle::open(box->kernelPath());
    ASSERT_TRUE(handle);
    EXPECT_TRUE(exchange(*handle, {0x00, 0x00}, 22).ok) << "the same protocol";

    // Its old boot-loader is on the kernel driver too; the new firmware is not.
    resetInto(*box, true);
    EXPECT_EQ(box->mode(), sim::Mode::BootLoader);
    EXPECT_TRUE(box->onKernelDriver());
    writeThroughBootLoader(*box, sim::makeFirmwareImage({0x02, 0x00, 0x00, 0x00}));
    // The image just written is not on the kernel driver, so after the run the box leaves the
    // kernel-driver interface and appears under the box GUID at path().
    runFirmware(*box);
    EXPECT_EQ(box->mode(), sim::Mode::Firmware);
    EXPECT_FALSE(box->onKernelDriver());
    EXPECT_TRUE(pathsUnder(sim::KernelDriverInterfaceGuid).empty());
    EXPECT_EQ(pathsUnder(sim::BoxInterfaceGuid), std::vector<std::string>{box->path()});
}

TEST(Restart, HeldBoxCannotBeOpenedAcrossRestarts) {
    auto box = sim::Box::create();
    // Held before it is plugged: every open of its path fails. The hold survives a restart, as the
    // open after resetInto shows, and ends only with setHeldElsewhere(false).
    box->setHeldElsewhere(true);
    box->plug();
    EXPECT_FALSE(TreeHandle::open(box->path()));
    resetInto(*box, false);
    EXPECT_FALSE(TreeHandle::open(box->path()));
    box->setHeldElsewhere(false);
    EXPECT_TRUE(TreeHandle::open(box->path()));
}

TEST(Paths, BoxAndRawInterfaces) {
    // boxPath builds the whole path from the instance string, and the text is compared in full.
    EXPECT_EQ(sim::boxPath("6&1a2b3c4d&0&1"),
              "\\\\?\\usb#vid_04d8&pid_ed1e#6&1a2b3c4d&0&1#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}");
    EXPECT_EQ(sim::guidText(sim::BoxInterfaceGuid), "{423980e8-e1c8-407c-8d5e-aaa9bff390e3}");
    const std::string odd = "\\\\?\\usb#vid_04d8&pid_ed1f#1#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}";
    // A raw interface is a tree entry with no box behind it, at a path that boxPath did not build.
    // Its path carries the box GUID text, and it is listed under that GUID.
    const std::uint64_t raw = sim::plugRawInterface(odd);
    EXPECT_EQ(pathsUnder(sim::BoxInterfaceGuid), std::vector<std::string>{odd});
    auto handle = TreeHandle::open(odd);
    ASSERT_TRUE(handle);
    // The handle opens, but the framed transfer fails because no box answers.
    EXPECT_FALSE(sendOut(*handle, Framed, {0x00, 0x00}));
    // unplug with the returned id reports true and removes the entry, so later tests see an empty
    // tree.
    EXPECT_TRUE(tree().unplug(raw));
}

}  // namespace
