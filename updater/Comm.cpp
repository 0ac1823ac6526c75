#include "Comm.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "pexavo/platform/box_ids.h"

namespace {

int HexDigitValue(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The part of the file around the scan position. The scan looks ahead at
// most one record (11 + 2 * 255 characters), so the buffer never holds more
// than a chunk and a record, whatever the size of the file.
class ScanWindow {
public:
    explicit ScanWindow(HexByteSource& source) : source_(source) {}

    // Whether `n` bytes are there from the scan position on (false also when
    // the end of the file comes first); reads more of the file when needed.
    bool Has(std::size_t n) {
        while (end_ - pos_ < n && !at_end_) Fill();
        return end_ - pos_ >= n;
    }
    // The byte `k` places after the scan position; Has(k + 1) must hold.
    std::uint8_t At(std::size_t k) const { return buffer_[pos_ + k]; }
    // The byte written as the two characters `k` places on; a pair that is
    // not two hexadecimal digits reads as 0.
    std::uint8_t PairAt(std::size_t k) const {
        const int high = HexDigitValue(At(k));
        const int low = HexDigitValue(At(k + 1));
        if (high < 0 || low < 0) return 0;
        return static_cast<std::uint8_t>(high * 16 + low);
    }
    void Skip(std::size_t n) { pos_ += n; }
    bool ReadFailed() const { return failed_; }

private:
    static constexpr std::size_t Chunk = 64 * 1024;

    void Fill() {
        if (pos_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
            end_ -= pos_;
            pos_ = 0;
        }
        if (buffer_.size() < end_ + Chunk) buffer_.resize(end_ + Chunk);
        const long got = source_.Read(buffer_.data() + end_, Chunk);
        if (got <= 0) {
            at_end_ = true;
            failed_ = got < 0;
            return;
        }
        end_ += static_cast<std::size_t>(got);
    }

    HexByteSource& source_;
    std::vector<std::uint8_t> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
    bool failed_ = false;
};

class FileSource : public HexByteSource {
public:
    explicit FileSource(int fd) : fd_(fd) {}
    ~FileSource() override { ::close(fd_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    long Read(std::uint8_t* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer, size);
            if (got >= 0) return static_cast<long>(got);
            if (errno != EINTR) return -1;
        }
    }

private:
    int fd_;
};

// Opens the file for reading, shared with no other opener (a file another
// program holds locked cannot be opened); -1 when it cannot be opened. Only a
// regular file counts as one: a FIFO or a device has no end that the reader
// could wait for (the open itself does not wait for a FIFO's writer), and a
// directory is no file at all.
int OpenImageFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

IntelHexReadResult ReadIntelHex(HexByteSource& source, std::uint32_t image_size, std::uint8_t* image,
                                std::int32_t most_stored) {
    IntelHexReadResult result;
    // Bytes stored so far: an exception ends the read with this count.
    std::int32_t stored = 0;
    auto fail = [&result](std::int32_t code) {
        result.code = code;
        return result;
    };
    try {
        ScanWindow text(source);
        if (image == nullptr || !text.Has(1)) return fail(HexFileUnreadable);  // unreadable or empty
        if (text.At(0) != ':') return fail(HexFileUnreadable);
        for (; text.Has(1); text.Skip(1)) {
            const std::uint8_t c = text.At(0);
            if (c == '\n') {
                // A line feed must lead straight to the next record; one that
                // ends the file is fine.
                if (text.Has(2) && text.At(1) != ':') return fail(HexFileUnreadable);
                continue;
            }
            if (c != ':') continue;  // carriage returns and the characters of a record
            if (!text.Has(11)) return fail(text.ReadFailed() ? HexFileUnreadable : HexFileCut);
            const std::uint8_t count = text.PairAt(1);
            const std::uint8_t address_high = text.PairAt(3);
            const std::uint8_t address_low = text.PairAt(5);
            const std::uint8_t type = text.PairAt(7);
            if (type == 0x01) break;  // end of file: nothing after it is read
            if (type != 0x00) continue;  // extended address and other records change nothing
            if (!text.Has(11 + 2 * static_cast<std::size_t>(count))) return fail(text.ReadFailed() ? HexFileUnreadable : HexFileCut);
            const unsigned address = address_high * 256u + address_low;
            unsigned sum = count + address_high + address_low + type;
            for (unsigned k = 0; k < count; ++k) {
                const std::uint8_t data = text.PairAt(9 + 2 * k);
                const std::size_t offset = (address + k) % 65536u;
                if (offset < image_size) image[offset] = data;
                sum = (sum + data) % 256u;
                if (stored < most_stored) ++stored;
            }
            sum = (sum + text.PairAt(9 + 2 * static_cast<std::size_t>(count))) % 256u;
            if (sum != 0) {
                result.code = static_cast<std::int32_t>(HexChecksumFailed + sum);
                result.checksum_failed = true;
                return result;
            }
            // With the loop's step the scan goes on at the checksum's first
            // character, which is passed over like the rest of the record.
            text.Skip(2 * static_cast<std::size_t>(count) + 8);
        }
        if (text.ReadFailed()) return fail(HexFileUnreadable);
        result.code = stored;
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread's unwind goes on
    } catch (...) {
        result.code = stored;
    }
    return result;
}

IntelHexReadResult ReadIntelHexFileChecked(const std::string& path, std::uint32_t image_size, std::uint8_t* image) {
    if (image == nullptr) return IntelHexReadResult{HexFileUnreadable, false};
    const int fd = OpenImageFile(path);
    if (fd < 0) return IntelHexReadResult{HexFileUnreadable, false};
    FileSource source(fd);
    return ReadIntelHex(source, image_size, image);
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

std::vector<std::string> PresentInterfaceInstances(const GUID& interface_class) {
    std::vector<std::string> instances;
    HDEVINFO set = SetupDiGetClassDevsA(&interface_class, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE || set == nullptr) return instances;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interface_class, index, &data)) break;
        DWORD required = 0;
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        if (required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) continue;
        std::vector<char> storage(required, '\0');
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) continue;
        storage.back() = '\0';
        // \\?\usb#vid_xxxx&pid_xxxx#instance#{class}
        const std::string path(detail->DevicePath);
        const auto first = path.find('#');
        const auto second = first == std::string::npos ? first : path.find('#', first + 1);
        const auto third = second == std::string::npos ? second : path.find('#', second + 1);
        // A path of another shape names no instance; it still counts as a box there.
        instances.push_back(third == std::string::npos ? std::string() : path.substr(second + 1, third - second - 1));
    }
    SetupDiDestroyDeviceInfoList(set);
    return instances;
}

bool SameInstance(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

bool InterfaceInstancePresent(const std::string& instance) {
    for (const GUID* interface_class : {&platform::BoxInterfaceGuid, &platform::KernelDriverInterfaceGuid})
        for (const auto& present : PresentInterfaceInstances(*interface_class))
            if (SameInstance(present, instance)) return true;
    return false;
}
