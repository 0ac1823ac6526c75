// The updater's window in a test: a scratch program folder with its settings
// file and the two HEX images, simulated boxes on the bus, the window created
// by the application object, and the message loop run until a condition holds.
// Header only: it calls the window library and the updater, which the support
// library does not link.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QxUpdateFW.h"
#include "UpdateFWThread.h"
#include "Versions.h"
#include "pexavo/forms.h"
#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/sim/box.h"
#include "pexavo/sim/flash.h"
#include "pexavowin.h"
#include "probes.h"
#include "wait.h"
#include "wire.h"

namespace testing_support {

// The versions the scratch settings name, and the images written for them.
inline const sim::Version NewFirmware = {0xF1, 0x92, 0x05, 0x12};
inline const sim::Version NewBootLoader = {0xF1, 0x93, 0x02, 0x06};
inline const sim::Version OldVersion = {0x01, 0x00, 0x00, 0x01};

// The block commands a box took, from its transfer log.
inline std::vector<wire::BlockCommand> blockCommands(const std::vector<sim::Transfer>& log) {
    std::vector<wire::BlockCommand> seen;
    for (const auto& t : log)
        if (t.ok)
            if (const auto command = wire::decodeBlockCommand(t.setup, t.out)) seen.push_back(*command);
    return seen;
}

// Start addresses of the flash ranges programmed through the boot-loader or
// through the firmware.
inline std::vector<std::uint16_t> programmed(const std::vector<sim::Transfer>& log, bool through_firmware) {
    const std::uint8_t ops = through_firmware ? wire::FirmwareOps : wire::BootLoaderOps;
    std::vector<std::uint16_t> starts;
    for (const auto& c : blockCommands(log))
        if (c.is(wire::ProgramRange, ops)) starts.push_back(c.first);
    return starts;
}

inline bool sameRange(const sim::Image& a, const std::vector<std::uint8_t>& b, std::size_t from, std::size_t count) {
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(from),
                      a.begin() + static_cast<std::ptrdiff_t>(from + count),
                      b.begin() + static_cast<std::ptrdiff_t>(from));
}

// `wanted` appear in `lines` in this order (others may stand between).
inline ::testing::AssertionResult inOrder(const std::vector<std::string>& lines,
                                          const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const auto& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) return ::testing::AssertionFailure() << "missing or out of order: \"" << w << "\"";
        ++at;
    }
    return ::testing::AssertionSuccess();
}

struct Settings {
    std::string firmware_version = "F1920512";
    std::string bootloader_version = "F1930206";
    int auto_update = 0;
    std::string firmware_filename = "fw.hex";
    std::string bootloader_filename = "bl.hex";
};

class UpdaterFixture : public ::testing::Test {
protected:
    // An update's fixed waits leave a restarting box little to spare (on the
    // kernel-driver road 380 ms of a 1000 ms wait, 19 ms at the tests' usual
    // scale), and the delays of a loaded machine's threads do not shrink with
    // the scale: at 0.2 a stall of 76 ms already lets the wait end before the
    // box is back. A test that runs an update runs it at a larger scale: 0.5
    // (190 ms to spare there) unless its length asks for less.
    static void leaveRoomForRestarts(double scale = 0.5) { platform::setTimeScale(scale); }

    void SetUp() override {
        ASSERT_NE(vcl::Application, nullptr);
        char pattern[] = "/tmp/pexavo-updater-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_EQ(mkdir((folder_ + "/FW").c_str(), 0700), 0);
        SetProgramPath(folder_ + "/TrelixUpDateFW");
        firmware_image_ = sim::makeFirmwareImage(NewFirmware);
        bootloader_image_ = sim::makeBootLoaderImage(NewBootLoader);
    }

    void TearDown() override {
        if (UpdateFW != nullptr) {
            stopWatching();
            runUntil([] { return UpdateFW->live_workers.load() == 0; });
        }
        for (auto& box : boxes_) box->unplug();
        SetProgramPath("");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A box on the bus, listed by the library once the window has started it.
    std::shared_ptr<sim::Box> plugBox(sim::Box::Options options) {
        options.instance = "6&u2&0&" + std::to_string(boxes_.size() + 1);
        auto box = sim::Box::create(options);
        box->plug();
        boxes_.push_back(box);
        return box;
    }

    std::shared_ptr<sim::Box> plugBox(std::optional<sim::Version> firmware, sim::Version bootloader) {
        sim::Box::Options options;
        options.firmwareVersion = firmware;
        options.bootLoaderVersion = bootloader;
        return plugBox(options);
    }

    // A box on the older versions whose firmware and boot-loader are both of
    // the kind reached only through the kernel driver.
    static sim::Box::Options oldKernelBoxOptions() {
        sim::Box::Options options;
        options.firmwareVersion = OldVersion;
        options.bootLoaderVersion = OldVersion;
        options.kernelDriverFirmware = true;
        options.kernelDriverBootLoader = true;
        return options;
    }
    std::shared_ptr<sim::Box> plugOldKernelBox() { return plugBox(oldKernelBoxOptions()); }
    // Such a box, not plugged yet: the test plugs it where it needs it.
    std::shared_ptr<sim::Box> unpluggedOldKernelBox(const std::string& instance) {
        sim::Box::Options options = oldKernelBoxOptions();
        options.instance = instance;
        auto box = sim::Box::create(options);
        boxes_.push_back(box);
        return box;
    }

    void writeFiles(const Settings& settings = {}) {
        std::ofstream ini(folder_ + "/TrelixUpDateFW.ini");
        ini << "[VortanUpdateTool]\r\n"
            << "software_version=V1.1.1\r\n"
            << "box_bootloader_version=" << settings.bootloader_version << "\r\n"
            << "box_firmware_version=" << settings.firmware_version << "\r\n"
            << "box_auto_update=" << settings.auto_update << "\r\n"
            << "box_firmware_filename=" << settings.firmware_filename << "\r\n"
            << "box_bootloader_filename =" << settings.bootloader_filename << "\r\n";
        std::ofstream(folder_ + "/FW/fw.hex", std::ios::binary) << sim::intelHex(firmware_image_);
        std::ofstream(folder_ + "/FW/bl.hex", std::ios::binary) << sim::intelHex(bootloader_image_);
    }

    // Creates the window (its FormCreate starts the library, reads the
    // settings, loads the images and arms a timer) and waits until the library
    // lists the boxes plugged so far. With `watching` false both timers go off
    // before any tick, so a test drives the window itself.
    void createWindow(bool watching, const Settings& settings = {}) {
        writeFiles(settings);
        vcl::Application->CreateForm(UpdateFW);
        ASSERT_NE(UpdateFW, nullptr);
        if (!watching) stopWatching();
        ASSERT_TRUE(UpdateFW->firmware_loaded && UpdateFW->bootloader_loaded);
        const int expected = static_cast<int>(std::count_if(
            boxes_.begin(), boxes_.end(), [](const auto& b) { return b->plugged() && !b->onKernelDriver(); }));
        ASSERT_TRUE(waitUntil([&] { return deviceCount() == expected; }));
        platform::clearShownMessages();
    }

    void stopWatching() {
        UpdateFW->CnTimerDriverCheck->SetEnabled(false);
        UpdateFW->CnTimerBoxCount->SetEnabled(false);
    }

    // Runs the message loop until `done` holds, with a generous real-time limit.
    static bool runUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
        return vcl::Application->RunUntil(done, limit);
    }

    // Clicks the update button's handler and runs the loop until the update's
    // completion handler has run and its worker is gone; then the watch timer
    // it armed is switched off again.
    bool runUpdate() {
        UpdateFW->btn_update_fwClick(nullptr);
        return runUntilUpdateEnds();
    }
    static bool runUntilUpdateEnds() {
        return runUntil([] {
            if (UpdateFW->btn_update_fw->Caption() != TUpdateFW::UpdateCaption) return false;
            UpdateFW->CnTimerDriverCheck->SetEnabled(false);
            UpdateFW->CnTimerBoxCount->SetEnabled(false);
            return UpdateFW->live_workers.load() == 0;
        });
    }

    // The captions lab_process showed, in order, from the window's output.
    static std::vector<std::string> statusLines() {
        // A caption change is written as: lab_process: "text" (a caption set
        // again unchanged writes nothing).
        const std::string prefix = "lab_process: \"";
        std::vector<std::string> lines;
        const auto output = UpdateFW->OutputSince(0);
        EXPECT_TRUE(output) << "the window wrote more lines than it keeps";
        for (const auto& line : output.value_or(std::vector<std::string>{}))
            if (line.rfind(prefix, 0) == 0 && line.size() > prefix.size())
                lines.push_back(line.substr(prefix.size(), line.size() - prefix.size() - 1));
        return lines;
    }
    static bool statusShown(const std::string& text) {
        const auto lines = statusLines();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

    // Runs the loop until `timer` has been switched on again `n` times after a
    // tick switched it off: n watch cycles of that timer have ended. `each`
    // runs between all messages meanwhile.
    static bool cycles(vcl::TCnTimer* timer, int n, const std::function<void()>& each = {}) {
        bool was_on = timer->Enabled();
        int count = 0;
        return runUntil([&] {
            if (each) each();
            const bool on = timer->Enabled();
            if (on && !was_on) ++count;
            was_on = on;
            return count >= n;
        });
    }

    static std::vector<std::string> dialogTexts() {
        std::vector<std::string> texts;
        for (const auto& m : platform::shownMessages()) texts.push_back(m.text);
        return texts;
    }

    std::string folder_;
    sim::Image firmware_image_;
    sim::Image bootloader_image_;
    std::vector<std::shared_ptr<sim::Box>> boxes_;
};

// Runs `body` on an update worker of the window (a real worker thread, whose
// synchronous calls the message loop serves) and returns its result.
class WriterRun : public UpdateFWThread {
public:
    WriterRun(TUpdateFW* form_, std::function<std::int32_t(UpdateFWThread*)> body, std::shared_ptr<std::int32_t> result)
        : UpdateFWThread(true, form_), body_(std::move(body)), result_(std::move(result)) {}

    static std::int32_t run(TUpdateFW* form_, std::function<std::int32_t(UpdateFWThread*)> body) {
        auto result = std::make_shared<std::int32_t>(-1000);
        auto finished = std::make_shared<bool>(false);
        auto* worker = new WriterRun(form_, std::move(body), result);
        worker->OnTerminate = [finished](vcl::TObject*) { *finished = true; };
        worker->Start();
        const bool done = vcl::Application->RunUntil(
            [&] { return *finished && form_->live_workers.load() == 0; }, std::chrono::seconds(90));
        EXPECT_TRUE(done) << "the writer did not end";
        return *result;
    }

protected:
    void Execute() override { *result_ = body_(this); }

private:
    std::function<std::int32_t(UpdateFWThread*)> body_;
    std::shared_ptr<std::int32_t> result_;
};

}  // namespace testing_support
