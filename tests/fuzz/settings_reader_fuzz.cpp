// The settings-file reader on any file: no crash, and every value within the
// length the profile routines give a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "input_file.h"
#include "pexavo/platform/forms.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::InputFile file;
    const vcl::TIniFile ini(file.write(data, size));
    // What the updater reads (the file is read afresh for every value), and
    // a key of the section without a name.
    static const char* const Keys[] = {"software_version",      "box_bootloader_version",
                                       "box_firmware_version",  "box_firmware_filename",
                                       "box_bootloader_filename "};
    for (const char* key : Keys)
        if (ini.ReadString("VortanUpdateTool", key, "fallback").size() > 2047) std::abort();
    (void)ini.ReadInteger("VortanUpdateTool", "box_auto_update", 0);
    if (ini.ReadString("", "a", "").size() > 2047) std::abort();
    return 0;
}
