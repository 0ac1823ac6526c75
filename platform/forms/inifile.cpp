// Profile (INI) files, read the way the platform's profile routines read
// them. The file is opened once, without blocking, and only a regular file is
// read: a FIFO or a device put at its name can neither stall nor flood the
// reader. Every value is read afresh from the opened file, as a stream: a
// line is kept only as far as the reader uses it (a name is compared as it
// goes by, a value kept up to the length a value has), so a line of any
// length costs no more memory than a short one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "internal.h"

namespace vcl {
namespace {

constexpr std::size_t kLongestValue = 2047;
constexpr std::size_t kChunk = 16384;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A name as it goes by, compared with `wanted` (which has no blanks at its
// ends) without regard to case; blanks at either end of the name do not count.
class NameMatch {
public:
    explicit NameMatch(const std::string& wanted) : wanted_(wanted) {}
    void reset() {
        length_ = trimmed_ = 0;
        first_difference_ = kNone;
    }
    void add(char c) {
        if (length_ == 0 && isBlank(c)) return;
        if (first_difference_ == kNone && (length_ >= wanted_.size() || lower(c) != lower(wanted_[length_])))
            first_difference_ = length_;
        ++length_;
        if (!isBlank(c)) trimmed_ = length_;
    }
    // A difference in the blanks after the name's last character does not count.
    bool matches() const { return trimmed_ == wanted_.size() && first_difference_ >= trimmed_; }

private:
    static constexpr std::uint64_t kNone = UINT64_MAX;
    const std::string& wanted_;
    std::uint64_t length_ = 0;   // characters from the first non-blank on
    std::uint64_t trimmed_ = 0;  // up to the last non-blank
    std::uint64_t first_difference_ = kNone;
};

// A value as it goes by: its first characters (as many as a value keeps, and
// one more for an opening quote), its length without blanks at the ends, and
// its last non-blank character.
class ValueScan {
public:
    ValueScan() { kept_.reserve(kLongestValue + 1); }
    void reset() {
        kept_.clear();
        length_ = trimmed_ = 0;
        last_ = 0;
    }
    void add(char c) {
        if (length_ == 0 && isBlank(c)) return;
        if (kept_.size() <= kLongestValue) kept_.push_back(c);
        ++length_;
        if (!isBlank(c)) {
            trimmed_ = length_;
            last_ = c;
        }
    }
    // One pair of enclosing quotes of the same kind goes; then the value is cut.
    std::string value() const {
        const char first = kept_.empty() ? '\0' : kept_.front();
        if (trimmed_ >= 2 && (first == '"' || first == '\'') && last_ == first)
            return kept_.substr(1, static_cast<std::size_t>(std::min<std::uint64_t>(trimmed_ - 2, kLongestValue)));
        return kept_.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(trimmed_, kLongestValue)));
    }

private:
    std::string kept_;
    std::uint64_t length_ = 0, trimmed_ = 0;
    char last_ = 0;
};

// One search for a key: the file's lines go through it a character at a time.
class Search {
public:
    Search(const std::string& section, const std::string& key) : section_(section), key_(key) {
        // Lines before the first section header belong to the section without a name.
        in_section_ = section.empty();
        section_seen_ = in_section_;
    }

    void add(char c) {
        if (!started_) {
            if (isBlank(c)) return;
            started_ = true;
            first_ = c;
            // A comment, or a key line outside the section: nothing more of it counts.
            skip_ = c == ';' || (c != '[' && !in_section_);
        } else if (first_ == '[' && !closed_) {
            if (c == ']') closed_ = true;
            else section_.add(c);
        }
        if (skip_) return;
        if (!equals_) {
            if (c == '=') equals_ = true;
            else key_.add(c);
        } else {
            value_.add(c);
        }
    }

    // Ends a line; true when the search has its answer (`found` tells which).
    bool endLine(bool& found, std::string& value) {
        bool done = false;
        if (started_ && first_ == '[' && closed_) {
            // Only the first section of the name is searched.
            if (in_section_) {
                found = false;
                done = true;
            } else if (!section_seen_ && section_.matches()) {
                in_section_ = section_seen_ = true;
            }
        } else if (started_ && !skip_ && in_section_ && equals_ && key_.matches()) {
            found = true;
            value = value_.value();
            done = true;
        }
        started_ = skip_ = closed_ = equals_ = false;
        first_ = '\0';
        section_.reset();
        key_.reset();
        value_.reset();
        return done;
    }

private:
    NameMatch section_;
    NameMatch key_;
    ValueScan value_;
    bool in_section_ = false;
    bool section_seen_ = false;
    // The line so far.
    bool started_ = false;  // a non-blank character came
    char first_ = '\0';
    bool skip_ = false;
    bool closed_ = false;  // a header's ']' came
    bool equals_ = false;
};

// Reads up to `size` bytes at `offset`; 0 at the end of the file, -1 on an error.
ssize_t readAt(int fd, char* buffer, std::size_t size, std::uint64_t offset) {
    for (;;) {
        const ssize_t got = pread(fd, buffer, size, static_cast<off_t>(offset));
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

TIniFile::TIniFile(const std::string& path) {
    // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer.
    const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        fd_ = fd;
    } else {
        close(fd);
    }
}

TIniFile::~TIniFile() {
    if (fd_ >= 0) close(fd_);
}

bool TIniFile::Exists() const { return fd_ >= 0; }

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& fallback) const {
    if (fd_ < 0) return fallback;
    auto trimBlanks = [](const std::string& text) {
        std::size_t begin = 0, end = text.size();
        while (begin < end && isBlank(text[begin])) ++begin;
        while (end > begin && isBlank(text[end - 1])) --end;
        return text.substr(begin, end - begin);
    };
    const std::string wanted_section = trimBlanks(section);
    const std::string wanted_key = trimBlanks(key);
    Search search(wanted_section, wanted_key);

    char buffer[kChunk];
    std::uint64_t offset = 0;
    // A UTF-8 byte-order mark at the start of the file is not part of its text.
    static const char mark[] = "\xEF\xBB\xBF";
    if (readAt(fd_, buffer, 3, 0) == 3 && std::equal(buffer, buffer + 3, mark)) offset = 3;

    bool found = false;
    std::string value;
    bool after_cr = false;  // CR, LF and CR LF each end a line
    for (;;) {
        const ssize_t got = readAt(fd_, buffer, sizeof buffer, offset);
        if (got < 0) return fallback;
        if (got == 0) break;
        offset += static_cast<std::uint64_t>(got);
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            const bool crlf = after_cr && c == '\n';
            after_cr = c == '\r';
            if (crlf) continue;
            if (c == '\n' || c == '\r') {
                if (search.endLine(found, value)) return found ? value : fallback;
            } else {
                search.add(c);
            }
        }
    }
    if (search.endLine(found, value) && found) return value;
    return fallback;
}

int TIniFile::ReadInteger(const std::string& section, const std::string& key, int fallback) const {
    return StrToIntDef(ReadString(section, key, ""), fallback);
}

}  // namespace vcl
