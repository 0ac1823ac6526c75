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
    // The full image and a short one: records past the end must be passed over.
    for (const std::uint32_t image_size : {0x10000u, 0x100u}) {
        constexpr std::uint8_t Canary = 0xA5;
        std::vector<std::uint8_t> image(image_size, Canary);  // on the heap, so a stray store is seen
        const IntelHexReadResult result = ReadIntelHexFileChecked(path, image_size, image.data());
        if (result.checksum_failed || result.code <= 0) continue;
        // Whole chunks compared at once: a comparison per byte would be
        // traced by the fuzzer and slow every run down.
        static const std::vector<std::uint8_t> untouched(0x400, Canary);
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
