// Test images for simulated boxes: where they put code, versions and markers,
// how two of them make one flash, and their Intel HEX form.
#include <gtest/gtest.h>

#include <sstream>

#include "pexavo/sim/flash.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts the blocks of size bytes in [from, to) that are not fully erased (0xFF). Every block must
// end inside the image.
std::size_t blocksHoldingData(const sim::Image& image, std::size_t from, std::size_t to, std::size_t size) {
    std::size_t count = 0;
    for (std::size_t a = from; a < to; a += size)
        if (Bytes(image.begin() + static_cast<std::ptrdiff_t>(a), image.begin() + static_cast<std::ptrdiff_t>(a + size)) !=
            Bytes(size, 0xFF))
            ++count;
    return count;
}

TEST(Images, FirmwareImageLayout) {
    const auto winusb = sim::makeFirmwareImage({0xF1, 0x92, 0x05, 0x12});
    const auto kernel = sim::makeFirmwareImage({0xF1, 0x92, 0x05, 0x12}, true);
    ASSERT_EQ(winusb.size(), sim::FlashSize);
    EXPECT_TRUE(sim::holdsFirmware(winusb));
    EXPECT_EQ(sim::firmwareVersionOf(winusb), (sim::Version{0xF1, 0x92, 0x05, 0x12}));
    EXPECT_FALSE(sim::firmwareUsesKernelDriver(winusb));
    EXPECT_TRUE(sim::firmwareUsesKernelDriver(kernel));
    // The firmware sits below 0x8000 and the rest stays erased. 0x8000 / 0x400 gives 32 blocks, so
    // fewer than 32 with data means at least one is empty.
    EXPECT_EQ(Bytes(winusb.begin() + 0x8000, winusb.end()), Bytes(0x8000, 0xFF)) << "nothing in the boot section";
    const std::size_t blocks = blocksHoldingData(winusb, 0, 0x8000, 0x400);
    EXPECT_GT(blocks, 1u);
    EXPECT_LT(blocks, 32u) << "some blocks are empty, as the writers expect";
    EXPECT_NE(sim::makeFirmwareImage({0xF1, 0x92, 0x05, 0x13})[0x100], winusb[0x100]) << "code differs by version";
    EXPECT_FALSE(sim::holdsFirmware(sim::erasedImage()));
}

TEST(Images, BootLoaderImageAndCombinedFlash) {
    const auto bootLoader = sim::makeBootLoaderImage({0x01, 0x00, 0x00, 0x02}, true);
    // The boot-loader image is erased below 0x8000 and holds data in its first 0x100 bytes. From
    // 0x7000 to 0x10000 there are 0x9000 / 0x100 = 144 blocks, and some of them stay erased.
    EXPECT_EQ(Bytes(bootLoader.begin(), bootLoader.begin() + 0x8000), Bytes(0x8000, 0xFF));
    EXPECT_NE(Bytes(bootLoader.begin() + 0x8000, bootLoader.begin() + 0x8100), Bytes(0x100, 0xFF));
    EXPECT_GT(blocksHoldingData(bootLoader, 0x7000, 0x10000, 0x100), 1u);
    EXPECT_LT(blocksHoldingData(bootLoader, 0x7000, 0x10000, 0x100), 144u);

    const auto firmware = sim::makeFirmwareImage({0x02, 0x00, 0x00, 0x00});
    const auto flash = sim::combineImages(firmware, bootLoader);
    EXPECT_EQ(sim::firmwareVersionOf(flash), (sim::Version{0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(sim::bootLoaderVersionOf(flash), (sim::Version{0x01, 0x00, 0x00, 0x02}));
    EXPECT_TRUE(sim::bootLoaderUsesKernelDriver(flash));
    EXPECT_FALSE(sim::firmwareUsesKernelDriver(flash));
    // Each byte of the combined flash is the AND of the two images, so an erased 0xFF in one keeps
    // the other's byte. A sample every 0x111 bytes is checked, and images of different sizes are
    // refused.
    for (std::size_t a = 0; a < sim::FlashSize; a += 0x111)
        EXPECT_EQ(flash[a], firmware[a] & bootLoader[a]) << a;
    EXPECT_THROW(sim::combineImages(firmware, Bytes(10)), std::invalid_argument);
}

TEST(Images, IntelHex) {
    sim::Image image = sim::erasedImage();
    image[0] = 0x41;
    // In Intel HEX the checksum is the two's complement of the byte sum. Here 0x10 + 0x41 + 15 *
    // 0xFF = 0xF42, whose low byte 0x42 gives 0xBE. The end-of-file record comes last.
    EXPECT_EQ(sim::intelHex(image), ":1000000041FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFBE\r\n:00000001FF\r\n");

    // Every record of a full image checks out and lands where its bytes are.
    const auto firmware = sim::makeFirmwareImage({0x01, 0x02, 0x03, 0x04});
    std::istringstream lines(sim::intelHex(firmware));
    sim::Image read = sim::erasedImage();
    std::string line;
    bool ended = false;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(ended);
        ASSERT_EQ(line.back(), '\r');
        // Drops the leading ':' and the trailing '\r', then decodes the hex pairs. A valid record
        // sums to 0 modulo 256, byte 3 is the record type (1 ends the file), and bytes 1 and 2
        // give a 16-bit address.
        const auto bytes = sim::parseHex(line.substr(1, line.size() - 2));
        std::uint8_t sum = 0;
        for (auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
        ASSERT_EQ(sum, 0) << line;
        if (bytes[3] == 0x01) {
            ended = true;
            continue;
        }
        const std::size_t address = static_cast<std::size_t>(bytes[1] << 8 | bytes[2]);
        // Byte 0 is the data count, and the data starts at byte 4.
        for (std::size_t i = 0; i < bytes[0]; ++i) read[address + i] = bytes[4 + i];
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(read, firmware);
}

TEST(Images, HexAndVersionText) {
    // parseHex takes either case but refuses an odd digit count or a non-hex digit. parseVersion
    // needs exactly four bytes, so six digits are refused.
    EXPECT_EQ(sim::parseHex("00aBfF"), (Bytes{0x00, 0xAB, 0xFF}));
    EXPECT_EQ(sim::parseVersion("1E954100"), (sim::Version{0x1E, 0x95, 0x41, 0x00}));
    EXPECT_THROW(sim::parseHex("abc"), std::invalid_argument);
    EXPECT_THROW(sim::parseHex("zz"), std::invalid_argument);
    EXPECT_THROW(sim::parseVersion("010203"), std::invalid_argument);
}

}  // namespace
