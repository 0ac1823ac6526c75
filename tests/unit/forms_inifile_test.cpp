// Settings files written by other editors: a byte-order mark at the start,
// lines that end in CR alone, and a mixture of line ends. The profile reader
// reads them as it reads a plain LF file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pexavo/platform/forms.h"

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

}  // namespace
