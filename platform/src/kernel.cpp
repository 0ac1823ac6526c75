// Handles, errors, mutexes, threads and sleeps.
#include <pthread.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "client_calls.h"
#include "kernel_object.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/win32.h"

// The platform library is loaded with the program (it is what every other
// library here stands on), so its thread-local data can sit in the static
// block, which is reached without a call.
#define PEXAVO_STATIC_TLS __attribute__((tls_model("initial-exec")))

// ThreadSanitizer does not know pthread_mutex_clocklock: a take it did not
// see makes the release after it look like a release of a free mutex. Under
// it the mutexes' timed waits run against the wall clock, which it knows.
#if defined(__SANITIZE_THREAD__)
#define PEXAVO_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PEXAVO_THREAD_SANITIZER 1
#endif
#endif
#ifndef PEXAVO_THREAD_SANITIZER
#define PEXAVO_THREAD_SANITIZER 0
#endif

namespace platform::detail {
namespace {

#if PEXAVO_THREAD_SANITIZER
constexpr clockid_t TimedWaitClock = CLOCK_REALTIME;
#else
constexpr clockid_t TimedWaitClock = CLOCK_MONOTONIC;
#endif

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

// Numbers the threads for the mutexes' owner field; unlike thread ids, a
// number is never given to a second thread, so a thread that ended holding a
// mutex is never taken for a later one.
std::atomic<std::uint64_t> next_thread_serial{1};
thread_local std::uint64_t thread_serial PEXAVO_STATIC_TLS = 0;

[[gnu::noinline]] std::uint64_t newThreadSerial() {
    thread_serial = next_thread_serial.fetch_add(1, std::memory_order_relaxed);
    return thread_serial;
}

inline std::uint64_t currentThreadSerial() { return thread_serial != 0 ? thread_serial : newThreadSerial(); }

// The system's mutex with a link for the list below.
struct MutexStorage {
    pthread_mutex_t mutex;
    MutexStorage* next_kept = nullptr;
};

// Mutexes closed while another thread held them. A robust mutex is linked
// into its owner's list of robust mutexes, which that thread's later takes
// and releases of other mutexes rewrite and the kernel writes to when the
// thread ends; such a mutex's memory is therefore never given back.
struct KeptMutexes {
    std::mutex mutex;
    MutexStorage* head = nullptr;
};

void keepHeldMutex(std::unique_ptr<MutexStorage> storage) {
    static KeptMutexes* kept = new KeptMutexes;  // outlives every static destructor
    std::lock_guard lock(kept->mutex);
    storage->next_kept = kept->head;
    kept->head = storage.release();
}

// A process-private recursive mutex on the system's robust mutex: when its
// owner thread ends holding it, the next thread to take it owns it afresh and
// learns so (WAIT_ABANDONED).
//
// The owner's serial and its count of takes are kept beside it, written only
// by the owner while it holds the mutex, so a thread that finds its own serial
// there owns it. The library takes its lock again several times inside every
// exchange; such a take then costs a comparison, and the system's mutex sees
// only the first take and the last release. A release by another thread is
// refused before it reaches the system's mutex, and a close knows whether the
// closing thread still holds it.
class MutexObject : public KernelObject {
public:
    // Null when the system gives no mutex.
    static std::shared_ptr<MutexObject> create() {
        auto storage = std::make_unique<MutexStorage>();
        if (!initSystemMutex(&storage->mutex)) return nullptr;
        return std::shared_ptr<MutexObject>(new MutexObject(std::move(storage)));
    }

    // Nobody waits for the mutex now (every call holds its object), but a
    // thread may still own it. The closing thread lets go of its own takes;
    // a mutex that another thread holds is kept.
    ~MutexObject() override {
        const DWORD taken = lockResult(pthread_mutex_trylock(mutex_));
        if (taken == WAIT_TIMEOUT || taken == WAIT_FAILED) {
            keepHeldMutex(std::move(storage_));
            return;
        }
        if (taken == WAIT_OBJECT_0 && owner_.load(std::memory_order_relaxed) == currentThreadSerial())
            pthread_mutex_unlock(mutex_);  // this thread's own hold
        pthread_mutex_unlock(mutex_);
        pthread_mutex_destroy(mutex_);
    }

    DWORD wait(DWORD milliseconds) {
        const std::uint64_t me = currentThreadSerial();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return WAIT_OBJECT_0;
        }
        DWORD result;
        if (milliseconds == INFINITE)
            result = lockResult(pthread_mutex_lock(mutex_));
        else if (milliseconds == 0)
            result = lockResult(pthread_mutex_trylock(mutex_));
        else
            result = timedLock(milliseconds);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            if (abandoned_in_fork_) {
                abandoned_in_fork_ = false;
                result = WAIT_ABANDONED;
            }
            // The takes of an owner that ended holding it are void.
            depth_ = 1;
            owner_.store(me, std::memory_order_relaxed);
        }
        return result;
    }

    // False when the calling thread does not own the mutex.
    bool release() {
        if (owner_.load(std::memory_order_relaxed) != currentThreadSerial()) return false;
        if (--depth_ > 0) return true;
        owner_.store(0, std::memory_order_relaxed);
        pthread_mutex_unlock(mutex_);
        return true;
    }

    // In a forked child, where only the forking thread `me` goes on. The
    // system's mutex is no use there as the fork left it: its owner is
    // recorded by a thread id the child does not have, and a holder that did
    // not come along never ends in the child to give it up. It is made anew;
    // the forking thread keeps its own hold, and a hold of a thread left
    // behind counts as abandoned, as if that thread had ended.
    void afterFork(std::uint64_t me) {
        initSystemMutex(mutex_);
        const std::uint64_t owner = owner_.load(std::memory_order_relaxed);
        if (owner == me) {
            pthread_mutex_lock(mutex_);
        } else if (owner != 0) {
            owner_.store(0, std::memory_order_relaxed);
            depth_ = 0;
            abandoned_in_fork_ = true;
        }
    }

private:
    explicit MutexObject(std::unique_ptr<MutexStorage> storage)
        : KernelObject(Kind::Mutex), storage_(std::move(storage)), mutex_(&storage_->mutex) {}

    static bool initSystemMutex(pthread_mutex_t* mutex) {
        pthread_mutexattr_t attributes;
        if (pthread_mutexattr_init(&attributes) != 0) return false;
        const bool made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
                          pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                          pthread_mutex_init(mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
        return made;
    }

    // The wait result of a take; an abandoned mutex is made whole again.
    DWORD lockResult(int rc) {
        switch (rc) {
        case 0:
            return WAIT_OBJECT_0;
        case EOWNERDEAD:
            pthread_mutex_consistent(mutex_);
            return WAIT_ABANDONED;
        case EBUSY:
        case ETIMEDOUT:
            return WAIT_TIMEOUT;
        default:
            SetLastError(ERROR_GEN_FAILURE);
            return WAIT_FAILED;
        }
    }

    DWORD timedLock(DWORD milliseconds) {
        const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::scaled(milliseconds)).count();
        timespec deadline{};
        clock_gettime(TimedWaitClock, &deadline);
        const long long nanoseconds = deadline.tv_nsec + wait % 1'000'000'000LL;
        deadline.tv_sec += static_cast<time_t>(wait / 1'000'000'000LL + nanoseconds / 1'000'000'000LL);
        deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000LL);
#if PEXAVO_THREAD_SANITIZER
        return lockResult(pthread_mutex_timedlock(mutex_, &deadline));
#else
        return lockResult(pthread_mutex_clocklock(mutex_, TimedWaitClock, &deadline));
#endif
    }

    std::unique_ptr<MutexStorage> storage_;
    pthread_mutex_t* mutex_;
    // The owner's serial, 0 when free.
    std::atomic<std::uint64_t> owner_{0};
    std::uint64_t depth_ = 0;  // the owner's takes not yet released
    // Written and read only by the holder of the system's mutex (or by the
    // forked child's one thread).
    bool abandoned_in_fork_ = false;  // its holder stayed behind at a fork
};

std::atomic<DWORD> next_thread_id{1};
thread_local DWORD current_thread_id = 0;

struct ThreadState {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    DWORD exit_code = 0;
};

// The state of the thread's own handle, on threads of CreateThread.
thread_local ThreadState* own_thread_state = nullptr;

class ThreadObject : public KernelObject {
public:
    explicit ThreadObject(std::shared_ptr<ThreadState> state) : KernelObject(Kind::Thread), state_(std::move(state)) {}
    ~ThreadObject() override {
        if (joinable_) pthread_detach(thread_);
    }

    // Starts the thread, which then owns `start`; false when the system
    // gives no thread.
    bool run(void* (*main)(void*), void* start) {
        joinable_ = pthread_create(&thread_, nullptr, main, start) == 0;
        return joinable_;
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
        if (!joinable_) return;
        joinable_ = false;
        if (finished)
            pthread_join(thread_, nullptr);
        else
            pthread_detach(thread_);
    }

    // In a forked child: a thread other than the forking one did not come
    // along and counts as ended. Its state's lock and condition are made
    // anew, since a thread left behind may have held or waited on them.
    void afterFork() {
        if (state_.get() == own_thread_state) return;
        joinable_ = false;  // the thread id names nothing here
        new (&state_->mutex) std::mutex;
        new (&state_->done_changed) std::condition_variable;
        state_->done = true;
    }

private:
    pthread_t thread_{};
    bool joinable_ = false;
    std::shared_ptr<ThreadState> state_;
};

struct ThreadStart {
    std::shared_ptr<ThreadState> state;
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    DWORD id;
};

// Signals the thread's handle however the thread ends: its start routine
// returns, or pthread_exit or a cancellation unwinds it through here.
struct SignalAtEnd {
    ThreadState& state;
    DWORD code = 0;
    ~SignalAtEnd() {
        std::lock_guard lock(state.mutex);
        state.exit_code = code;
        state.done = true;
        state.done_changed.notify_all();
    }
};

void* threadMain(void* argument) {
    const std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(argument));
    SignalAtEnd signal{*start->state};
    own_thread_state = start->state.get();
    current_thread_id = start->id;
    signal.code = runThreadStart(start->start, start->parameter);
    return nullptr;
}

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

// A fork takes the registry's lock, so the child finds the registry whole;
// there, every mutex and thread is set right for the one thread that goes on.
void beforeFork() { registry().mutex.lock(); }
void afterForkInParent() { registry().mutex.unlock(); }
void afterForkInChild() {
    Registry& r = registry();
    const std::uint64_t me = currentThreadSerial();
    for (auto& [handle, object] : r.objects) {
        if (object->kind() == KernelObject::Kind::Mutex)
            static_cast<MutexObject&>(*object).afterFork(me);
        else if (object->kind() == KernelObject::Kind::Thread)
            static_cast<ThreadObject&>(*object).afterFork();
    }
    r.mutex.unlock();
}

[[gnu::constructor]] void registerForkHandlers() { pthread_atfork(beforeFork, afterForkInParent, afterForkInChild); }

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
    try {
        auto mutex = MutexObject::create();
        if (!mutex) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        if (initial_owner) mutex->wait(INFINITE);
        HANDLE handle = registerObject(std::move(mutex));
        SetLastError(ERROR_SUCCESS);
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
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
    const DWORD id = next_thread_id.fetch_add(1);
    try {
        auto state = std::make_shared<ThreadState>();
        auto object = std::make_shared<ThreadObject>(state);
        auto start_data = std::make_unique<ThreadStart>(ThreadStart{std::move(state), start, parameter, id});
        // Registered before it runs: nothing may fail once the thread is off.
        HANDLE handle = registerObject(object);
        if (!object->run(threadMain, start_data.get())) {
            unregisterObject(handle);
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        start_data.release();  // the thread's now
        if (thread_id != nullptr) *thread_id = id;
        return handle;
    } catch (const std::bad_alloc&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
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
