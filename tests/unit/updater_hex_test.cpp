// The Intel HEX reader: records, line ends, cut files, checksums, and the
// count that must not be mistaken for a checksum failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "Comm.h"
#include "pexavo/sim/flash.h"

namespace {

namespace fs = std::filesystem;

class HexFile : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("updater_hex_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const std::string& contents, const std::string& name = "image.hex") {
        const fs::path path = folder_ / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    // Reads `contents` into a fresh image preset to `fill`.
    IntelHexReadResult read(const std::string& contents, std::uint8_t fill = 0xFF) {
        image_.assign(65536, fill);
        return ReadIntelHexFileChecked(write(contents), 65536, image_.data());
    }

    std::size_t bytesOtherThan(std::uint8_t value) const {
        std::size_t n = 0;
        for (auto b : image_) n += b != value;
        return n;
    }

    fs::path folder_;
    std::vector<std::uint8_t> image_;
};

struct HexCase {
    const char* name;
    std::string contents;
    std::int32_t code;
};
void PrintTo(const HexCase& c, std::ostream* out) { *out << c.name; }

class HexCodes : public HexFile, public ::testing::WithParamInterface<HexCase> {};

TEST_P(HexCodes, ReturnsTheCodeOfTheFile) {
    const auto result = read(GetParam().contents);
    EXPECT_EQ(result.code, GetParam().code);
    EXPECT_EQ(ReadIntelHexFile(write(GetParam().contents, "again.hex"), 65536, image_.data()), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Files, HexCodes,
    ::testing::Values(
        HexCase{"EndOfFileOnly", ":00000001FF\r\n", 0},
        HexCase{"OneRecordCrLf", ":0100000041BE\r\n:00000001FF\r\n", 1},
        HexCase{"OneRecordLf", ":0100000041BE\n:00000001FF\n", 1},
        HexCase{"OneRecordCr", ":0100000041BE\r:00000001FF\r", 1},
        HexCase{"LowerCase", ":0100000041be\r\n:00000001ff\r\n", 1},
        HexCase{"Empty", "", -1},
        HexCase{"BlankLineBetween", ":0100000041BE\r\n\r\n:00000001FF\r\n", -1},
        HexCase{"BeginsWithBlankLine", "\r\n:0100000041BE\r\n:00000001FF\r\n", -1},
        HexCase{"BeginsWithBlank", " :0100000041BE\r\n:00000001FF\r\n", -1},
        HexCase{"BeginsWithByteOrderMark", "\xEF\xBB\xBF:0100000041BE\r\n:00000001FF\r\n", -1},
        HexCase{"BlankLineAtEndWithoutEnd", ":0100000041BE\r\n\r\n", -1},
        HexCase{"NothingReadAfterEnd", ":0100000041BE\r\n:00000001FF\r\n\r\n\r\ngarbage\n", 1},
        HexCase{"NoEndRecord", ":0200000041427B\r\n:0100100043AC\r\n", 3},
        HexCase{"LineFeedLastByteWithoutEnd", ":0100000041BE\n", 1},
        HexCase{"CutHeaderAtEnd", ":0100000041BE\r\n:000000", -2},
        HexCase{"CutHeaderNineCharacters", ":0100000041BE\r\n:00000001F", -2},
        HexCase{"HeaderOfTenCharactersIsWhole", ":0100000041BE\r\n:00000001FF", 1},
        HexCase{"DataRunsPastEnd", ":10000000001122334455", -2},
        HexCase{"ChecksumFails", ":0100000041BC\r\n:00000001FF\r\n", 0x90FE},
        HexCase{"SecondRecordChecksumFails", ":0100000041BE\r\n:0100010042BD\r\n", 0x9001}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(HexFile, MissingFileGivesMinusOneAndLeavesTheImage) {
    image_.assign(65536, 0xAA);
    EXPECT_EQ(ReadIntelHexFile((folder_ / "absent.hex").string(), 65536, image_.data()), -1);
    EXPECT_EQ(bytesOtherThan(0xAA), 0u);
}

TEST_F(HexFile, FileThatAnotherOpenerHoldsIsNotRead) {
    const auto path = (folder_ / "held.hex").string();
    std::ofstream(path) << ":0100000041BE\r\n:00000001FF\r\n";
    const int held = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    image_.assign(65536, 0xAA);
    EXPECT_EQ(ReadIntelHexFile(path, 65536, image_.data()), -1);
    ::close(held);
    EXPECT_EQ(ReadIntelHexFile(path, 65536, image_.data()), 1);
}

TEST_F(HexFile, StoresOnlyTheDataBytes) {
    const auto result = read(":0100000041BE\r\n:00000001FF\r\n");
    EXPECT_FALSE(result.Failed());
    EXPECT_EQ(image_[0], 0x41);
    EXPECT_EQ(bytesOtherThan(0xFF), 1u);
}

TEST_F(HexFile, ChecksumFailureKeepsTheBytesStoredBeforeIt) {
    const auto result = read(":0100000041BC\r\n:00000001FF\r\n");
    EXPECT_TRUE(result.checksum_failed);
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(image_[0], 0x41);
}

TEST_F(HexFile, AddressesWrapAtSixtyFourKilobytes) {
    // 16 bytes 00..0F at 0xFFF8: the last 8 land at 0x0000..0x0007.
    std::string record = ":10FFF800";
    unsigned sum = 0x10 + 0xFF + 0xF8;
    for (unsigned k = 0; k < 16; ++k) {
        char pair[8];
        std::snprintf(pair, sizeof pair, "%02X", k);
        record += pair;
        sum += k;
    }
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%02X", (0x100 - sum % 256) % 256);
    const auto result = read(record + checksum + "\r\n:00000001FF\r\n");
    ASSERT_EQ(result.code, 16);
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(image_[0xFFF8 + k], k);
        EXPECT_EQ(image_[k], 8 + k);
    }
    EXPECT_EQ(image_[8], 0xFF);
}

TEST_F(HexFile, NonHexadecimalPairReadsAsZero) {
    // "ZZ" reads 00, so the checksum FF matches 01 + 00.
    const auto result = read(":01000000ZZFF\r\n:00000001FF\r\n", 0xAA);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(image_[0], 0x00);
}

TEST_F(HexFile, ExtendedAddressChangesNoAddressAndLaterRecordWins) {
    const auto result = read(
        ":020000040001F9\r\n"  // extended linear address 0x0001xxxx: passed over
        ":0100100041AE\r\n"
        ":0100100042AD\r\n"
        ":00000001FF\r\n");
    EXPECT_EQ(result.code, 2);  // both records counted
    EXPECT_EQ(image_[0x0010], 0x42);
    EXPECT_EQ(bytesOtherThan(0xFF), 1u);
}

TEST_F(HexFile, CountEqualToAChecksumCodeIsNoFailure) {
    // 0x9001 data bytes: the count has the value of a checksum failure code.
    std::string contents;
    const std::size_t total = 0x9001;
    for (std::size_t address = 0; address < total; address += 16) {
        const std::size_t n = std::min<std::size_t>(16, total - address);
        char head[32];
        std::snprintf(head, sizeof head, ":%02zX%04zX00", n, address);
        contents += head;
        unsigned sum = static_cast<unsigned>(n + (address >> 8) + (address & 0xFF));
        for (std::size_t k = 0; k < n; ++k) {
            contents += "5A";
            sum += 0x5A;
        }
        char checksum[32];
        std::snprintf(checksum, sizeof checksum, "%02X\r\n", (0x100 - sum % 256) % 256);
        contents += checksum;
    }
    contents += ":00000001FF\r\n";
    const auto result = read(contents);
    EXPECT_EQ(result.code, 0x9001);
    EXPECT_FALSE(result.checksum_failed);
    EXPECT_FALSE(result.Failed());
    EXPECT_EQ(image_[0x9000], 0x5A);
    EXPECT_EQ(image_[0x9001], 0xFF);
}

TEST_F(HexFile, ReadsBackTheImagesTheBoxIsGiven) {
    const sim::Image firmware = sim::makeFirmwareImage({0xF1, 0x92, 0x05, 0x12});
    const sim::Image bootloader = sim::makeBootLoaderImage({0xF1, 0x93, 0x02, 0x06});
    for (const sim::Image* source : {&firmware, &bootloader}) {
        const auto result = read(sim::intelHex(*source));
        EXPECT_GT(result.code, 0);
        EXPECT_FALSE(result.Failed());
        EXPECT_TRUE(image_ == *source);
    }
}

}  // namespace
