// Handles, errors, mutexes, threads and sleeps.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "client_calls.h"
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

// The serials of the threads that have not ended, for the mutexes to learn
// that an owner ended holding one. Touched once when a thread first takes a
// mutex, once when it ends, and when a waiter looks whether an owner ended.
struct LiveThreads {
    std::mutex mutex;
    std::unordered_set<std::uint64_t> serials;
};

LiveThreads& liveThreads() {
    static LiveThreads* instance = new LiveThreads;  // outlives every thread's end
    return *instance;
}

struct ThreadEnd {
    std::uint64_t serial = 0;
    ~ThreadEnd() {
        LiveThreads& live = liveThreads();
        std::lock_guard lock(live.mutex);
        live.serials.erase(serial);
    }
};
thread_local ThreadEnd thread_end PEXAVO_STATIC_TLS;

[[gnu::noinline]] std::uint64_t newThreadSerial() {
    const std::uint64_t serial = next_thread_serial.fetch_add(1, std::memory_order_relaxed);
    {
        LiveThreads& live = liveThreads();
        std::lock_guard lock(live.mutex);
        live.serials.insert(serial);
    }
    thread_end.serial = serial;
    thread_serial = serial;
    return serial;
}

inline std::uint64_t currentThreadSerial() {
    return thread_serial != 0 ? thread_serial : newThreadSerial();
}

bool threadEnded(std::uint64_t serial) {
    LiveThreads& live = liveThreads();
    std::lock_guard lock(live.mutex);
    return live.serials.count(serial) == 0;
}

// A process-private recursive mutex. It is robust: when its owner thread ends
// while holding it, the next waiter takes it over (and learns so).
//
// The library takes this mutex around every exchange with a box, and often
// from several threads at once, so it is built for throughput under
// contention. Whoever finds it free takes it, even ahead of waiters: a thread
// that runs one exchange after another keeps the mutex, and with it the
// exchange's data, on its own processor. Handing the mutex to another
// processor costs more than an exchange, so it is handed over seldom, but
// surely: of the waiters one is the heir, and the others sleep in the order
// they came. The heir looks for a free moment for a little while, then naps
// for `HeirNap`, looking again every `NapSlice`; if the mutex is still held
// then, it asks for it, and the holder's next release leaves it to the heir
// alone. When the heir has the mutex, the next sleeper becomes the heir. A
// release therefore costs a call into the kernel only at a hand-over, and a
// waiter waits about `HeirNap` for each waiter ahead of it.
//
// The recursion is counted here, so that taking the mutex again, which the
// library does several times for every exchange, costs no more than a
// comparison. The owner is known by its thread's serial; a waiter looks
// whether that thread has ended when it starts to wait and then every
// `Patience`.
class MutexObject : public KernelObject {
public:
    MutexObject() : KernelObject(Kind::Mutex) {}

    DWORD wait(DWORD milliseconds) {
        const std::uint64_t me = currentThreadSerial();
        if (owner_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return WAIT_OBJECT_0;
        }
        if (tryTake()) return own(me);
        return waitBusy(me, milliseconds);
    }

    // False when the calling thread does not own the mutex.
    bool release() {
        if (owner_.load(std::memory_order_relaxed) != currentThreadSerial()) return false;
        if (--depth_ > 0) return true;
        owner_.store(0, std::memory_order_relaxed);
        const std::uint32_t before = word_.fetch_and(~Locked, std::memory_order_seq_cst);
        if ((before & (HandOver | HeirAsleep)) == (HandOver | HeirAsleep) ||
            sleepers_.load(std::memory_order_seq_cst) != 0)
            releaseToWaiters(before);
        return true;
    }

private:
    [[gnu::noinline]] DWORD waitBusy(std::uint64_t me, DWORD milliseconds) {
        const Deadline deadline(milliseconds);
        if (probeAbandoned(me)) return takeOver();
        // A mere try may take the mutex while a heir is being handed it: the
        // heir's marks stay, and this owner's release hands it on.
        if (deadline.passed()) return tryTake(true) ? own(me) : WAIT_TIMEOUT;
        return waitInLine(me, deadline);
    }

    [[gnu::noinline]] void releaseToWaiters(std::uint32_t before) {
        if ((before & (HandOver | HeirAsleep)) == (HandOver | HeirAsleep))
            futex(word_, FUTEX_WAKE_PRIVATE, 1, nullptr);
        else if (heir_.load(std::memory_order_seq_cst) == NoHeir)
            callSleeper();
    }

    // The word: held; an heir sleeps on it; the heir has asked for the mutex,
    // which nobody else may then take.
    static constexpr std::uint32_t Locked = 1, HeirAsleep = 2, HandOver = 4;
    // The heir's place: empty, taken, or kept for a sleeper that was called.
    static constexpr std::uint32_t NoHeir = 0, Heir = 1, HeirCalled = 2;

    static constexpr int HeirPolls = 4;              // looks while the heir is awake
    static constexpr int PausesPerPoll = 16;         // between two looks
    static constexpr long HeirNapNs = 2'000'000;     // then it naps this long before asking
    static constexpr long NapSliceNs = 100'000;      // looking at the word this often
    static constexpr long AskingSpinNs = 50'000;     // it looks while asking, before it sleeps
    static constexpr long PatienceNs = 10'000'000;   // a waiter looks for an ended owner this often

    class Deadline {
    public:
        explicit Deadline(DWORD milliseconds) : infinite_(milliseconds == INFINITE) {
            if (!infinite_)
                at_ = std::chrono::steady_clock::now() + platform::scaled(milliseconds);
        }
        bool passed() const { return !infinite_ && std::chrono::steady_clock::now() >= at_; }
        // A nap of `longest`, or half the time left when that is less, so
        // that a heir with a deadline asks for the mutex well before it.
        std::chrono::nanoseconds napFor(long longest_ns) const {
            const std::chrono::nanoseconds longest(longest_ns);
            return infinite_ ? longest : std::min(longest, left() / 2);
        }
        // The time to sleep: `longest`, or less when the deadline comes first.
        timespec sleep(long longest_ns) const {
            long ns = longest_ns;
            if (!infinite_) {
                const auto remaining = left().count();
                if (remaining < ns) ns = remaining < 1 ? 1 : static_cast<long>(remaining);
            }
            return timespec{static_cast<time_t>(ns / 1'000'000'000L), ns % 1'000'000'000L};
        }

    private:
        std::chrono::nanoseconds left() const {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - std::chrono::steady_clock::now());
        }

        bool infinite_;
        std::chrono::steady_clock::time_point at_{};
    };

    static long futex(std::atomic<std::uint32_t>& word, int operation, std::uint32_t value,
                      const timespec* timeout) {
        return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), operation, value, timeout, nullptr, 0);
    }

    // Takes the word when it is free and nobody has asked for it, or, ahead
    // of the heir, free at all.
    bool tryTake(bool ahead_of_heir = false) {
        const std::uint32_t busy = ahead_of_heir ? Locked : Locked | HandOver;
        std::uint32_t seen = word_.load(std::memory_order_relaxed);
        while ((seen & busy) == 0)
            if (word_.compare_exchange_weak(seen, seen | Locked, std::memory_order_acquire,
                                            std::memory_order_relaxed))
                return true;
        return false;
    }

    DWORD own(std::uint64_t me) {
        owner_.store(me, std::memory_order_relaxed);
        depth_ = 1;
        return WAIT_OBJECT_0;
    }

    // True when the word's holder ended holding it; the caller then owns the
    // word in its place. A holder that let go cleared the owner field before
    // the word, so a field that still names an ended thread names one that
    // ended holding it.
    bool probeAbandoned(std::uint64_t me) {
        std::uint64_t holder = owner_.load(std::memory_order_acquire);
        if (holder == 0 || !threadEnded(holder)) return false;
        return owner_.compare_exchange_strong(holder, me, std::memory_order_acq_rel);
    }

    // An abandoned mutex is owned afresh: the dead owner's depth is void.
    DWORD takeOver() {
        depth_ = 1;
        return WAIT_ABANDONED;
    }

    void wakeSleeper() {
        wake_sequence_.fetch_add(1, std::memory_order_seq_cst);
        futex(wake_sequence_, FUTEX_WAKE_PRIVATE, 1, nullptr);
    }

    // Keeps the heir's place for a sleeper and wakes one.
    void callSleeper() {
        std::uint32_t empty = NoHeir;
        if (heir_.compare_exchange_strong(empty, HeirCalled, std::memory_order_seq_cst)) wakeSleeper();
    }

    // The heir's marks go and its place is empty.
    void leaveHeirPlace() {
        word_.fetch_and(~(HeirAsleep | HandOver), std::memory_order_seq_cst);
        heir_.store(NoHeir, std::memory_order_seq_cst);
    }

    // Leaves the heir's place to the next sleeper, if any.
    void stepDown() {
        leaveHeirPlace();
        if (sleepers_.load(std::memory_order_seq_cst) != 0) callSleeper();
    }

    DWORD waitInLine(std::uint64_t me, const Deadline& deadline) {
        bool newcomer = true;
        for (;;) {
            // A newcomer takes the empty place only when nobody sleeps ahead of it.
            std::uint32_t place = NoHeir;
            if ((!newcomer || sleepers_.load(std::memory_order_seq_cst) == 0) &&
                heir_.compare_exchange_strong(place, Heir, std::memory_order_seq_cst))
                return asHeir(me, deadline);
            // A newcomer that finds others asleep goes behind them.
            const bool first_in_line = sleepers_.fetch_add(1, std::memory_order_seq_cst) == 0 || !newcomer;
            place = heir_.load(std::memory_order_seq_cst);
            bool heir = false;
            if (place != Heir && first_in_line) {
                heir = heir_.compare_exchange_strong(place, Heir, std::memory_order_seq_cst);
            } else {
                // The place is empty and others sleep: the first of them is
                // called here, on the way to sleep, rather than by the holder.
                if (place == NoHeir) callSleeper();
                const std::uint32_t seen = wake_sequence_.load(std::memory_order_seq_cst);
                // Asleep only while someone will call: a heir that will have
                // the mutex, or a call that another sleeper takes. (A call whose
                // wake found nobody asleep yet is taken within `Patience`.)
                const std::uint32_t now = heir_.load(std::memory_order_seq_cst);
                if (now == Heir || (now == HeirCalled && !first_in_line)) {
                    const timespec nap = deadline.sleep(PatienceNs);
                    futex(wake_sequence_, FUTEX_WAIT_PRIVATE, seen, &nap);
                }
                place = HeirCalled;
                heir = heir_.compare_exchange_strong(place, Heir, std::memory_order_seq_cst);
            }
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            newcomer = false;
            if (heir) return asHeir(me, deadline);
            if (tryTake()) return own(me);
            if (probeAbandoned(me)) return takeOver();
            if (deadline.passed()) {
                // A call meant for the sleepers is passed on, not lost with this one.
                if (heir_.load(std::memory_order_seq_cst) == HeirCalled &&
                    sleepers_.load(std::memory_order_seq_cst) != 0)
                    wakeSleeper();
                return WAIT_TIMEOUT;
            }
        }
    }

    // Takes the word for the heir, clearing the heir's marks; false when it is held.
    bool heirTakes(std::uint32_t& seen) {
        while ((seen & Locked) == 0)
            if (word_.compare_exchange_weak(seen, Locked, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }

    // Sets `marks` beside Locked, unless the word is free; false then.
    bool heirMarks(std::uint32_t& seen, std::uint32_t clear, std::uint32_t marks) {
        for (;;) {
            if ((seen & Locked) == 0) return false;
            const std::uint32_t wanted = (seen & ~clear) | marks;
            if (seen == wanted ||
                word_.compare_exchange_weak(seen, wanted, std::memory_order_seq_cst, std::memory_order_relaxed)) {
                seen = wanted;
                return true;
            }
        }
    }

    DWORD asHeir(std::uint64_t me, const Deadline& deadline) {
        // Awake for a moment: the holder often lets go for good soon.
        for (int poll = 0; poll < HeirPolls; ++poll) {
            if (tryTake()) return ownAsHeir(me);
            for (int i = 0; i < PausesPerPoll; ++i) cpuRelax();
        }
        // A nap, through which the holder keeps the mutex as long as it
        // comes back for it.
        const auto nap_end = std::chrono::steady_clock::now() + deadline.napFor(HeirNapNs);
        std::uint32_t seen = word_.load(std::memory_order_relaxed);
        for (;;) {
            if (!heirMarks(seen, 0, HeirAsleep)) {
                if (heirTakes(seen)) return ownAsHeir(me);
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  nap_end - std::chrono::steady_clock::now())
                                  .count();
            if (left <= 0) break;
            const timespec nap = deadline.sleep(std::min(static_cast<long>(left), NapSliceNs));
            futex(word_, FUTEX_WAIT_PRIVATE, seen, &nap);
            if (deadline.passed()) return heirGivesUp();
            seen = word_.load(std::memory_order_relaxed);
        }
        // Asking: nobody else may take the mutex now. The holder mostly lets
        // go within an exchange; the heir sleeps only if it does not.
        seen = word_.load(std::memory_order_relaxed);
        if (!heirMarks(seen, HeirAsleep, HandOver)) {
            if (heirTakes(seen)) return ownAsHeir(me);
        }
        const auto asking_end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(AskingSpinNs);
        do {
            seen = word_.load(std::memory_order_relaxed);
            if (heirTakes(seen)) return ownAsHeir(me);
            for (int i = 0; i < PausesPerPoll; ++i) cpuRelax();
        } while (std::chrono::steady_clock::now() < asking_end);
        for (;;) {
            seen = word_.load(std::memory_order_relaxed);
            if (!heirMarks(seen, 0, HandOver | HeirAsleep)) {
                if (heirTakes(seen)) return ownAsHeir(me);
                continue;
            }
            const timespec patience = deadline.sleep(PatienceNs);
            const long rc = futex(word_, FUTEX_WAIT_PRIVATE, seen, &patience);
            const bool timed_out = rc != 0 && errno == ETIMEDOUT;
            seen = word_.load(std::memory_order_relaxed);
            if (heirTakes(seen)) return ownAsHeir(me);
            if (deadline.passed()) return heirGivesUp();
            if (timed_out && probeAbandoned(me)) {
                leaveHeirPlace();
                return takeOver();
            }
        }
    }

    DWORD heirGivesUp() {
        stepDown();
        return WAIT_TIMEOUT;
    }

    DWORD ownAsHeir(std::uint64_t me) {
        heir_.store(NoHeir, std::memory_order_seq_cst);
        return own(me);
    }

    // Touched by every thread that takes or waits: apart from the owner's data.
    alignas(64) std::atomic<std::uint32_t> word_{0};
    std::atomic<std::uint32_t> heir_{NoHeir};
    std::atomic<std::uint32_t> sleepers_{0};
    std::atomic<std::uint32_t> wake_sequence_{0};  // what sleepers wait on
    // The owner's serial, 0 when free; only the owner writes it while it
    // holds the word, so a thread that reads its own serial there owns the
    // mutex.
    alignas(64) std::atomic<std::uint64_t> owner_{0};
    std::uint64_t depth_ = 0;  // the owner's count of waits not yet released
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
            DWORD code = runThreadStart(start, parameter);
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
