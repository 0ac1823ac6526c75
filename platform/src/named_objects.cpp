// The user's private folder of named objects and the checks on the way to
// each object (see session.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "session.h"

namespace platform::detail {
namespace {

// A name longer than this is no file name here (NAME_MAX is 255).
constexpr std::size_t kLongestFileName = 250;

// The user's way out wherever the private folder cannot serve: another one.
constexpr const char* kOwnFolderAdvice =
    "point XDG_RUNTIME_DIR at a private folder of your own (owned by you, mode 0700)";

std::string userText(uid_t uid) { return "user " + std::to_string(static_cast<unsigned long>(uid)); }

NameResult refuse(const std::string& reason, const std::string& advice = {}) {
    if (!advice.empty()) return refuse(reason + "; " + advice);
    std::fprintf(stderr, "pexavo: named objects refused: %s\n", reason.c_str());
    std::fflush(stderr);
    return NameResult::Refused;
}

// What the user can do about a foreign entry: remove it from a folder of
// their own; where they cannot (another user's folder in /tmp, whose sticky
// bit keeps it there), `advice` says what they can do instead.
NameResult refuseForeign(const std::string& path, uid_t owner, const std::string& advice) {
    return refuse(path + " belongs to " + userText(owner) + ", not to " + userText(geteuid()) + "; " +
                  (advice.empty() ? "remove it" : advice));
}

const char* typeText(unsigned type) {
    switch (type) {
    case S_IFDIR:
        return "a folder";
    case S_IFSOCK:
        return "a socket";
    default:
        return "a regular file";
    }
}

// Checks an opened (or looked-up) entry: its type, its owner, and for a
// folder that nobody else may enter it.
NameResult checkEntry(const struct stat& info, const std::string& path, unsigned type,
                      const std::string& advice = {}) {
    if ((info.st_mode & S_IFMT) == S_IFLNK) return refuse(path + " is a symbolic link", advice);
    if ((info.st_mode & S_IFMT) != type) return refuse(path + " is not " + typeText(type), advice);
    if (info.st_uid != geteuid()) return refuseForeign(path, info.st_uid, advice);
    if (type == S_IFDIR && (info.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return refuse(path + " can be entered by other users (mode " + mode + ")");
    }
    return NameResult::Ok;
}

// After a failed open: says why, when the entry is there and not ours.
NameResult explainFailedOpen(int parent, const std::string& name, const std::string& path, unsigned type,
                             const std::string& advice = {}) {
    const int error = errno;
    struct stat info {};
    if (fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        NameResult checked = checkEntry(info, path, type, advice);
        if (checked != NameResult::Ok) return checked;
    }
    errno = error;
    return NameResult::Failed;
}

// Opens the folder `name` in `parent`, making it (mode 0700) when missing and `create` holds.
NameResult enterFolder(int parent, const std::string& name, const std::string& path, bool create, UniqueFd& out,
                       const std::string& advice = {}) {
    // EACCES: it may be there all the same; the open below tells.
    if (create && mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST && errno != EACCES)
        return NameResult::Failed;
    UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return explainFailedOpen(parent, name, path, S_IFDIR, advice);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return NameResult::Failed;
    NameResult checked = checkEntry(info, path, S_IFDIR, advice);
    if (checked == NameResult::Ok) out = std::move(fd);
    return checked;
}

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that
// nobody else may enter; otherwise no descriptor.
UniqueFd runtimeFolder(std::string& path) {
    const char* text = std::getenv("XDG_RUNTIME_DIR");
    if (text == nullptr || text[0] != '/') return UniqueFd();
    UniqueFd fd(open(text, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid() ||
        (info.st_mode & 077) != 0)
        return UniqueFd();
    path = text;
    return fd;
}

NameResult privateFolder(bool create, UniqueFd& out, std::string& path) {
    std::string base;
    UniqueFd parent = runtimeFolder(base);
    std::string name = "pexavo";
    std::string advice;
    if (!parent) {
        // Everybody may make names in /tmp, but its sticky bit keeps others
        // from removing or renaming ours; one made by somebody else before
        // us is refused by the owner check, and only its owner or root can
        // take it away: the user's way out is a runtime folder of their own.
        base = "/tmp";
        path = base;
        parent.reset(open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!parent) return NameResult::Failed;
        name = "pexavo-" + std::to_string(static_cast<unsigned long>(geteuid()));
        advice = kOwnFolderAdvice;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime != nullptr && *runtime != '\0') advice += "; " + std::string(runtime) + " is not one";
    }
    path = base + "/" + name;
    return enterFolder(parent.get(), name, path, create, out, advice);
}

}  // namespace

std::string sessionName() {
    const char* text = std::getenv("PEXAVO_SESSION");
    if (text == nullptr || *text == '\0') return std::to_string(static_cast<unsigned long>(getuid()));
    std::string name = encodeObjectName(text);
    // "." and ".." name no folder of their own: their dots are encoded too.
    if (name == "." || name == "..") return name == "." ? "%2E" : "%2E%2E";
    if (name.size() > kLongestFileName) {
        // Too long for a folder name: its start and a hash of the whole name,
        // after a '~', which an encoded name never holds.
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
        for (unsigned char c : std::string_view(text)) hash = (hash ^ c) * 1099511628211ull;
        char tail[18];
        std::snprintf(tail, sizeof tail, "~%016llX", static_cast<unsigned long long>(hash));
        name.resize(kLongestFileName - (sizeof tail - 1));
        name += tail;
    }
    return name;
}

NameResult openSessionFolder(const std::string& session, bool create, SessionFolder& out) {
    if (session.empty() || session.size() > kLongestFileName || session == "." || session == "..") {
        errno = ENAMETOOLONG;
        return NameResult::Failed;
    }
    SessionFolder folder;
    std::string parent_path;
    NameResult result = privateFolder(create, folder.parent, parent_path);
    if (result != NameResult::Ok) {
        out.path = parent_path;
        return result;
    }
    folder.session = session;
    folder.path = parent_path + "/" + session;
    result = enterFolder(folder.parent.get(), session, folder.path, create, folder.folder);
    if (result == NameResult::Ok) out = std::move(folder);
    else out.path = folder.path;
    return result;
}

NameResult openObject(const SessionFolder& folder, const std::string& name, int flags, unsigned type,
                      UniqueFd& out) {
    if (name.empty() || name.size() > kLongestFileName) {
        errno = ENAMETOOLONG;
        return NameResult::Failed;
    }
    const std::string path = folder.path + "/" + name;
    UniqueFd fd(openat(folder.folder.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return explainFailedOpen(folder.folder.get(), name, path, type);
    struct stat info {};
    if (fstat(fd.get(), &info) != 0) return NameResult::Failed;
    NameResult checked = checkEntry(info, path, type);
    if (checked == NameResult::Ok) out = std::move(fd);
    return checked;
}

NameResult checkObject(const SessionFolder& folder, const std::string& name, unsigned type) {
    struct stat info {};
    if (fstatat(folder.folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? NameResult::Ok : NameResult::Failed;
    return checkEntry(info, folder.path + "/" + name, type);
}

void noteCannotMake(const std::string& path, int error) {
    std::string advice;
    switch (error) {
    case ENOSPC:
    case EDQUOT:
        advice = "free space or inodes on its file system, or " + std::string(kOwnFolderAdvice) +
                 " on another file system";
        break;
    case EROFS:
        advice = std::string(kOwnFolderAdvice) + " on a file system that can be written";
        break;
    default:
        advice = std::string(kOwnFolderAdvice) + " where files can be made";
    }
    char text[128];
    std::fprintf(stderr, "pexavo: named objects cannot be made: %s: %s; %s\n", path.c_str(),
                 strerror_r(error, text, sizeof text), advice.c_str());
    std::fflush(stderr);
}

void removeSessionFolderIfEmpty(const SessionFolder& folder) {
    // Fails, as it should, while anything is left in it.
    if (folder.parent) unlinkat(folder.parent.get(), folder.session.c_str(), AT_REMOVEDIR);
}

std::string pathThrough(const SessionFolder& folder, const std::string& name) {
    return "/proc/self/fd/" + std::to_string(folder.folder.get()) + "/" + name;
}

void noteDropped(const char* what, const std::string& reason) {
    static std::mutex mutex;
    static std::map<std::string, unsigned long> counts;  // bounded below
    constexpr std::size_t kMostReasons = 64;
    unsigned long count;
    {
        std::lock_guard lock(mutex);
        std::string key = std::string(what) + ": " + reason;
        auto it = counts.find(key);
        if (it == counts.end()) {
            if (counts.size() >= kMostReasons) it = counts.try_emplace("other reasons", 0).first;
            else it = counts.emplace(std::move(key), 0).first;
        }
        count = ++it->second;
    }
    // The first of each reason, then every tenfold: a flood cannot flood the log.
    unsigned long mark = 1;
    while (mark < count && mark <= 1000000000ul) mark *= 10;
    if (mark != count) return;
    if (count == 1) std::fprintf(stderr, "%s: request dropped: %s\n", what, reason.c_str());
    else std::fprintf(stderr, "%s: request dropped: %s (%lu so far)\n", what, reason.c_str(), count);
    std::fflush(stderr);
}

}  // namespace platform::detail
