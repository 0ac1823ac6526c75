// Named shared memory backed by the paging file, across the processes of a
// session.
//
// A named block is a file in the session's folder of named objects, which
// only the user can enter (session.h); an object there that is not the
// user's own, or a link, is refused with ERROR_ACCESS_DENIED, so it reads
// neither as a block that exists nor as none. Its life follows the
// holders, not the file: every process that holds the block keeps a read
// lock (an open file description lock) on it, so a creator that gets the
// write lock knows that nobody holds the block (a holder that crashed
// released its lock with its death) and starts it afresh, zeroed, as a new
// block; it then turns its lock into a read lock, which such locks do in one
// step. The last holder to let go removes the object. An opener that locked
// an object just removed (its link count is 0) opens the name again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>

#include "kernel_object.h"
#include "pexavo/platform/win32.h"
#include "session.h"
#include "pexavo/platform/thread_end.h"

namespace platform::detail {
namespace {

constexpr DWORD kPageReadonly = 0x02;
constexpr DWORD kFileMapWrite = 0x0002;
constexpr DWORD kFileMapRead = 0x0004;
constexpr DWORD kErrorInvalidName = 123;
constexpr DWORD kErrorInvalidAddress = 487;
constexpr DWORD kErrorMappedAlignment = 1132;
constexpr std::uint64_t kAllocationGranularity = 65536;
constexpr std::uint64_t kLargestBlock = std::uint64_t{1} << 30;
constexpr std::size_t kLongestName = 200;

DWORD errorFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOSPC:
    case EFBIG:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
    case EINVAL:
        return kErrorInvalidName;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// Sets an open file description lock on the whole file: F_WRLCK, F_RDLCK.
int setLock(int fd, short type, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    int rc;
    do {
        rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool stillLinked(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && info.st_nlink > 0;
}

struct Block;

// The named blocks open in this process, so that a normal exit lets go of
// them as the end of a process does on the platform.
struct OpenBlocks {
    std::mutex mutex;
    std::set<Block*> blocks;
};

OpenBlocks& openBlocks() {
    static OpenBlocks* instance = new OpenBlocks;  // outlives every static destructor
    return *instance;
}

// One open of a block. It lives while a handle or a view of it does.
struct Block {
    int fd = -1;
    std::size_t size = 0;
    std::string object_name;  // the file's name in `folder`; empty for an unnamed block
    SessionFolder folder;
    pid_t owner = 0;          // a child made by fork holds its parent's lock, not a lock of its own
    bool writable = true;

    ~Block() {
        if (!object_name.empty()) {
            {
                OpenBlocks& open = openBlocks();
                std::lock_guard lock(open.mutex);
                open.blocks.erase(this);
            }
            releaseName();
        }
        if (fd >= 0) ::close(fd);  // closing drops the lock
    }

    // The last holder removes the object, so that no file stays behind.
    void releaseName() const {
        if (fd < 0 || owner != getpid() || setLock(fd, F_WRLCK, false) != 0) return;
        unlinkObject();
        removeSessionFolderIfEmpty(folder);
    }

    // Removes the name when it still names this block's file.
    void unlinkObject() const {
        struct stat mine {}, named {};
        if (fstat(fd, &mine) == 0 &&
            fstatat(folder.folder.get(), object_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino)
            unlinkat(folder.folder.get(), object_name.c_str(), 0);
    }
};

// At a normal exit the blocks still open are let go (their views stay until the process ends).
struct ReleaseAtExit {
    ~ReleaseAtExit() {
        OpenBlocks& open = openBlocks();
        std::lock_guard lock(open.mutex);
        for (Block* block : open.blocks) block->releaseName();
    }
} release_at_exit;

class MappingObject : public KernelObject {
public:
    explicit MappingObject(std::shared_ptr<Block> block) : block_(std::move(block)) {}
    void close() override { block_.reset(); }
    std::shared_ptr<Block> block() const { return block_; }

private:
    std::shared_ptr<Block> block_;
};

struct View {
    std::shared_ptr<Block> block;
    std::size_t length;
};

struct Views {
    std::mutex mutex;
    std::map<void*, View> views;
};

Views& views() {
    static Views* instance = new Views;  // outlives every static destructor
    return *instance;
}

// The session folder and file name of `name`; "Global\" names share one
// folder across the user's sessions, "Local\" is the session's own.
bool objectName(std::string_view name, std::string& session, std::string& object) {
    session = sessionName();
    if (name.rfind("Global\\", 0) == 0) {
        session = "global";
        name.remove_prefix(7);
    } else if (name.rfind("Local\\", 0) == 0) {
        name.remove_prefix(6);
    }
    std::string encoded = encodeObjectName(name);
    if (encoded.empty() || encoded.size() > kLongestName) return false;
    object = "block-" + encoded;
    return true;
}

std::shared_ptr<Block> openNamed(const std::string& session, const std::string& object, std::size_t size,
                                 bool& existed) {
    // A block that cannot be made is told, with what the user can do: a
    // caller that goes on without it (a guard that guards nothing) would
    // otherwise fail in silence.
    auto cannotMake = [](const std::string& path, int error) {
        noteCannotMake(path, error);
        SetLastError(errorFromErrno(error));
        return nullptr;
    };
    for (int attempt = 0; attempt < 100; ++attempt) {
        SessionFolder folder;
        UniqueFd file;
        NameResult opened = openSessionFolder(session, true, folder);
        std::string path = folder.path;
        if (opened == NameResult::Ok) {
            path += "/" + object;
            opened = openObject(folder, object, O_RDWR | O_CREAT, S_IFREG, file);
        }
        if (opened == NameResult::Refused) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        if (opened == NameResult::Failed) {
            if (errno == ENOENT) continue;  // the session's folder went with its last object
            return cannotMake(path, errno);
        }
        int fd = file.get();
        auto fail = [&] { return cannotMake(path, errno); };
        std::size_t actual;
        if (setLock(fd, F_WRLCK, false) == 0) {
            if (!stillLinked(fd)) continue;
            // Nobody holds it: whatever the object holds is left from a holder
            // that is gone. Start a new, zeroed block. Its pages are taken
            // now, as the paging file's are when a block is made: on a file
            // system that is full, the first write into the view would
            // otherwise end the process (SIGBUS).
            existed = false;
            int error = 0;
            if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) error = errno;
            else error = posix_fallocate(fd, 0, static_cast<off_t>(size));
            if (error != 0) {
                unlinkat(folder.folder.get(), object.c_str(), 0);
                removeSessionFolderIfEmpty(folder);
                return cannotMake(path, error);
            }
            if (setLock(fd, F_RDLCK, false) != 0) return fail();
            actual = size;
        } else {
            if (errno != EAGAIN && errno != EACCES) return fail();
            // Waits while a creator is still starting the block.
            if (setLock(fd, F_RDLCK, true) != 0) return fail();
            if (!stillLinked(fd)) continue;
            existed = true;
            struct stat info {};
            if (fstat(fd, &info) != 0) return fail();
            // An existing block keeps the size its first creator gave it.
            actual = static_cast<std::size_t>(info.st_size);
        }
        auto block = std::make_shared<Block>();
        block->fd = file.release();
        block->size = actual;
        block->owner = getpid();
        block->object_name = object;
        block->folder = std::move(folder);
        OpenBlocks& open = openBlocks();
        std::lock_guard lock(open.mutex);
        open.blocks.insert(block.get());
        return block;
    }
    SetLastError(errorFromErrno(errno));
    return nullptr;
}

std::shared_ptr<Block> openUnnamed(std::size_t size) {
    int fd = memfd_create("pexavo-mapping", MFD_CLOEXEC);
    if (fd < 0) {
        SetLastError(errorFromErrno(errno));
        return nullptr;
    }
    auto block = std::make_shared<Block>();
    block->fd = fd;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        SetLastError(errorFromErrno(errno));
        return nullptr;
    }
    block->size = size;
    return block;
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

PEXAVO_PLATFORM_API PEXAVO_LETS_THREADS_END HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES, DWORD protect,
                                                     DWORD size_high, DWORD size_low, LPCSTR name) {
    if (file != INVALID_HANDLE_VALUE) {
        // Only blocks backed by the paging file are offered.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (protect != PAGE_READWRITE && protect != kPageReadonly) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::uint64_t size = (std::uint64_t{size_high} << 32) | size_low;
    if (size == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (size > kLargestBlock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        std::shared_ptr<Block> block;
        bool existed = false;
        if (name == nullptr || *name == '\0') {
            block = openUnnamed(static_cast<std::size_t>(size));
        } else {
            std::string session, object;
            if (!objectName(name, session, object)) {
                SetLastError(kErrorInvalidName);
                return nullptr;
            }
            block = openNamed(session, object, static_cast<std::size_t>(size), existed);
        }
        if (!block) return nullptr;
        block->writable = protect == PAGE_READWRITE;
        HANDLE handle = registerObject(std::make_shared<MappingObject>(std::move(block)));
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        // Nothing leaves a call of the platform as an exception: only memory can run out here.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

PEXAVO_PLATFORM_API LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                                                std::size_t bytes) {
    auto object = lookup<MappingObject>(mapping);
    std::shared_ptr<Block> block = object ? object->block() : nullptr;
    if (!block) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    int prot;
    if ((access & kFileMapWrite) != 0) {
        if (!block->writable) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        prot = PROT_READ | PROT_WRITE;
    } else if ((access & kFileMapRead) != 0) {
        prot = PROT_READ;
    } else {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::uint64_t offset = (std::uint64_t{offset_high} << 32) | offset_low;
    if (offset % kAllocationGranularity != 0) {
        SetLastError(kErrorMappedAlignment);
        return nullptr;
    }
    if (offset >= block->size || bytes > block->size - offset) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::size_t length = bytes == 0 ? block->size - static_cast<std::size_t>(offset) : bytes;
    void* view = mmap(nullptr, length, prot, MAP_SHARED, block->fd, static_cast<off_t>(offset));
    if (view == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    try {
        Views& v = views();
        std::lock_guard lock(v.mutex);
        v.views[view] = View{std::move(block), length};
    } catch (const std::bad_alloc&) {
        munmap(view, length);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return view;
}

PEXAVO_PLATFORM_API BOOL WINAPI UnmapViewOfFile(LPVOID address) {
    std::shared_ptr<Block> block;  // released after the views' lock
    {
        Views& v = views();
        std::lock_guard lock(v.mutex);
        auto it = v.views.find(address);
        if (it == v.views.end()) {
            SetLastError(kErrorInvalidAddress);
            return FALSE;
        }
        munmap(it->first, it->second.length);
        block = std::move(it->second.block);
        v.views.erase(it);
    }
    return TRUE;
}
