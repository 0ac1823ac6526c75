// Version texts, configured versions and the lower-byte scan.
#include <gtest/gtest.h>

#include <string>

#include "Versions.h"

namespace {

// One table row: four version bytes and the text they must format to.
struct FormatCase {
    VersionBytes bytes;
    const char* text;
};

// Each byte becomes two upper-case hexadecimal digits, in byte order; for example {0xAB, 0xCD,
// 0xEF, 0x01} gives "ABCDEF01", and 0x05 in the last byte gives "05" there.
TEST(VersionText, TwoUpperCaseDigitsPerByteFirstByteFirst) {
    const FormatCase cases[] = {
        {{0x1E, 0x95, 0x41, 0x00}, "1E954100"}, {{0x00, 0x00, 0x00, 0x05}, "00000005"},
        {{0x10, 0x00, 0x00, 0x00}, "10000000"}, {{0xAB, 0xCD, 0xEF, 0x01}, "ABCDEF01"},
        {{0xFF, 0xFF, 0xFF, 0xFF}, "FFFFFFFF"},
    };
    for (const auto& c : cases) EXPECT_EQ(FormatVersionText(c.bytes.data()), c.text);
}

struct ParseCase {
    const char* text;
    VersionBytes bytes;
};

// The text is cut into the pairs at characters 0-1, 2-3, 4-5 and 6-7 with no trimming. A pair
// holding anything that is not a hexadecimal digit reads 0, a missing pair reads 0, and a single
// last digit reads on its own; so " F1920512" yields the pairs " F", "19", "20" and "51", which
// give 00 19 20 51.
TEST(ConfiguredVersion, PairsReadAsHexadecimalOrZero) {
    const ParseCase cases[] = {
        {"F1920512", {0xF1, 0x92, 0x05, 0x12}},
        {"f1920512", {0xF1, 0x92, 0x05, 0x12}},
        {"F19Z0512", {0xF1, 0x00, 0x05, 0x12}},   // 9Z is no number
        {" F1920512", {0x00, 0x19, 0x20, 0x51}},  // pairs from the untrimmed text
        {"+1-20512", {0x00, 0x00, 0x05, 0x12}},   // signs are no hexadecimal digits
        {"F19205 2", {0xF1, 0x92, 0x05, 0x00}},   // a blank inside a pair
        {"F192051", {0xF1, 0x92, 0x05, 0x01}},    // a lone last digit is still a number
        {"F19205", {0xF1, 0x92, 0x05, 0x00}},     // no pair at all reads 0
        {"", {0x00, 0x00, 0x00, 0x00}},
        {"GHIJKLMN", {0x00, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(ParseConfiguredVersion(c.text), c.bytes) << '"' << c.text << '"';
}

struct UsableCase {
    const char* firmware;
    const char* bootloader;
    bool usable;
};

// Both texts must be exactly eight characters once blanks and tabs are trimmed from their ends.
// The digits themselves are not checked, a blank inside the text counts toward the eight, and a
// text of blanks alone trims to nothing.
TEST(ConfiguredVersion, UsableWhenBothAreEightCharactersOnceTrimmed) {
    const UsableCase cases[] = {
        {"F1920512", "F1930206", true},   {"f19Z0512", "F1930206", true},  // digits are not checked
        {" F1920512", "F1930206\t", true}, {"F192051", "F1930206", false},
        {"F1920512", "", false},          {"", "F1930206", false},
        {"F1920 512", "F1930206", false}, {"        ", "F1930206", false},
        {"F19205123", "F1930206", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ConfiguredVersionsUsable(c.firmware, c.bootloader), c.usable)
            << '"' << c.firmware << "\" \"" << c.bootloader << '"';
}

// One scan row: the box's firmware and boot-loader bytes, the configured texts, and the expected
// position and lower flags.
struct ScanCase {
    const char* name;
    VersionBytes box_fw, box_bl;
    const char* configured_fw;
    const char* configured_bl;
    int position;
    bool fw_lower, bl_lower;
};

// The scan walks positions 0 to 3 and compares both parts' bytes as unsigned values. A higher byte
// does not stop it; the first position where either part is lower ends it. "higher then lower"
// shows this: 02 > 01 at position 0 goes on, and 00 < 05 at position 1 stops it.
TEST(LowerByteScan, StopsAtTheFirstPositionWithALowerByte) {
    const ScanCase cases[] = {
        {"equal", {0xF1, 0x92, 0x05, 0x12}, {0xF1, 0x93, 0x02, 0x06}, "F1920512", "F1930206", -1, false, false},
        {"higher then lower", {0x02, 0x00, 0x00, 0x00}, {0xF1, 0x93, 0x02, 0x06}, "01050000", "F1930206", 1, true,
         false},
        {"boot-loader lower, firmware higher", {0xF2, 0x00, 0x00, 0x00}, {0x00, 0x93, 0x02, 0x06}, "F1920512",
         "F1930206", 0, false, true},
        {"unsigned compare", {0xF1, 0x92, 0x05, 0x12}, {0xF1, 0x93, 0x02, 0x06}, "05000000", "05000000", -1, false,
         false},
        {"last byte lower", {0xF1, 0x92, 0x05, 0x11}, {0xF1, 0x93, 0x02, 0x06}, "F1920512", "F1930206", 3, true,
         false},
        {"firmware first, boot-loader later", {0x00, 0x92, 0x05, 0x12}, {0xF1, 0x93, 0x00, 0x06}, "F1920512",
         "F1930206", 0, true, false},
        {"both at one position", {0xF1, 0x00, 0x05, 0x12}, {0xF1, 0x00, 0x02, 0x06}, "F1920512", "F1930206", 1,
         true, true},
        {"pair that is no number", {0xF1, 0x00, 0x05, 0x12}, {0xF1, 0x93, 0x02, 0x06}, "F19Z0512", "F1930206", -1,
         false, false},
        // A part cut short reads erased: older, also against a configured FF byte.
        {"firmware erased", {0xFF, 0xFF, 0xFF, 0xFF}, {0xF1, 0x93, 0x02, 0x06}, "F1920512", "F1930206", 0, true,
         false},
        {"boot-loader erased", {0xF1, 0x92, 0x05, 0x12}, {0xFF, 0xFF, 0xFF, 0xFF}, "F1920512", "F1930206", 0, false,
         true},
        {"erased against FF", {0xFF, 0xFF, 0xFF, 0xFF}, {0xF1, 0x93, 0x02, 0x06}, "FFFFFFFF", "F1930206", 0, true,
         false},
        {"three FF bytes are a version", {0xFF, 0xFF, 0xFF, 0x00}, {0xF1, 0x93, 0x02, 0x06}, "F1920512",
         "F1930206", 3, true, false},
    };
    // The configured texts go through the same parser as above, so a pair that is no number meets
    // the box's byte as 0.
    for (const auto& c : cases) {
        const LowerByteScan scan = ScanLowerBytes(c.box_fw.data(), c.box_bl.data(),
                                                  ParseConfiguredVersion(c.configured_fw),
                                                  ParseConfiguredVersion(c.configured_bl));
        EXPECT_EQ(scan.position, c.position) << c.name;
        EXPECT_EQ(scan.firmware_lower, c.fw_lower) << c.name;
        EXPECT_EQ(scan.bootloader_lower, c.bl_lower) << c.name;
        // Older() is true exactly when a lower byte was found, that is when the position is not
        // -1.
        EXPECT_EQ(scan.Older(), c.position >= 0) << c.name;
    }
}

// FirstLowerByte scans one part in the same way: F2 is higher than F1 at position 0, and the scan
// then stops at position 1, where 00 < 93.
TEST(LowerByteScan, OnePartAloneIgnoresHigherBytes) {
    const VersionBytes configured = ParseConfiguredVersion("F1930206");
    const VersionBytes later_lower = {0xF2, 0x00, 0x00, 0x00};
    const VersionBytes equal = {0xF1, 0x93, 0x02, 0x06};
    const VersionBytes last_lower = {0xF1, 0x93, 0x02, 0x05};
    EXPECT_EQ(FirstLowerByte(later_lower.data(), configured), 1);
    EXPECT_EQ(FirstLowerByte(equal.data(), configured), -1);
    EXPECT_EQ(FirstLowerByte(last_lower.data(), configured), 3);
    const VersionBytes erased = {0xFF, 0xFF, 0xFF, 0xFF};
    // A box whose four bytes are all FF counts as lower at position 0, even though FF is not below
    // any configured byte there.
    EXPECT_EQ(FirstLowerByte(erased.data(), configured), 0);
}

}  // namespace
