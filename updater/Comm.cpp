#include "Comm.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <exception>
#include <vector>

namespace {

int HexDigitValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The byte written as the two characters at `at`; a pair that is not two
// hexadecimal digits reads as 0.
std::uint8_t PairAt(const std::vector<std::uint8_t>& text, std::size_t at) {
    const int high = HexDigitValue(text[at]);
    const int low = HexDigitValue(text[at + 1]);
    if (high < 0 || low < 0) return 0;
    return static_cast<std::uint8_t>(high * 16 + low);
}

// The whole file, or false when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& contents) {
    // The file is read shared with no other opener: a file another program
    // holds locked cannot be opened.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    std::FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return false;
    }
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    const long size = ok ? std::ftell(file) : -1;
    ok = ok && size >= 0 && std::fseek(file, 0, SEEK_SET) == 0;
    if (ok) {
        try {
            contents.resize(static_cast<std::size_t>(size));
        } catch (...) {
            std::fclose(file);
            throw;
        }
        ok = contents.empty() || std::fread(contents.data(), 1, contents.size(), file) == contents.size();
    }
    std::fclose(file);
    return ok;
}

}  // namespace

IntelHexReadResult ReadIntelHexFileChecked(const std::string& path, std::uint32_t image_size, std::uint8_t* image) {
    IntelHexReadResult result;
    // Bytes stored so far: an exception ends the read with this count.
    std::int32_t stored = 0;
    try {
        std::vector<std::uint8_t> text;
        if (image == nullptr || !ReadWholeFile(path, text)) {
            result.code = -1;
            return result;
        }
        const std::size_t size = text.size();
        if (size == 0 || text[0] != ':') {
            result.code = -1;
            return result;
        }
        for (std::size_t pos = 0; pos < size; ++pos) {
            const std::uint8_t c = text[pos];
            if (c == '\n') {
                // A line feed must lead straight to the next record; one that
                // ends the file is fine.
                if (pos + 1 < size && text[pos + 1] != ':') {
                    result.code = -1;
                    return result;
                }
                continue;
            }
            if (c != ':') continue;  // carriage returns and the characters of a record
            if (size - pos < 11) {
                result.code = -2;
                return result;
            }
            const std::uint8_t count = PairAt(text, pos + 1);
            const std::uint8_t address_high = PairAt(text, pos + 3);
            const std::uint8_t address_low = PairAt(text, pos + 5);
            const std::uint8_t type = PairAt(text, pos + 7);
            if (type == 0x01) break;  // end of file: nothing after it is read
            if (type != 0x00) continue;  // extended address and other records change nothing
            if (size - pos < 11 + 2 * static_cast<std::size_t>(count)) {
                result.code = -2;
                return result;
            }
            const unsigned address = address_high * 256u + address_low;
            unsigned sum = count + address_high + address_low + type;
            for (unsigned k = 0; k < count; ++k) {
                const std::uint8_t data = PairAt(text, pos + 9 + 2 * k);
                const std::size_t offset = (address + k) % 65536u;
                if (offset < image_size) image[offset] = data;
                sum = (sum + data) % 256u;
                ++stored;
            }
            sum = (sum + PairAt(text, pos + 9 + 2 * static_cast<std::size_t>(count))) % 256u;
            if (sum != 0) {
                result.code = static_cast<std::int32_t>(0x9000u + sum);
                result.checksum_failed = true;
                return result;
            }
            // With the loop's step the scan goes on at the checksum's first
            // character, which is passed over like the rest of the record.
            pos += 2 * static_cast<std::size_t>(count) + 8;
        }
        result.code = stored;
    } catch (...) {
        result.code = stored;
    }
    return result;
}

std::int32_t ReadIntelHexFile(const std::string& path, std::uint32_t image_size, std::uint8_t* image) {
    return ReadIntelHexFileChecked(path, image_size, image).code;
}

std::int32_t CountClassDevices(const GUID& setup_class, DWORD flags) {
    HDEVINFO set = SetupDiGetClassDevsA(&setup_class, nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) return 0;
    std::int32_t count = 0;
    for (DWORD index = 0;; ++index) {
        SP_DEVINFO_DATA info{};
        info.cbSize = sizeof(info);
        if (!SetupDiEnumDeviceInfo(set, index, &info)) break;
        ++count;
    }
    SetupDiDestroyDeviceInfoList(set);
    return count;
}
