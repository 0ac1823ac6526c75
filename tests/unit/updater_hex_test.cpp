// The Intel HEX reader: records, line ends, cut files, checksums, and the
// count that must not be mistaken for a checksum failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "Comm.h"
#include "pexavo/sim/flash.h"
#include "wait.h"

namespace {

namespace fs = std::filesystem;

class HexFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder's name joins the process id and the test's name, so tests and test processes
        // running at the same time never share files.
        folder_ = fs::temp_directory_path() /
                  ("updater_hex_" + std::to_string(::getpid()) + "_" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(folder_);
    }
    void TearDown() override { fs::remove_all(folder_); }

    std::string write(const std::string& contents, const std::string& name = "image.hex") {
        const fs::path path = folder_ / name;
        // Binary mode writes every byte as given, so the CR, LF and CR LF cases reach the reader
        // untouched.
        std::ofstream(path, std::ios::binary) << contents;
        return path.string();
    }

    // Reads `contents` into a fresh image preset to `fill`.
    IntelHexReadResult read(const std::string& contents, std::uint8_t fill = 0xFF) {
        // Each read refills all 65536 bytes with `fill`, so bytesOtherThan counts only what this
        // read stored.
        image_.assign(65536, fill);
        return ReadIntelHexFileChecked(write(contents), 65536, image_.data());
    }

    // Counts the image bytes that differ from `value`: one record storing 0x41 over a 0xFF fill
    // gives 1.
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

// Hands out a text in pieces of at most `piece` bytes, then the end of the
// file (or a read error), so a test sees every edge of the reader's buffer.
class PiecesSource : public HexByteSource {
public:
    // `piece` caps every read; `fail_at_end` makes the read after the last byte return -1 instead
    // of 0.
    PiecesSource(std::string text, std::size_t piece, bool fail_at_end = false)
        : text_(std::move(text)), piece_(piece), fail_at_end_(fail_at_end) {}
    long Read(std::uint8_t* buffer, std::size_t size) override {
        // The hook runs before any bytes of this read are handed out, so it sees the reader's
        // state between two reads.
        if (on_read) on_read(handed_);
        // The smallest of the caller's buffer, the piece and what is left: a 15-byte text with
        // pieces of 11 hands 11, then 4, then 0.
        const std::size_t n = std::min({size, piece_, text_.size() - handed_});
        if (n == 0) return fail_at_end_ ? -1 : 0;
        std::memcpy(buffer, text_.data() + handed_, n);
        handed_ += n;
        // Only reads that hand out bytes are recorded here, since the end-of-file read returns
        // above.
        largest_request = std::max(largest_request, size);
        return static_cast<long>(n);
    }
    // Called at every read with the number of bytes handed out before it.
    std::function<void(std::size_t)> on_read;
    std::size_t largest_request = 0;

private:
    std::string text_;
    std::size_t piece_;
    bool fail_at_end_;
    std::size_t handed_ = 0;
};

TEST_P(HexCodes, ReturnsTheCodeOfTheFile) {
    const auto result = read(GetParam().contents);
    EXPECT_EQ(result.code, GetParam().code);
    // The plain reader must return the same code as the checked one's `code` field.
    EXPECT_EQ(ReadIntelHexFile(write(GetParam().contents, "again.hex"), 65536, image_.data()), GetParam().code);
    // The same whatever pieces the file arrives in.
    for (std::size_t piece : {1u, 2u, 11u}) {
        PiecesSource source(GetParam().contents, piece);
        std::vector<std::uint8_t> image(65536, 0xFF);
        EXPECT_EQ(ReadIntelHex(source, 65536, image.data()).code, GetParam().code) << "pieces of " << piece;
    }
}

// A positive code counts the data bytes stored: NoEndRecord gives 2 + 1 = 3. Anything before the
// first record gives -1, a header or data cut off gives -2, and the checksum cases give the codes
// shown.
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
    // A missing file gives -1, and every 0xAA byte of the image stays.
    EXPECT_EQ(ReadIntelHexFile((folder_ / "absent.hex").string(), 65536, image_.data()), -1);
    EXPECT_EQ(bytesOtherThan(0xAA), 0u);
}

TEST_F(HexFile, FileThatAnotherOpenerHoldsIsNotRead) {
    const auto path = (folder_ / "held.hex").string();
    std::ofstream(path) << ":0100000041BE\r\n:00000001FF\r\n";
    const int held = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    // An exclusive flock on another descriptor makes the reader return -1; once that descriptor is
    // closed, the same file reads its 1 byte.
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
    // The end record stores nothing, so exactly one byte differs from the fill.
    EXPECT_EQ(bytesOtherThan(0xFF), 1u);
}

TEST_F(HexFile, ChecksumFailureKeepsTheBytesStoredBeforeIt) {
    // The first record's checksum is wrong (BC where BE fits), yet its byte was already stored
    // when the failure was found.
    const auto result = read(":0100000041BC\r\n:00000001FF\r\n");
    EXPECT_TRUE(result.checksum_failed);
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(image_[0], 0x41);
}

TEST_F(HexFile, AddressesWrapAtSixtyFourKilobytes) {
    // 16 bytes 00..0F at 0xFFF8: the last 8 land at 0x0000..0x0007.
    std::string record = ":10FFF800";
    // The sum takes the count and both address bytes (type 00 adds nothing). With data 0 to 15
    // adding 120, it is 16 + 255 + 248 + 120 = 639, and 639 % 256 = 127, so the checksum is 0x100
    // - 127 = 0x81.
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
    // All 16 bytes are counted, the wrapped ones too.
    ASSERT_EQ(result.code, 16);
    for (unsigned k = 0; k < 8; ++k) {
        EXPECT_EQ(image_[0xFFF8 + k], k);
        EXPECT_EQ(image_[k], 8 + k);
    }
    // The wrap stops at 0x0007, so the next byte keeps the fill.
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
    // The type 04 record adds no bytes to the count and moves no address; the second write at
    // 0x0010 replaces the first, so only one byte differs.
    EXPECT_EQ(result.code, 2);  // both records counted
    EXPECT_EQ(image_[0x0010], 0x42);
    EXPECT_EQ(bytesOtherThan(0xFF), 1u);
}

TEST_F(HexFile, CountEqualToAChecksumCodeIsNoFailure) {
    // 0x9001 data bytes: the count has the value of a checksum failure code.
    std::string contents;
    // 0x9001 is 36865 bytes: 2304 full records of 16, then one of 1 byte at 0x9000.
    const std::size_t total = 0x9001;
    for (std::size_t address = 0; address < total; address += 16) {
        const std::size_t n = std::min<std::size_t>(16, total - address);
        char head[32];
        std::snprintf(head, sizeof head, ":%02zX%04zX00", n, address);
        contents += head;
        // The sum takes the count and both address bytes; type 00 adds nothing.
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
    // The code alone equals the second-record checksum code; `checksum_failed` and Failed() are
    // what tell the two apart.
    EXPECT_EQ(result.code, 0x9001);
    EXPECT_FALSE(result.checksum_failed);
    EXPECT_FALSE(result.Failed());
    EXPECT_EQ(image_[0x9000], 0x5A);
    EXPECT_EQ(image_[0x9001], 0xFF);
}

// Data records of 255 bytes 0x5A each, at ascending addresses.
std::string fullRecords(std::size_t records) {
    std::string text;
    for (std::size_t r = 0; r < records; ++r) {
        // Each record of 255 bytes begins where the last ended, modulo 64 KiB, so long runs wrap
        // around the image.
        const std::size_t address = (r * 255) % 65536;
        char head[32];
        std::snprintf(head, sizeof head, ":FF%04zX00", address);
        text += head;
        // 0xFF is the count byte; the address bytes follow, and type 00 adds nothing.
        unsigned sum = static_cast<unsigned>(0xFF + (address >> 8) + (address & 0xFF));
        for (int k = 0; k < 255; ++k) {
            text += "5A";
            sum += 0x5A;
        }
        char checksum[8];
        std::snprintf(checksum, sizeof checksum, "%02X\r\n", (0x100 - sum % 256) % 256);
        text += checksum;
    }
    return text;
}

// The fourth argument caps the count: 4 records make 1020 bytes, exactly the limit, while 5 make
// 1275 and stop at 1000. A later checksum failure still gives its code, and at MostStoredBytes one
// full record plus one byte counts 256.
TEST(HexCount, StopsAtItsLargestValueInsteadOfOverflowing) {
    // A file would need more than 2^31 data bytes to reach the real limit; the
    // same reader with a lower limit shows what happens there.
    struct Case {
        std::size_t records;
        std::string tail;
        std::int32_t limit;
        std::int32_t code;
        bool checksum_failed;
    };
    const Case cases[] = {
        {4, ":00000001FF\r\n", 1020, 1020, false},   // exactly the limit
        {5, ":00000001FF\r\n", 1000, 1000, false},   // past it
        {5, "", 1000, 1000, false},                  // no end record
        {5, ":0100000041BC\r\n", 1000, 0x90FE, true},  // a later checksum failure still tells
        {1, ":0100000041BE\r\n", MostStoredBytes, 256, false},
    };
    for (const Case& c : cases) {
        PiecesSource source(fullRecords(c.records) + c.tail, 4096);
        std::vector<std::uint8_t> image(65536, 0xFF);
        const auto result = ReadIntelHex(source, 65536, image.data(), c.limit);
        EXPECT_EQ(result.code, c.code) << c.records << " records, limit " << c.limit;
        EXPECT_EQ(result.checksum_failed, c.checksum_failed);
        // Every byte is stored, counted or not.
        EXPECT_EQ(image[c.records * 255 - 1], 0x5A);
    }
}

TEST(HexStream, RecordsAreStoredAsTheFileArrivesInBoundedPieces) {
    // 4 MB of records: the reader must not take them in whole before it begins.
    const std::string text = fullRecords(8000);
    // The piece is the whole text, so the source would hand out all of it at once; only the
    // reader's own request size keeps the reads small.
    PiecesSource source(text, text.size());
    std::vector<std::uint8_t> image(65536, 0xFF);
    bool stored_early = false;
    // If a read comes after some bytes and before all of them, and the first byte is already
    // stored, the reader is storing as it goes.
    source.on_read = [&](std::size_t handed) {
        if (handed > 0 && handed < text.size() && image[0] == 0x5A) stored_early = true;
    };
    // 8000 × 255 = 2,040,000: the count keeps growing while the addresses wrap in 64 KiB.
    EXPECT_EQ(ReadIntelHex(source, 65536, image.data()).code, 8000 * 255);
    EXPECT_TRUE(stored_early) << "the first record waited for the whole file";
    EXPECT_LE(source.largest_request, 1u << 20) << "one read asked for more than a megabyte";
}

TEST(HexStream, AReadErrorFailsTheRead) {
    const std::string text = ":0100000041BE\r\n:0100010042BC\r\n";
    // Each cut ends in a read error, and even the whole text must then give -1 rather than a
    // count.
    for (std::size_t cut : {std::size_t{5}, text.size() / 2, text.size()}) {
        PiecesSource source(text.substr(0, cut), 3, true);
        std::vector<std::uint8_t> image(65536, 0xFF);
        EXPECT_EQ(ReadIntelHex(source, 65536, image.data()).code, -1) << "cut after " << cut;
    }
}

// Paths that name something other than a regular file read as files that
// cannot be opened, at once: the reader never waits for a writer or for data.
TEST_F(HexFile, ANameThatIsNoRegularFileCannotBeOpened) {
    const std::string records = ":0100000041BE\r\n:00000001FF\r\n";
    const fs::path directory = folder_ / "image.hex";
    fs::create_directories(directory);
    const fs::path fifo = folder_ / "fifo.hex";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path fed_fifo = folder_ / "fed.hex";
    ASSERT_EQ(::mkfifo(fed_fifo.c_str(), 0600), 0);
    const fs::path link = folder_ / "link.hex";
    const std::string target = write(records, "target.hex");
    fs::create_symlink(target, link);

    struct Case {
        const char* name;
        fs::path path;
        std::int32_t code;
    };
    const Case cases[] = {
        {"directory", directory, -1},
        {"fifo without a writer", fifo, -1},
        {"fifo with records waiting", fed_fifo, -1},
        {"device", "/dev/zero", -1},
        {"link to a regular file", link, 1},
    };
    // The writer end of the fed FIFO, with the records in it (opening it
    // needs a reader, so the read end is held open meanwhile).
    const int hold = ::open(fed_fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(hold, 0);
    const int writer = ::open(fed_fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, records.data(), records.size()), static_cast<ssize_t>(records.size()));

    for (const Case& c : cases) {
        auto image = std::make_shared<std::vector<std::uint8_t>>(65536, 0xAA);
        // -1000 marks a reader that has not returned yet.
        auto code = std::make_shared<std::atomic<std::int32_t>>(-1000);
        // The thread is detached, so a reader blocked on a FIFO cannot hang the test; the shared
        // pointers keep its image and code alive after the loop moves on.
        std::thread([path = c.path.string(), image, code] { code->store(ReadIntelHexFile(path, 65536, image->data())); })
            .detach();
        const bool ended = testing_support::waitUntil([&] { return code->load() != -1000; }, std::chrono::seconds(5));
        EXPECT_TRUE(ended) << c.name << ": the reader blocks";
        if (!ended) {
            // Let a reader stuck on a FIFO go: give it a writer that ends at once.
            const int unblock = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);
            if (unblock >= 0) ::close(unblock);
            continue;
        }
        EXPECT_EQ(code->load(), c.code) << c.name;
        if (c.code < 0) {
            // A path that cannot be opened must leave every byte of the image at 0xAA.
            EXPECT_EQ(std::count(image->begin(), image->end(), 0xAA), 65536) << c.name << ": the image was changed";
        }
    }
    ::close(writer);
    ::close(hold);
}

TEST_F(HexFile, ReadsBackTheImagesTheBoxIsGiven) {
    const sim::Image firmware = sim::makeFirmwareImage({0xF1, 0x92, 0x05, 0x12});
    const sim::Image bootloader = sim::makeBootLoaderImage({0xF1, 0x93, 0x02, 0x06});
    for (const sim::Image* source : {&firmware, &bootloader}) {
        // An image the simulator makes, written out as Intel HEX, must read back equal to its
        // source.
        const auto result = read(sim::intelHex(*source));
        EXPECT_GT(result.code, 0);
        EXPECT_FALSE(result.Failed());
        EXPECT_TRUE(image_ == *source);
    }
}

}  // namespace
