// The settings-file reader on any file: no crash, every value within the
// length the profile routines give a value, and every value the one that a
// plain reader of whole lines finds (the reader itself streams its lines).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "input_file.h"
#include "pexavo/forms.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool sameName(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The profile routines' rules, on the whole text at once.
std::string reference(std::string_view text, std::string_view section, std::string_view key, const std::string& fallback) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    section = trimmed(section);
    key = trimmed(key);
    bool in_section = section.empty();
    bool section_seen = in_section;
    while (!text.empty()) {
        const std::size_t end = text.find_first_of("\r\n");
        std::string_view line = trimmed(text.substr(0, end));
        if (end == std::string_view::npos) text = {};
        else text.remove_prefix(end + (text.substr(end, 2) == "\r\n" ? 2 : 1));
        if (line.empty() || line.front() == ';') continue;
        const std::size_t close = line.find(']');
        if (line.front() == '[' && close != std::string_view::npos) {
            if (in_section) return fallback;
            if (!section_seen && sameName(trimmed(line.substr(1, close - 1)), section)) in_section = section_seen = true;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!in_section || equals == std::string_view::npos || !sameName(trimmed(line.substr(0, equals)), key)) continue;
        std::string_view value = trimmed(line.substr(equals + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value.substr(0, 2047));
    }
    return fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static fuzz_support::InputFile file;
    const vcl::TIniFile ini(file.write(data, size));
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // What the updater reads (the file is read afresh for every value), a
    // key of the section without a name, and names with blanks and case.
    static const char* const Keys[] = {"software_version",      "box_bootloader_version",
                                       "box_firmware_version",  "box_firmware_filename",
                                       "box_bootloader_filename ", "a"};
    static const char* const Sections[] = {"VortanUpdateTool", "", " vortanupdatetool ", "a"};
    for (const char* section : Sections)
        for (const char* key : Keys) {
            const std::string value = ini.ReadString(section, key, "fallback");
            if (value.size() > 2047 || value != reference(text, section, key, "fallback")) std::abort();
        }
    (void)ini.ReadInteger("VortanUpdateTool", "box_auto_update", 0);
    return 0;
}
