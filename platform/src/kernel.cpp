// Handles, errors, mutexes, threads and sleeps.
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "kernel_object.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/win32.h"

// The platform library is loaded with the program (it is what every other
// library here stands on), so its thread-local data can sit in the static
// block, which is reached without a call.
#define PEXAVO_STATIC_TLS __attribute__((tls_model("initial-exec")))

namespace platform::detail {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 0x1000;
};

// Moves on whenever a mutex handle is closed: the threads' caches of mutex
// handles (below) then drop what they hold.
std::atomic<std::uint64_t> mutex_closings{0};

Registry& registry() {
    static Registry* instance = new Registry;  // outlives every static destructor
    return *instance;
}

thread_local DWORD last_error = 0;
std::atomic<UINT> error_mode{0};

}  // namespace

HANDLE registerObject(std::shared_ptr<KernelObject> object) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.next += 4;
    HANDLE handle = reinterpret_cast<HANDLE>(r.next);
    r.objects.emplace(handle, std::move(object));
    return handle;
}

std::shared_ptr<KernelObject> lookupObject(HANDLE handle) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.objects.find(handle);
    return it == r.objects.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> unregisterObject(HANDLE handle) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.objects.find(handle);
    if (it == r.objects.end()) return nullptr;
    auto object = std::move(it->second);
    r.objects.erase(it);
    if (object->kind() == KernelObject::Kind::Mutex) mutex_closings.fetch_add(1, std::memory_order_release);
    return object;
}

namespace {

// Numbers the threads for the mutexes' owner field; unlike thread ids and
// pthread_t values, a number is never given to a second thread, so a thread
// that ended holding a mutex is never taken for a later one.
std::atomic<std::uint64_t> next_thread_serial{1};
thread_local std::uint64_t thread_serial PEXAVO_STATIC_TLS = 0;

void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

std::uint64_t currentThreadSerial() {
    if (thread_serial == 0) thread_serial = next_thread_serial.fetch_add(1, std::memory_order_relaxed);
    return thread_serial;
}

// A process-private recursive mutex. It is robust: when its owner thread ends
// while holding it, the next waiter takes it over (and learns so).
//
// The recursion is counted here, so that taking the mutex again, which the
// library does several times for every exchange, costs no more than a
// comparison; the robust pthread mutex below is taken by the outermost wait
// only, and only ever tried. A waiter spins briefly, since the holder mostly
// lets go within a microsecond or two, and then sleeps apart from the pthread
// mutex: a release wakes one sleeper and no other until that one has woken,
// so that a busy mutex does not cost every release a call into the kernel.
// A sleeper also looks again after a short while, which is how it learns of
// a holder that ended.
class MutexObject : public KernelObject {
public:
    MutexObject() : KernelObject(Kind::Mutex) {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~MutexObject() override { pthread_mutex_destroy(&mutex_); }

    DWORD wait(DWORD milliseconds) {
        const std::uint64_t me = currentThreadSerial();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return WAIT_OBJECT_0;
        }
        int rc = EBUSY;
        if (milliseconds == INFINITE) {
            rc = takeWithoutLimit();
        } else {
            timespec deadline{};
            clock_gettime(CLOCK_REALTIME, &deadline);
            auto us = platform::scaled(milliseconds).count();
            deadline.tv_sec += static_cast<time_t>(us / 1000000);
            deadline.tv_nsec += static_cast<long>((us % 1000000) * 1000);
            if (deadline.tv_nsec >= 1000000000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000L;
            }
            rc = pthread_mutex_timedlock(&mutex_, &deadline);
        }
        if (rc == 0 || rc == EOWNERDEAD) {
            // An abandoned mutex is owned afresh: the dead owner's depth is void.
            if (rc == EOWNERDEAD) pthread_mutex_consistent(&mutex_);
            owner_.store(me, std::memory_order_relaxed);
            depth_ = 1;
            return rc == 0 ? WAIT_OBJECT_0 : WAIT_ABANDONED;
        }
        if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }

    // False when the calling thread does not own the mutex.
    bool release() {
        if (owner_.load(std::memory_order_relaxed) != currentThreadSerial()) return false;
        if (--depth_ > 0) return true;
        owner_.store(0, std::memory_order_seq_cst);
        const bool released = pthread_mutex_unlock(&mutex_) == 0;
        if (sleepers_.load(std::memory_order_seq_cst) != 0 && !woken_.exchange(true, std::memory_order_acq_rel)) {
            wake_sequence_.fetch_add(1, std::memory_order_seq_cst);
            futex(FUTEX_WAKE_PRIVATE, 1, nullptr);
        }
        return released;
    }

private:
    static constexpr int SpinLimit = 100;
    static constexpr long PatienceNs = 10'000'000;  // a sleeper looks again after 10 ms

    long futex(int operation, std::uint32_t value, const timespec* timeout) {
        return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_sequence_), operation, value, timeout,
                       nullptr, 0);
    }

    // The pthread mutex's result: 0 or EOWNERDEAD.
    int takeWithoutLimit() {
        for (;;) {
            // Tried once whatever the owner field says: a holder that ended
            // left its serial there.
            int rc = pthread_mutex_trylock(&mutex_);
            for (int spin = 0; rc == EBUSY && spin < SpinLimit; ++spin) {
                cpuRelax();
                if (owner_.load(std::memory_order_relaxed) == 0) rc = pthread_mutex_trylock(&mutex_);
            }
            if (rc != EBUSY) return rc;
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            const std::uint32_t seen = wake_sequence_.load(std::memory_order_seq_cst);
            // A release after the count went up wakes a sleeper; one before
            // it has cleared the owner field.
            if (owner_.load(std::memory_order_seq_cst) != 0) {
                const timespec patience{0, PatienceNs};
                futex(FUTEX_WAIT_PRIVATE, seen, &patience);
            }
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            woken_.store(false, std::memory_order_release);
        }
    }

    pthread_mutex_t mutex_;
    // The owner's serial, 0 when free; only the owner writes it while it
    // holds the pthread mutex, so a thread that reads its own serial there
    // owns the mutex.
    std::atomic<std::uint64_t> owner_{0};
    std::uint64_t depth_ = 0;  // the owner's count of waits not yet released
    std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<std::uint32_t> wake_sequence_{0};  // what sleepers wait on
    std::atomic<bool> woken_{false};               // a woken sleeper has not looked yet
};

struct ThreadState {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    DWORD exit_code = 0;
};

class ThreadObject : public KernelObject {
public:
    ThreadObject(std::thread thread, std::shared_ptr<ThreadState> state)
        : KernelObject(Kind::Thread), thread_(std::move(thread)), state_(std::move(state)) {}
    ~ThreadObject() override {
        if (thread_.joinable()) thread_.detach();
    }

    DWORD wait(DWORD milliseconds) {
        std::unique_lock lock(state_->mutex);
        if (milliseconds == INFINITE) {
            state_->done_changed.wait(lock, [&] { return state_->done; });
        } else if (!state_->done_changed.wait_for(lock, platform::scaled(milliseconds),
                                                  [&] { return state_->done; })) {
            return WAIT_TIMEOUT;
        }
        return WAIT_OBJECT_0;
    }

    // Closing a finished thread's handle reaps it; a running thread goes on alone.
    void close() override {
        bool finished;
        {
            std::lock_guard lock(state_->mutex);
            finished = state_->done;
        }
        if (!thread_.joinable()) return;
        if (finished)
            thread_.join();
        else
            thread_.detach();
    }

private:
    std::thread thread_;
    std::shared_ptr<ThreadState> state_;
};

// A library takes and releases its lock several times for every exchange
// with a box; a lookup in the registry each time (its lock, the hash, the
// reference count) cost more than the mutex itself. Each thread therefore
// keeps the mutexes it used last and trusts them for as long as no mutex
// handle has been closed; handle values are never given out twice, so an
// entry can only go stale by a close.
//
// The entries are plain data, reached directly in the thread's static
// block; the references that keep their mutexes alive sit apart, in an
// object that is touched only when an entry changes and whose destructor
// empties the entries at the thread's exit.
struct MutexCache {
    static constexpr std::size_t Size = 4;
    HANDLE handles[Size];  // null for an empty entry: no object has that handle
    MutexObject* objects[Size];
    std::uint64_t closings;
    std::size_t next;
    bool gone;  // the thread is ending: its references are released
};
thread_local MutexCache mutex_cache PEXAVO_STATIC_TLS = {};

struct MutexCacheReferences {
    std::array<std::shared_ptr<MutexObject>, MutexCache::Size> objects;
    ~MutexCacheReferences() {
        mutex_cache = {};
        mutex_cache.gone = true;
    }
};
thread_local MutexCacheReferences mutex_cache_references PEXAVO_STATIC_TLS;

MutexObject* refillMutexCache(HANDLE handle, std::uint64_t closings) {
    MutexCache& cache = mutex_cache;
    MutexCacheReferences& references = mutex_cache_references;
    if (closings != cache.closings) {
        const bool gone = cache.gone;
        cache = {};
        cache.gone = gone;
        cache.closings = closings;
        references.objects = {};
    }
    auto object = lookupObject(handle);
    if (!object || object->kind() != KernelObject::Kind::Mutex) return nullptr;
    const std::size_t slot = cache.next++ % MutexCache::Size;
    references.objects[slot] = std::static_pointer_cast<MutexObject>(std::move(object));
    cache.handles[slot] = handle;
    cache.objects[slot] = references.objects[slot].get();
    return cache.objects[slot];
}

// The mutex behind a handle, or null. `hold` keeps it alive when the thread
// has no cache left.
inline MutexObject* findMutex(HANDLE handle, std::shared_ptr<KernelObject>& hold) {
    MutexCache& cache = mutex_cache;
    if (!cache.gone) {
        const std::uint64_t closings = mutex_closings.load(std::memory_order_acquire);
        if (closings == cache.closings)
            for (std::size_t i = 0; i < MutexCache::Size; ++i)
                if (cache.handles[i] == handle && handle != nullptr) return cache.objects[i];
        return refillMutexCache(handle, closings);
    }
    hold = lookupObject(handle);
    return hold && hold->kind() == KernelObject::Kind::Mutex ? static_cast<MutexObject*>(hold.get()) : nullptr;
}

std::atomic<DWORD> next_thread_id{1};
thread_local DWORD current_thread_id = 0;

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

PEXAVO_PLATFORM_API DWORD WINAPI GetLastError() { return last_error; }
PEXAVO_PLATFORM_API void WINAPI SetLastError(DWORD code) { last_error = code; }
PEXAVO_PLATFORM_API UINT WINAPI SetErrorMode(UINT mode) { return error_mode.exchange(mode); }

PEXAVO_PLATFORM_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCSTR name) {
    if (name != nullptr && *name != '\0') {
        // Named mutexes are shared between processes; nothing here needs them.
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto mutex = std::make_shared<MutexObject>();
    if (initial_owner) mutex->wait(INFINITE);
    SetLastError(ERROR_SUCCESS);
    return registerObject(std::move(mutex));
}

PEXAVO_PLATFORM_API BOOL WINAPI ReleaseMutex(HANDLE handle) {
    std::shared_ptr<KernelObject> hold;
    MutexObject* mutex = findMutex(handle, hold);
    if (mutex == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!mutex->release()) {
        SetLastError(ERROR_ACCESS_DENIED);  // not owned by this thread
        return FALSE;
    }
    return TRUE;
}

PEXAVO_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::shared_ptr<KernelObject> hold;
    if (MutexObject* mutex = findMutex(handle, hold)) return mutex->wait(milliseconds);
    auto object = lookupObject(handle);
    if (object && object->kind() == KernelObject::Kind::Thread)
        return static_cast<ThreadObject&>(*object).wait(milliseconds);
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
}

PEXAVO_PLATFORM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, std::size_t, LPTHREAD_START_ROUTINE start,
                                               LPVOID parameter, DWORD creation_flags, DWORD* thread_id) {
    if (start == nullptr || creation_flags != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto state = std::make_shared<ThreadState>();
    DWORD id = next_thread_id.fetch_add(1);
    std::thread thread;
    try {
        thread = std::thread([state, start, parameter, id] {
            current_thread_id = id;
            DWORD code = start(parameter);
            std::lock_guard lock(state->mutex);
            state->exit_code = code;
            state->done = true;
            state->done_changed.notify_all();
        });
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (thread_id != nullptr) *thread_id = id;
    return registerObject(std::make_shared<ThreadObject>(std::move(thread), std::move(state)));
}

PEXAVO_PLATFORM_API DWORD WINAPI GetCurrentThreadId() {
    if (current_thread_id == 0) current_thread_id = next_thread_id.fetch_add(1);
    return current_thread_id;
}

PEXAVO_PLATFORM_API void WINAPI Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    platform::sleepScaled(milliseconds);
}

PEXAVO_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE handle) {
    auto object = unregisterObject(handle);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->close();
    return TRUE;
}
