// Boxes described in PEXAVO_SIM_BOXES: the description parser, the boot of one
// process, and a whole process that links the simulator and starts with its boxes plugged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pexavo/platform/devices.h"
#include "pexavo/sim/boot.h"
#include "sim_protocol.h"

namespace {

// In a child started by the tests below, report what the process found on the
// bus before main: one line per interface, "guid path".
[[maybe_unused]] const bool childReported = [] {
    // A child started by runChild is this same test binary, so this initializer runs before main
    // in every copy. Without PEXAVO_SIM_BOOT_CHILD it yields false and the tests run as usual.
    // With it, the boxes must already be on the device tree when this runs, because the child
    // prints them and never reaches main.
    if (std::getenv("PEXAVO_SIM_BOOT_CHILD") == nullptr) return false;
    for (const auto& info : platform::DeviceTree::instance().present())
        std::printf("%s %s\n", sim::guidText(info.guid).c_str(), info.path.c_str());
    std::fflush(stdout);
    // _Exit does not flush stdio buffers, so the explicit fflush above is what gets the lines into
    // the pipe. Exiting here also keeps gtest from running the suite a second time inside the
    // child.
    std::_Exit(0);
}();

// Exit code and merged stdout and stderr of one child; status stays -1 when popen fails or the
// child did not exit normally.
struct ChildResult {
    int status = -1;
    std::string output;
};

// Re-runs the current executable through /proc/<pid>/exe with the two variables set for that
// command only. The box text sits inside single quotes so the shell passes its ampersands,
// semicolons and backslashes untouched. 2>&1 lets a boot error show up in the same output.
ChildResult runChild(const std::string& boxes) {
    const std::string command = "PEXAVO_SIM_BOOT_CHILD=1 PEXAVO_SIM_BOXES='" + boxes + "' /proc/" +
                                std::to_string(getpid()) + "/exe 2>&1";
    ChildResult result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) result.output += buffer;
    const int status = pclose(pipe);
    // A child killed by a signal counts as -1, not as any exit code.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Parsing `value` throws, and says `reason`.
void ExpectRefused(const std::string& value, const std::string& reason) {
    // A parse that returns is a failure; an exception of any other type propagates and gtest
    // reports it. The reason only has to appear somewhere inside what().
    try {
        sim::parseBoxDescriptions(value);
        ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
}

// Every key in a single description. Hex keys ignore case (bl=0a0B0c0D gives 0A 0B 0C 0D). The
// instance "A&1" is kept as written. held lands on the description, not on Box::Options.
TEST(BoxDescriptions, KeysSetTheOptions) {
    const auto descriptions = sim::parseBoxDescriptions(
        "instance=A&1,mode=bootloader,fw=01020304,bl=0a0B0c0D,fwdriver=kernel,bldriver=winusb,id=1E9441,"
        "mcusn=000102030405060708090A,boxsn=1122334455667788,extsn=00112233445566778899AABBCCDDEEFF,"
        "vcc1=3290,vcc3=3310,vcc5=4950,leave=5,offbus=250,held=1");
    ASSERT_EQ(descriptions.size(), 1u);
    const sim::BoxDescription& description = descriptions[0];
    const sim::Box::Options& o = description.options;
    EXPECT_FALSE(description.raw);
    EXPECT_TRUE(description.held);
    EXPECT_EQ(o.instance, "A&1");
    EXPECT_EQ(o.mode, sim::Mode::BootLoader);
    EXPECT_EQ(o.firmwareVersion, (sim::Version{1, 2, 3, 4}));
    EXPECT_EQ(o.bootLoaderVersion, (sim::Version{0x0A, 0x0B, 0x0C, 0x0D}));
    EXPECT_TRUE(o.kernelDriverFirmware);
    EXPECT_FALSE(o.kernelDriverBootLoader);
    EXPECT_EQ(o.deviceId, (sim::DeviceId{0x1E, 0x94, 0x41}));
    // mcusn has 11 bytes, so index 10 is its last; boxsn has 8 and extsn 16, so the checks below
    // also look at their last bytes.
    EXPECT_EQ(o.mcuSerial[10], 0x0A);
    EXPECT_EQ(o.boxSerial[7], 0x88);
    EXPECT_EQ(o.externalSerial[15], 0xFF);
    EXPECT_EQ(o.vcc1, 3290);
    EXPECT_EQ(o.vcc3, 3310);
    EXPECT_EQ(o.vcc5, 4950);
    EXPECT_EQ(o.leaveDelayMs, 5u);
    EXPECT_EQ(o.offBusMs, 250u);
}

TEST(BoxDescriptions, ListsDefaultsAndRawInterfaces) {
    // Spaces around the whole value are dropped and the empty entry between ";;" adds nothing, so
    // four segments give three descriptions. Inside the C++ literal each backslash is doubled, so
    // the raw path really begins with two backslashes. guid=kernel names the kernel-driver
    // interface GUID.
    const auto descriptions = sim::parseBoxDescriptions(" fw=none ; raw=\\\\?\\usb#vid_04d8&pid_ed1f#x#{y},guid=kernel;;mode=firmware ");
    ASSERT_EQ(descriptions.size(), 3u);
    // A box without an instance gets a default that ends in its box number: 1 here. The raw
    // interface is skipped when counting, so the third description is box 2.
    EXPECT_EQ(descriptions[0].options.instance, "6&1a2b3c4d&0&1");
    EXPECT_FALSE(descriptions[0].options.firmwareVersion.has_value());
    EXPECT_TRUE(descriptions[1].raw);
    EXPECT_EQ(descriptions[1].rawPath, "\\\\?\\usb#vid_04d8&pid_ed1f#x#{y}");
    EXPECT_EQ(descriptions[1].rawGuid, sim::KernelDriverInterfaceGuid);
    EXPECT_EQ(descriptions[2].options.instance, "6&1a2b3c4d&0&2") << "raw interfaces take no box number";
    // An empty variable describes no boxes rather than being refused.
    EXPECT_TRUE(sim::parseBoxDescriptions("").empty());
}

TEST(BoxDescriptions, FileWithOneBoxPerLine) {
    const std::string file = ::testing::TempDir() + "sim_boxes.txt";
    {
        std::ofstream out(file);
        // The comment line, the blank line, the CRLF ending and the leading spaces must all
        // vanish, leaving exactly two boxes.
        out << "# two boxes\n\ninstance=first\r\n  instance=second,mode=bootloader\n";
    }
    const auto descriptions = sim::parseBoxDescriptions("@" + file);
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(descriptions[0].options.instance, "first");
    EXPECT_EQ(descriptions[1].options.instance, "second");
    EXPECT_EQ(descriptions[1].options.mode, sim::Mode::BootLoader);
    std::remove(file.c_str());
    // Once the file is gone, the same "@" value is refused instead of producing an empty list.
    EXPECT_THROW(sim::parseBoxDescriptions("@" + file), std::invalid_argument);
}

// A box list is read only from a regular file, and within bounds: what else
// stands at the name is refused at once, neither waited on nor read for ever.
TEST(BoxDescriptions, BoxListsOnlyFromRegularFilesWithinBounds) {
    // The pid in the folder name keeps separate runs from sharing a folder; mkdir fails if the
    // folder already exists.
    const std::string folder = ::testing::TempDir() + "sim_box_lists_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(folder + "/" + name, std::ios::binary) << text;
        return folder + "/" + name;
    };
    // n descriptions, each ended by `end`.
    auto list = [](int n, char end) {
        std::string all;
        // With end '\n' this is a list file; with ';' it is the same list written straight into
        // the variable.
        for (int i = 0; i < n; ++i) all += "instance=b" + std::to_string(i) + end;
        return all;
    };
    const std::string fifo = folder + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a blocking open waits for ever

    struct Case {
        const char* name;
        std::string value;
        // A count of zero means the value must be refused, giving reason.
        std::size_t descriptions;  // 0: refused
        const char* reason;
    };
    // 127 boxes pass and 128 fail, in a file and in the variable alike. A comment line of exactly
    // 4096 characters ('#' plus 4095) passes. A 5010-character line fails, and the message gives
    // its line number counted from 1. A FIFO, /dev/zero and a folder must all fail before any
    // read; parsing the FIFO would hang if it were opened and waited on.
    const Case cases[] = {
        {"the most boxes", "@" + write("most", list(127, '\n')), 127, ""},
        {"the most boxes in the variable", list(127, ';'), 127, ""},
        {"a long comment", "@" + write("comment", "#" + std::string(4095, 'c') + "\ninstance=a\n"), 1, ""},
        {"one more", "@" + write("too_many", list(128, '\n')), 0, "more than 127 boxes"},
        {"one more in the variable", list(128, ';'), 0, "more than 127 boxes"},
        {"a line too long", "@" + write("long", "instance=a\ninstance=" + std::string(5000, 'x') + "\n"), 0,
         "line 2 is longer than 4096 characters"},
        {"a FIFO", "@" + fifo, 0, "not a regular file"},
        {"a device that never ends", "@/dev/zero", 0, "not a regular file"},
        {"a folder", "@" + folder, 0, "not a regular file"},
        {"nothing", "@" + folder + "/absent", 0, "cannot read box list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.descriptions != 0) {
            EXPECT_EQ(sim::parseBoxDescriptions(c.value).size(), c.descriptions);
            continue;
        }
        ExpectRefused(c.value, c.reason);
    }
    // Removes only what was created; "absent" was never made, and the folder must be empty before
    // rmdir.
    for (const char* name : {"most", "comment", "too_many", "long", "fifo"}) std::remove((folder + "/" + name).c_str());
    rmdir(folder.c_str());
}

TEST(BoxDescriptions, BadSpecsAreRefused) {
    // Each entry breaks a single rule. An unknown key or value name, hex that is too short or not
    // hex, a held value other than 1, an id of only two bytes, a voltage out of range or negative,
    // an empty value, a key with no "=", guid with no raw, and an unknown guid name. bl=none is
    // refused even though fw=none is accepted.
    const char* bad[] = {
        "colour=blue",  "fw=010203",    "fw=0102030G",         "bl=none", "mode=running", "held=yes",
        "id=1E95",      "vcc1=70000",   "vcc3=-1",             "leave=", "instance",      "raw=",
        "guid=kernel",  "raw=x,guid=y", "fwdriver=usb",        "instance=",
    };
    for (const char* description : bad) EXPECT_THROW(sim::parseBoxDescriptions(description), std::invalid_argument) << description;
}

// A box that the program would never reach: a second box at the same device
// path (paths match without regard to case), or a path longer than the 239
// characters the library lists.
TEST(BoxDescriptions, BoxesNeverReachedAreRefused) {
    // The simulated path adds boxPath("").size() characters to the instance. The refusal below
    // names an instance of 175 characters and a path of 240, so that prefix is 65 characters and
    // the longest accepted instance is 239 - 65 = 174.
    const std::size_t longest = 239 - sim::boxPath("").size();
    struct Case {
        const char* name;
        std::string value;
        const char* reason;  // empty: accepted
    };
    // A clash also catches a default: box 2's default instance is the one box 1 already took
    // explicitly. "A" and "A1" differ, so a shared prefix is no clash.
    const Case cases[] = {
        {"one instance twice", "instance=A,fw=01010101;instance=A,fw=02020202", "instance A is already that of box 1; each box needs an instance of its own"},
        {"in another case", "instance=box;raw=x;instance=BOX", "instance BOX is already that of box 1 (box): case does not tell instances apart"},
        {"a default taken before", "instance=6&1a2b3c4d&0&2;fw=none", "instance 6&1a2b3c4d&0&2 is already that of box 1"},
        {"the longest path listed", "instance=" + std::string(longest, 'i'), ""},
        {"one character more", "instance=" + std::string(longest + 1, 'i'),
         "instance of 175 characters: its interface path would have 240 characters"},
        {"distinct instances", "instance=A;instance=B;instance=A1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty reason marks a value that must parse.
        if (*c.reason == '\0') {
            EXPECT_NO_THROW(sim::parseBoxDescriptions(c.value));
            continue;
        }
        ExpectRefused(c.value, c.reason);
    }
}

// Three entries start two boxes, because the raw interface is plugged on the device tree but is
// not a Box. The raw entry has no guid key, yet it is listed under BoxInterfaceGuid, and the tree
// keeps the order of the description.
TEST(Boot, FromEnvironmentOncePerProcess) {
    ASSERT_EQ(setenv("PEXAVO_SIM_BOXES", "instance=A,fw=02000000;raw=\\\\?\\usb#odd;instance=B,mode=bootloader", 1),
              0);
    const auto boxes = sim::bootFromEnvironment();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0]->path(), sim::boxPath("A"));
    EXPECT_EQ(boxes[0]->mode(), sim::Mode::Firmware);
    EXPECT_EQ(boxes[0]->firmwareVersion(), (sim::Version{2, 0, 0, 0}));
    EXPECT_EQ(boxes[1]->mode(), sim::Mode::BootLoader);
    std::vector<std::string> paths;
    for (const auto& info : platform::DeviceTree::instance().present(sim::BoxInterfaceGuid))
        paths.push_back(info.path);
    EXPECT_EQ(paths, (std::vector<std::string>{sim::boxPath("A"), "\\\\?\\usb#odd", sim::boxPath("B")}));

    // Later calls return the same shared pointers, not new boxes, and bootedBoxes gives them too.
    // The tree still holds three interfaces, so the second call plugged nothing.
    EXPECT_EQ(sim::bootFromEnvironment(), boxes);
    EXPECT_EQ(sim::bootedBoxes(), boxes);
    EXPECT_EQ(platform::DeviceTree::instance().present().size(), 3u) << "nothing plugged twice";
}

TEST(Boot, WholeProcessStartsWithItsBoxesPlugged) {
    // Box two has fw=none, so with no firmware it runs its boot loader. Its bldriver=kernel then
    // puts it under the kernel-driver GUID at kernelDriverPath. Box three is held but is still
    // listed at its box path.
    const auto child = runChild("instance=one;instance=two,fw=none,bldriver=kernel;instance=three,held=1");
    EXPECT_EQ(child.status, 0) << child.output;
    const std::string box = sim::guidText(sim::BoxInterfaceGuid) + " ";
    const std::string kernel = sim::guidText(sim::KernelDriverInterfaceGuid) + " ";
    EXPECT_EQ(child.output, box + sim::boxPath("one") + "\n" + kernel + sim::kernelDriverPath("two") + "\n" + box +
                                sim::boxPath("three") + "\n");
}

TEST(Boot, WholeProcessStopsOnABadSpec) {
    const auto child = runChild("instance=one,colour=blue");
    // A bad description ends the child with 127 before its own code reports anything, and the
    // parser's reason reaches the merged output.
    EXPECT_EQ(child.status, 127);
    EXPECT_NE(child.output.find("unknown key colour"), std::string::npos) << child.output;
}

}  // namespace
