/*
 * Builds and inspects 64 KB flash images for the simulated box. The makers start from an erased
 * image (every byte 0xFF), fill only their own section with code bytes derived from the version,
 * and end with a marker byte and a four-byte version at fixed addresses. combineImages merges a
 * firmware image and a boot-loader image as if both were written into one flash. The readers pull
 * those versions and markers back out of any image. intelHex prints an image as Intel HEX text,
 * and parseHex and parseVersion turn hex text into bytes or a version, throwing
 * std::invalid_argument on bad input.
 */
#include "pexavo/sim/flash.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Code bytes that differ between versions and between addresses.
std::uint8_t codeByte(std::uint32_t address, const Version& version) {
    // Each of the four version bytes enters the seed, and the address terms make neighbouring
    // bytes differ, so the code stream depends on both the version and the position.
    const std::uint32_t seed = version[0] * 131u + version[1] * 31u + version[2] * 7u + version[3];
    return static_cast<std::uint8_t>((address * 37u + seed * 11u) ^ (address >> 7) ^ seed);
}

void fillCode(Image& image, std::uint32_t from, std::uint32_t to, const Version& version) {
    // The range is half-open: `to` itself is not written.
    for (std::uint32_t a = from; a < to; ++a) image[a] = codeByte(a, version);
}

void putTail(Image& image, std::uint32_t markerAddress, std::uint32_t versionAddress, const Version& version,
             bool kernelDriver) {
    // Without the kernel driver the marker byte stays erased at 0xFF, which
    // firmwareUsesKernelDriver and bootLoaderUsesKernelDriver read as "no".
    image[markerAddress] = kernelDriver ? KernelDriverMarker : 0xFF;
    std::copy(version.begin(), version.end(), image.begin() + versionAddress);
}

Version versionAt(const Image& flash, std::uint32_t address) {
    // Reads the four bytes address..address+3, so a short image throws instead of being read past
    // its end.
    if (flash.size() < address + 4) throw std::invalid_argument("flash image too small");
    return {flash[address], flash[address + 1], flash[address + 2], flash[address + 3]};
}

int hexDigit(char c) {
    // Returns -1 for anything else, which parseHex turns into an exception.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Image erasedImage() { return Image(FlashSize, 0xFF); }

Image makeFirmwareImage(const Version& version, bool kernelDriver) {
    Image image = erasedImage();
    // Three blocks of code from the reset vector on; the rest of the section
    // up to the last block stays empty, as in a real image.
    fillCode(image, ApplicationStart, ApplicationStart + 0x0C00, version);
    // holdsFirmware treats the firmware as absent only while this byte and the next are both 0xFF.
    image[FirmwarePresentAddress] = 0x5A;
    putTail(image, FirmwareMarkerAddress, FirmwareVersionAddress, version, kernelDriver);
    return image;
}

Image makeBootLoaderImage(const Version& version, bool kernelDriver) {
    Image image = erasedImage();
    // Code from the start of the boot section and in its top page; the pages
    // between stay empty.
    fillCode(image, BootSectionStart, BootSectionStart + 0x0600, version);
    // The top page runs from BootSectionEnd + 1 - FlashPageSize through BootSectionEnd inclusive.
    fillCode(image, BootSectionEnd + 1 - FlashPageSize, BootSectionEnd + 1, version);
    putTail(image, BootLoaderMarkerAddress, BootLoaderVersionAddress, version, kernelDriver);
    return image;
}

Image combineImages(const Image& firmware, const Image& bootLoader) {
    if (firmware.size() != FlashSize || bootLoader.size() != FlashSize)
        throw std::invalid_argument("images must hold 64 KB");
    Image flash(FlashSize);
    // Writing flash only clears bits of the erased 0xFF, so AND merges the two programs: 0xFF &
    // 0x3C gives 0x3C. Where both images hold code, their bits mix.
    for (std::size_t a = 0; a < FlashSize; ++a) flash[a] = firmware[a] & bootLoader[a];
    return flash;
}

std::string intelHex(const Image& image) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    const auto put = [&text](std::uint8_t byte) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    };
    constexpr std::size_t Line = 16;
    // One data record per 16 bytes. Lines that are all 0xFF are left out as erased, and nothing
    // past FlashSize is written even for a larger image.
    for (std::size_t address = 0; address < image.size() && address < FlashSize; address += Line) {
        const std::size_t count = std::min(Line, image.size() - address);
        const auto first = image.begin() + static_cast<std::ptrdiff_t>(address);
        if (std::all_of(first, first + static_cast<std::ptrdiff_t>(count), [](std::uint8_t b) { return b == 0xFF; }))
            continue;
        std::uint8_t sum = 0;
        // The record head is the byte count, the big-endian 16-bit address and record type 00
        // (data). Each of these bytes counts in the checksum.
        const std::uint8_t head[] = {static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(address >> 8),
                                     static_cast<std::uint8_t>(address & 0xFF), 0x00};
        text += ':';
        for (std::uint8_t byte : head) {
            put(byte);
            sum = static_cast<std::uint8_t>(sum + byte);
        }
        for (std::size_t i = 0; i < count; ++i) {
            put(image[address + i]);
            sum = static_cast<std::uint8_t>(sum + image[address + i]);
        }
        // Two's-complement checksum: a sum of 0x37 gives 0xC9, and a sum of 0 gives 0x100, which
        // the cast turns into 0x00.
        put(static_cast<std::uint8_t>(0x100 - sum));
        text += "\r\n";
    }
    // End-of-file record, written even when every line was skipped.
    text += ":00000001FF\r\n";
    return text;
}

bool holdsFirmware(const Image& flash) {
    // Checks the size first so that a short image reads as holding no firmware instead of indexing
    // past its end.
    return flash.size() > FirmwarePresentAddress + 1 &&
           !(flash[FirmwarePresentAddress] == 0xFF && flash[FirmwarePresentAddress + 1] == 0xFF);
}

Version firmwareVersionOf(const Image& flash) { return versionAt(flash, FirmwareVersionAddress); }
Version bootLoaderVersionOf(const Image& flash) { return versionAt(flash, BootLoaderVersionAddress); }

bool firmwareUsesKernelDriver(const Image& flash) {
    return flash.size() > FirmwareMarkerAddress && flash[FirmwareMarkerAddress] == KernelDriverMarker;
}

bool bootLoaderUsesKernelDriver(const Image& flash) {
    return flash.size() > BootLoaderMarkerAddress && flash[BootLoaderMarkerAddress] == KernelDriverMarker;
}

std::vector<std::uint8_t> parseHex(const std::string& text) {
    // Digits are taken in pairs, so "0A1" is rejected before any is read.
    if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits: " + text);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hexDigit(text[i]);
        const int low = hexDigit(text[i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("not hexadecimal: " + text);
        // The high digit comes first: "a7" gives 0xA7.
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

Version parseVersion(const std::string& text) {
    const auto bytes = parseHex(text);
    // "01020304" gives the version {1, 2, 3, 4}; any other length throws.
    if (bytes.size() != 4) throw std::invalid_argument("a version is 8 hex digits: " + text);
    return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

}  // namespace sim
