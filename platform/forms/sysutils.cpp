// File and string routines.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>

#include "internal.h"

namespace vcl {

// Index 0 is the path the /proc/self/exe link points to; other indexes count NUL-separated entries
// of /proc/self/cmdline, whose entry 0 is the program's own argument. A negative or missing index
// gives an empty string.
std::string ParamStr(int index) {
    if (index < 0) return "";
    if (index == 0) {
        std::string path(PATH_MAX, '\0');
        ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
        if (length <= 0) return "";
        // readlink adds no terminating NUL, so the string is cut to the returned length.
        path.resize(static_cast<std::size_t>(length));
        return path;
    }
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::size_t begin = 0;
    // For "prog\0-v\0", index 1 skips "prog" (begin moves to 5) and returns "-v".
    for (int i = 0; begin < all.size(); ++i) {
        std::size_t end = all.find('\0', begin);
        if (end == std::string::npos) end = all.size();
        if (i == index) return all.substr(begin, end - begin);
        begin = end + 1;
    }
    return "";
}

std::string ExtractFilePath(const std::string& path) {
    std::size_t slash = path.rfind('/');
    // The trailing slash is kept: "/a/b.txt" gives "/a/"; a bare name gives an empty string.
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string ChangeFileExt(const std::string& path, const std::string& extension) {
    std::size_t dot = path.rfind('.');
    std::size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory, so "/a.d/file" with ".txt" gives
    // "/a.d/file.txt".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + extension;
    return path.substr(0, dot) + extension;
}

bool FileExists(const std::string& path) {
    struct stat info {};
    // Only regular files count; a directory or a missing path gives false.
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Every byte at or below space, control characters included, is stripped from both ends.
std::string Trim(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
    while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
    return text.substr(begin, end - begin);
}

int StrToIntDef(const std::string& text, int fallback) {
    auto digit = [](char c, int base) -> int {
        int value = -1;
        if (c >= '0' && c <= '9') value = c - '0';
        else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
        // A letter whose value reaches the base, such as 'a' in decimal, counts as no digit.
        return value < base ? value : -1;
    };
    // "0x" alone skips this branch and then fails on the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        // Hexadecimal takes the whole 32 bits, so 0xFFFFFFFF is -1.
        std::uint64_t value = 0;
        for (std::size_t i = 2; i < text.size(); ++i) {
            int d = digit(text[i], 16);
            if (d < 0) return fallback;
            value = value * 16 + static_cast<unsigned>(d);
            if (value > 0xFFFFFFFFull) return fallback;
        }
        return static_cast<int>(static_cast<std::uint32_t>(value));
    }
    std::size_t i = 0;
    bool negative = false;
    // A lone sign leaves nothing to parse and gives the fallback.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return fallback;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        int d = digit(text[i], 10);
        if (d < 0) return fallback;
        value = value * 10 + d;
        // One past INT_MAX is allowed so "-2147483648" parses; the check after negation rejects it
        // when positive.
        if (value > std::int64_t{INT_MAX} + 1) return fallback;
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return fallback;
    return static_cast<int>(value);
}

std::string IntToStr(long long value) { return std::to_string(value); }

std::string IntToHex(unsigned value, int digits) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    do {
        out.insert(out.begin(), hex[value & 0x0F]);
        value >>= 4;
    } while (value != 0);
    while (static_cast<int>(out.size()) < digits) out.insert(out.begin(), '0');
    return out;
}

}  // namespace vcl
