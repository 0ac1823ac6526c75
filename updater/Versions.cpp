#include "Versions.h"

#include <cstddef>

namespace {

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0x" followed by one or more hexadecimal digits and nothing else, as the
// class library's string-to-integer conversion takes it; anything else
// (a blank, a sign, a letter beyond F, no digit at all) is no number and
// gives 0. The configured text is cut into pairs, so the value stays below 256.
unsigned HexTextOrZero(const std::string& text) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return 0;
    unsigned value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const int digit = HexDigitValue(text[i]);
        if (digit < 0) return 0;
        value = value * 16u + static_cast<unsigned>(digit);
    }
    return value;
}

// Blanks and control characters at both ends, as the class library trims.
std::string TrimmedText(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

// A version the box reads from erased flash: the part was cut short or never
// written, and counts as older than any configured version.
bool Erased(const std::uint8_t* version) {
    return version[0] == 0xFF && version[1] == 0xFF && version[2] == 0xFF && version[3] == 0xFF;
}

}  // namespace

std::string FormatVersionText(const std::uint8_t* bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text(8, '0');
    for (std::size_t i = 0; i < 4; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

VersionBytes ParseConfiguredVersion(const std::string& text) {
    VersionBytes bytes{};
    for (std::size_t j = 0; j < 4; ++j) {
        // The pair is taken from the text as stored, blanks included; a text
        // shorter than 8 gives a short or empty pair, which is no number.
        const std::string pair = 2 * j < text.size() ? text.substr(2 * j, 2) : std::string();
        bytes[j] = static_cast<std::uint8_t>(HexTextOrZero("0x" + pair));
    }
    return bytes;
}

bool ConfiguredVersionsUsable(const std::string& firmware, const std::string& bootloader) {
    return !firmware.empty() && !bootloader.empty() && TrimmedText(firmware).size() == 8 &&
           TrimmedText(bootloader).size() == 8;
}

LowerByteScan ScanLowerBytes(const std::uint8_t* box_firmware, const std::uint8_t* box_bootloader,
                             const VersionBytes& firmware, const VersionBytes& bootloader) {
    LowerByteScan scan;
    const bool firmware_erased = Erased(box_firmware);
    const bool bootloader_erased = Erased(box_bootloader);
    for (std::size_t j = 0; j < 4; ++j) {
        scan.firmware_lower = firmware_erased || box_firmware[j] < firmware[j];
        scan.bootloader_lower = bootloader_erased || box_bootloader[j] < bootloader[j];
        if (scan.firmware_lower || scan.bootloader_lower) {
            scan.position = static_cast<int>(j);
            return scan;
        }
    }
    return scan;
}

int FirstLowerByte(const std::uint8_t* box, const VersionBytes& configured) {
    if (Erased(box)) return 0;
    for (std::size_t j = 0; j < 4; ++j)
        if (box[j] < configured[j]) return static_cast<int>(j);
    return NoLowerByte;
}
