// The updater's Intel HEX reader on any file: no crash, no store outside the
// image, and no more bytes changed than the reader says it stored.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Comm.h"
#include "input_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::InputFile file;
    const std::string& path = file.write(data, size);
    // The full image and a short one: records past the end must be passed
    // over. Each lies on the heap with exactly its size, so that a stray store
    // is seen, and is kept from input to input.
    static std::vector<std::uint8_t> images[] = {std::vector<std::uint8_t>(0x10000), std::vector<std::uint8_t>(0x100)};
    constexpr std::uint8_t Canary = 0xA5;
    static const std::vector<std::uint8_t> untouched(0x400, Canary);
    for (std::vector<std::uint8_t>& image : images) {
        std::memset(image.data(), Canary, image.size());
        const IntelHexReadResult result =
            ReadIntelHexFileChecked(path, static_cast<std::uint32_t>(image.size()), image.data());
        if (result.checksum_failed || result.code <= 0) continue;
        // Whole chunks compared at once: a comparison per byte would be
        // traced by the fuzzer and slow every run down.
        std::int64_t changed = 0;
        for (std::size_t at = 0; at < image.size(); at += untouched.size()) {
            const std::size_t length = std::min(untouched.size(), image.size() - at);
            if (std::memcmp(image.data() + at, untouched.data(), length) == 0) continue;
            for (std::size_t i = at; i < at + length; ++i) changed += image[i] != Canary;
        }
        if (changed > result.code) std::abort();
    }
    return 0;
}
