// The namespace of named objects: a folder that only the user can enter.
//
// Every named object (shared memory blocks, the sockets of windows) is a file
// in <private folder>/<session>: the private folder is "pexavo" inside
// $XDG_RUNTIME_DIR when that folder is the user's own and closed to others,
// else /tmp/pexavo-<uid>, made with mode 0700. Programs started with the same
// PEXAVO_SESSION (default: the user id) see each other's named objects and
// windows, and only those. Each folder on the way is opened without
// following a symbolic link and checked (owner, mode) through the opened
// descriptor, and every object is opened relative to it, so a name that
// another user made, or a link, is refused instead of followed.
#pragma once

#include <unistd.h>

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

// The folder name of this process's session: PEXAVO_SESSION encoded (the
// user id when it is unset or empty). Every setting gives a folder name:
// "." and ".." have their dots encoded, and a name too long keeps its start
// and a hash of the whole.
std::string sessionName();

// A descriptor that closes itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// The open folder of one session's named objects.
struct SessionFolder {
    UniqueFd parent;      // the user's private folder
    UniqueFd folder;      // the session's folder in it
    std::string session;  // the session folder's name in `parent`
    std::string path;     // for messages
};

enum class NameResult {
    Ok,
    // Something on the way belongs to another user, is a symbolic link, is
    // not what it should be, or can be entered by others; the reason has
    // been written on standard error. Never to be taken for "not there".
    Refused,
    // errno tells; ENOENT: the folder went away meanwhile, try again.
    Failed,
};

// Opens the folder of `session` (an encoded name); with `create`, makes what
// is missing (else a missing folder fails with ENOENT). When it fails,
// `out.path` names the folder that could not be opened or made.
NameResult openSessionFolder(const std::string& session, bool create, SessionFolder& out);

// Opens the object `name` of the folder (`flags` as for open; O_NOFOLLOW is
// added) and checks that it is a file of this user of the given type
// (S_IFREG, S_IFSOCK).
NameResult openObject(const SessionFolder& folder, const std::string& name, int flags, unsigned type,
                      UniqueFd& out);

// Checks that the entry `name` of the folder, when it exists, is a file of
// this user of the given type. Ok when it is, or when there is none.
NameResult checkObject(const SessionFolder& folder, const std::string& name, unsigned type);

// Writes one line on why the named object (or folder) at `path` cannot be
// made, errno `error`, and what the user can do about it.
void noteCannotMake(const std::string& path, int error);

// Removes the session's folder when nothing is left in it.
void removeSessionFolderIfEmpty(const SessionFolder& folder);

// A path to `name` inside the folder that goes through its open descriptor
// (short enough for a socket address, and immune to renames on the way).
std::string pathThrough(const SessionFolder& folder, const std::string& name);

// Writes one line about a request of another process that was dropped, with
// its reason; repeats of the same reason are counted, not each written.
void noteDropped(const char* what, const std::string& reason);

}  // namespace platform::detail
