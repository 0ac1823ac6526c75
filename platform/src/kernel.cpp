// Handles, errors, mutexes, threads and sleeps.
#include <pthread.h>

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

namespace platform::detail {
namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_map<HANDLE, std::shared_ptr<KernelObject>> objects;
    std::uintptr_t next = 0x1000;
};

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
    return object;
}

namespace {

// A process-private recursive mutex. It is robust: when its owner thread ends
// while holding it, the next waiter takes it over (and learns so).
class MutexObject : public KernelObject {
public:
    MutexObject() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
        pthread_mutex_init(&mutex_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~MutexObject() override { pthread_mutex_destroy(&mutex_); }

    DWORD wait(DWORD milliseconds) {
        int rc;
        if (milliseconds == INFINITE) {
            rc = pthread_mutex_lock(&mutex_);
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
        if (rc == 0) return WAIT_OBJECT_0;
        if (rc == EOWNERDEAD) {
            pthread_mutex_consistent(&mutex_);
            return WAIT_ABANDONED;
        }
        if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
        SetLastError(ERROR_GEN_FAILURE);
        return WAIT_FAILED;
    }

    bool release() { return pthread_mutex_unlock(&mutex_) == 0; }

private:
    pthread_mutex_t mutex_;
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
        : thread_(std::move(thread)), state_(std::move(state)) {}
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
    auto mutex = lookup<MutexObject>(handle);
    if (!mutex) {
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
    auto object = lookupObject(handle);
    if (auto mutex = std::dynamic_pointer_cast<MutexObject>(object)) return mutex->wait(milliseconds);
    if (auto thread = std::dynamic_pointer_cast<ThreadObject>(object)) return thread->wait(milliseconds);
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
