// Unit Comm: the Intel HEX reader and the count of a setup class's devices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pexavo/platform/win32.h"

// Fills `image` (image_size bytes) from the Intel HEX file at `path`. Returns
// the number of data bytes stored, -1 or -2 for an unreadable or cut file, or
// 0x9000 + the byte sum of the first data record whose checksum fails. Only a
// regular file is read: a directory, a FIFO or a device reads as a file that
// cannot be opened (-1), without waiting for a writer or for data.
std::int32_t ReadIntelHexFile(const std::string& path, std::uint32_t image_size, std::uint8_t* image);
constexpr std::int32_t HexFileUnreadable = -1;
constexpr std::int32_t HexFileCut = -2;
constexpr std::uint32_t HexChecksumFailed = 0x9000;  // + the record's byte sum

// The same read with its outcome spelt out. A file may hold 0x9001 to 0x90FF
// data bytes, so the number alone cannot tell a checksum failure from a count;
// `checksum_failed` does. `code` is what ReadIntelHexFile returns.
struct IntelHexReadResult {
    std::int32_t code = 0;
    bool checksum_failed = false;
    // The read failed: nothing stored, a negative code, or a checksum failure.
    bool Failed() const { return checksum_failed || code <= 0; }
};
IntelHexReadResult ReadIntelHexFileChecked(const std::string& path, std::uint32_t image_size, std::uint8_t* image);

// Where the reader takes the file's bytes from, a piece at a time, so that a
// file of any size costs only a small buffer.
class HexByteSource {
public:
    virtual ~HexByteSource() = default;
    // Up to `size` next bytes into `buffer`: their number, 0 at the end, or -1
    // when the file cannot be read.
    virtual long Read(std::uint8_t* buffer, std::size_t size) = 0;
};

// The count of stored bytes stops at this value: a file may hold more data
// bytes than a signed 32-bit count takes, and the result stays defined.
constexpr std::int32_t MostStoredBytes = 0x7FFFFFFF;

// The reader behind ReadIntelHexFileChecked, on an open file. `most_stored`
// is where the count of stored bytes stops growing (MostStoredBytes for files).
IntelHexReadResult ReadIntelHex(HexByteSource& source, std::uint32_t image_size, std::uint8_t* image,
                                std::int32_t most_stored = MostStoredBytes);

// The number of devices SetupAPI lists for the setup class with these flags.
std::int32_t CountClassDevices(const GUID& setup_class, DWORD flags);

// The instances (the field between the second and the third '#') of the
// interface paths SetupAPI lists as present for the interface class.
std::vector<std::string> PresentInterfaceInstances(const GUID& interface_class);
// Instances compare without regard to case, as the paths SetupAPI lists do.
bool SameInstance(const std::string& a, const std::string& b);
// A box of this instance is present, on WinUSB or on the kernel driver.
bool InterfaceInstancePresent(const std::string& instance);
