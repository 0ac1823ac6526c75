// Profile (INI) files, read the way the platform's profile routines read
// them. The file is read afresh for every value and never written.
#include <fstream>
#include <istream>

#include "internal.h"

namespace vcl {
namespace {

constexpr std::size_t kLongestValue = 2047;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimBlanks(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && isBlank(text[begin])) ++begin;
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The value as read: one pair of enclosing quotes of the same kind goes.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return value;
}

// Reads one line; CR, LF and CR LF each end it. False at the end of the file
// when nothing was read.
bool readLine(std::istream& file, std::string& line) {
    line.clear();
    std::streambuf* buffer = file.rdbuf();
    using traits = std::streambuf::traits_type;
    int c = buffer->sbumpc();
    if (c == traits::eof()) return false;
    for (; c != traits::eof(); c = buffer->sbumpc()) {
        if (c == '\n') return true;
        if (c == '\r') {
            if (buffer->sgetc() == '\n') buffer->sbumpc();
            return true;
        }
        line.push_back(traits::to_char_type(c));
    }
    return true;
}

// A UTF-8 byte-order mark at the start of the file is not part of its text.
void dropByteOrderMark(std::string& first_line) {
    static const std::string mark = "\xEF\xBB\xBF";
    if (first_line.compare(0, mark.size(), mark) == 0) first_line.erase(0, mark.size());
}

}  // namespace

TIniFile::TIniFile(const std::string& path) : path_(path) {}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& fallback) const {
    std::ifstream file(path_, std::ios::binary);
    if (!file) return fallback;
    const std::string wanted_section = trimBlanks(section);
    const std::string wanted_key = trimBlanks(key);
    // Lines before the first section header belong to the section without a name.
    bool in_section = wanted_section.empty();
    bool section_seen = in_section;
    std::string line;
    for (bool first = true; readLine(file, line); first = false) {
        if (first) dropByteOrderMark(line);
        std::string text = trimBlanks(line);
        if (text.empty() || text.front() == ';') continue;
        if (text.front() == '[') {
            std::size_t close = text.find(']');
            if (close != std::string::npos) {
                // Only the first section of the name is searched.
                if (in_section) return fallback;
                if (!section_seen && sameName(trimBlanks(text.substr(1, close - 1)), wanted_section)) {
                    in_section = true;
                    section_seen = true;
                }
                continue;
            }
        }
        if (!in_section) continue;
        std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        if (!sameName(trimBlanks(text.substr(0, equals)), wanted_key)) continue;
        std::string value = unquote(trimBlanks(text.substr(equals + 1)));
        if (value.size() > kLongestValue) value.resize(kLongestValue);
        return value;
    }
    return fallback;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int fallback) const {
    return StrToIntDef(ReadString(section, key, ""), fallback);
}

}  // namespace vcl
