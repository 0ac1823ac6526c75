// The namespace of named objects: the user's session. Programs started with
// the same PEXAVO_SESSION (default: the user id) see each other's named
// objects and windows, and only those.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform::detail {

// A name made safe for a file or socket name: letters, digits, '.', '_' and
// '-' stay, every other byte becomes %XX, so distinct names stay distinct.
inline std::string encodeObjectName(std::string_view name) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        bool plain = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '.' ||
                     u == '_' || u == '-';
        if (plain) {
            out += c;
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 0x0F];
        }
    }
    return out;
}

inline std::string sessionName() {
    const char* text = std::getenv("PEXAVO_SESSION");
    if (text != nullptr && *text != '\0') return encodeObjectName(text);
    return std::to_string(static_cast<unsigned long>(getuid()));
}

}  // namespace platform::detail
