// Settings files written by other editors: a byte-order mark at the start,
// lines that end in CR alone, and a mixture of line ends. The profile reader
// reads them as it reads a plain LF file. Lines of any length, and what else
// than a regular file may stand at the name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pexavo/forms.h"

namespace fs = std::filesystem;

namespace {

struct Lookup {
    std::string section;
    std::string key;
    std::string expected;
};

struct FileCase {
    const char* name;
    std::string text;
    std::vector<Lookup> lookups;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

const std::string Bom = "\xEF\xBB\xBF";

class ProfileFile : public ::testing::TestWithParam<FileCase> {
protected:
    fs::path folder = fs::temp_directory_path() / ("pexavo-ini-" + std::to_string(getpid()));
    void SetUp() override { fs::create_directories(folder); }
    void TearDown() override { fs::remove_all(folder); }
};

TEST_P(ProfileFile, ReadsEveryKeyOfItsLine) {
    const FileCase& c = GetParam();
    const fs::path path = folder / "settings.ini";
    std::ofstream(path, std::ios::binary) << c.text;
    vcl::TIniFile ini(path.string());
    for (const Lookup& l : c.lookups)
        EXPECT_EQ(ini.ReadString(l.section, l.key, "fallback"), l.expected) << l.section << " / " << l.key;
}

const std::vector<Lookup> TwoKeys = {{"VortanUpdateTool", "box_firmware_version", "F1920513"},
                                     {"VortanUpdateTool", "box_auto_update", "1"},
                                     {"VortanUpdateTool", "absent", "fallback"}};

INSTANTIATE_TEST_SUITE_P(
    Files, ProfileFile,
    ::testing::Values(
        FileCase{"ByteOrderMarkBeforeTheFirstSection",
                 Bom + "[VortanUpdateTool]\r\nbox_firmware_version=F1920513\r\nbox_auto_update=1\r\n", TwoKeys},
        // Before any section, the mark must not turn into part of a key's name.
        FileCase{"ByteOrderMarkBeforeAKeyOfTheNamelessSection",
                 Bom + "first=1\n[VortanUpdateTool]\nbox_firmware_version=F1920513\nbox_auto_update=1\n",
                 {{"", "first", "1"}, {"VortanUpdateTool", "box_auto_update", "1"}}},
        // Only a mark at the very start is skipped; elsewhere the bytes are text.
        FileCase{"ByteOrderMarkLaterIsText",
                 "[VortanUpdateTool]\n" + Bom + "box_firmware_version=F1920513\nbox_auto_update=1\n",
                 {{"VortanUpdateTool", "box_firmware_version", "fallback"},
                  {"VortanUpdateTool", Bom + "box_firmware_version", "F1920513"}}},
        FileCase{"CarriageReturnsOnly", "[VortanUpdateTool]\rbox_firmware_version=F1920513\rbox_auto_update=1\r",
                 TwoKeys},
        FileCase{"CarriageReturnsOnlyNoneAtTheEnd",
                 "[VortanUpdateTool]\rbox_firmware_version=F1920513\rbox_auto_update=1", TwoKeys},
        FileCase{"LoneCarriageReturnInsideCrLf",
                 "[VortanUpdateTool]\r\nbox_firmware_version=F1920513\rbox_auto_update=1\r\n", TwoKeys},
        // CR CR LF: a line that ends in CR, then an empty line that ends in CR LF.
        FileCase{"CarriageReturnBeforeCrLf",
                 "[VortanUpdateTool]\r\r\nbox_firmware_version=F1920513\r\r\nbox_auto_update=1\r\r\n", TwoKeys},
        FileCase{"LineFeedCarriageReturnIsTwoLineEnds",
                 "[VortanUpdateTool]\n\rbox_firmware_version=F1920513\n\rbox_auto_update=1\n\r", TwoKeys},
        // A section header ended by CR alone is still only the header; the next
        // section's keys are not read as this section's.
        FileCase{"CarriageReturnsBetweenSections",
                 Bom + "[Other]\rbox_auto_update=9\r[VortanUpdateTool]\rbox_auto_update=1\r"
                       "box_firmware_version=\"F1920513\"\r[Late]\rbox_firmware_version=late\r",
                 {{"VortanUpdateTool", "box_firmware_version", "F1920513"},
                  {"VortanUpdateTool", "box_auto_update", "1"},
                  {"Other", "box_auto_update", "9"},
                  {"Late", "box_firmware_version", "late"}}},
        FileCase{"OnlyAByteOrderMark", Bom, {{"VortanUpdateTool", "box_auto_update", "fallback"}}}),
    [](const ::testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

// Lines far longer than the reader's buffer: what is read of them is what a
// short line gives, a value cut at 2047 characters.
const std::string Huge(200000, 'v');
const std::string Blanks(100000, ' ');
const std::string Section = "[VortanUpdateTool]\n";

INSTANTIATE_TEST_SUITE_P(
    LongLines, ProfileFile,
    ::testing::Values(
        FileCase{"LongValue", Section + "key=" + Huge + "\n", {{"VortanUpdateTool", "key", Huge.substr(0, 2047)}}},
        FileCase{"LongQuotedValue", Section + "key=\"" + Huge + "\"\n",
                 {{"VortanUpdateTool", "key", Huge.substr(0, 2047)}}},
        FileCase{"LongValueOpenedByAQuoteOnly", Section + "key=\"" + Huge + "\n",
                 {{"VortanUpdateTool", "key", "\"" + Huge.substr(0, 2046)}}},
        // The quotes of a value of 2048 and 2049 characters: both go.
        FileCase{"QuotedValuesAtTheCut",
                 Section + "a=\"" + Huge.substr(0, 2046) + "\"\nb=\"" + Huge.substr(0, 2047) + "\"\n",
                 {{"VortanUpdateTool", "a", Huge.substr(0, 2046)}, {"VortanUpdateTool", "b", Huge.substr(0, 2047)}}},
        FileCase{"BlanksAroundNamesAndValues",
                 Section + Blanks + "key" + Blanks + "=" + Blanks + "'quoted'" + Blanks + "\n" + Blanks + "[" + Blanks +
                     "Next" + Blanks + "]" + Blanks + "\nkey=next\n",
                 {{"VortanUpdateTool", "key", "quoted"}, {"Next", "key", "next"}}},
        FileCase{"BlanksInsideAValueAreKept", Section + "key=a" + Blanks + "b\n",
                 {{"VortanUpdateTool", "key", "a" + Blanks.substr(0, 2046)}}},
        // A long line that is not the key's, before the key.
        FileCase{"LongLinesBeforeTheKey",
                 Section + "key" + Huge + "=no\n;" + Huge + "\n[" + Huge + "\nkey=" + Huge.substr(0, 5) + "\n",
                 {{"VortanUpdateTool", "key", Huge.substr(0, 5)}, {"VortanUpdateTool", "key" + Huge, "no"}}},
        FileCase{"LongSectionName", "[" + Huge + "]\nkey=in the long one\n" + Section + "key=1\n",
                 {{Huge, "key", "in the long one"}, {Huge + "v", "key", "fallback"}, {"VortanUpdateTool", "key", "1"}}}),
    [](const ::testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

// Only a regular file is read, opened once and without blocking: at any other
// name the reader finds no file and every value is its fallback.
TEST(ProfileFileAtTheName, OnlyARegularFileIsRead) {
    const fs::path folder = fs::temp_directory_path() / ("pexavo-ini-open-" + std::to_string(getpid()));
    fs::create_directories(folder);
    std::ofstream(folder / "regular.ini", std::ios::binary) << "[VortanUpdateTool]\nkey=read\n";
    fs::create_symlink(folder / "regular.ini", folder / "link.ini");
    ASSERT_EQ(mkfifo((folder / "fifo.ini").c_str(), 0600), 0);  // no writer: a blocking open waits for ever
    struct Case {
        const char* name;
        fs::path path;
        bool read;
    };
    const Case cases[] = {
        {"a regular file", folder / "regular.ini", true},
        {"a link to a regular file", folder / "link.ini", true},
        {"nothing", folder / "absent.ini", false},
        {"a folder", folder, false},
        {"a FIFO", folder / "fifo.ini", false},
        {"a device that never ends", "/dev/zero", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const vcl::TIniFile ini(c.path.string());
        EXPECT_EQ(ini.Exists(), c.read);
        EXPECT_EQ(ini.ReadString("VortanUpdateTool", "key", "fallback"), c.read ? "read" : "fallback");
    }
    // What was opened is read, even when the name goes meanwhile.
    const vcl::TIniFile ini((folder / "regular.ini").string());
    fs::remove(folder / "regular.ini");
    EXPECT_EQ(ini.ReadString("VortanUpdateTool", "key", "fallback"), "read");
    fs::remove_all(folder);
}

}  // namespace
