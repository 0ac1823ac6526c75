// Worker threads with synchronous calls into the user-interface thread.
#include <cstdio>

#include "internal.h"
#include "pexavo/platform/thread_end.h"

namespace vcl {

struct TThread::State {
    std::mutex mutex;
    std::condition_variable changed;
    TThread* self = nullptr;  // null once the object is being destroyed
    std::shared_ptr<detail::Dispatcher> dispatcher;
    std::thread thread;
    bool start_pending = false;  // created not suspended and not started yet
    bool started = false;
    bool finished = false;

    static void start(const std::shared_ptr<State>& state);
    static void run(const std::shared_ptr<State>& state);
    static bool call(const std::shared_ptr<State>& state, const std::function<void()>& work);
    bool isFinished() {
        std::lock_guard lock(mutex);
        return finished;
    }
};

void TThread::State::start(const std::shared_ptr<State>& state) {
    std::lock_guard lock(state->mutex);
    if (state->started || state->self == nullptr) return;
    try {
        state->thread = std::thread([state] { run(state); });
    } catch (const std::system_error& e) {
        throw Exception(std::string("Thread creation error: ") + e.what());
    }
    state->started = true;
    state->start_pending = false;
}

bool TThread::State::call(const std::shared_ptr<State>& state, const std::function<void()>& work) {
    // Without an application there is no user-interface thread to protect.
    if (!state->dispatcher || state->dispatcher->onUiThread()) {
        work();
        return true;
    }
    return state->dispatcher->send(work);
}

PEXAVO_LETS_THREADS_END void TThread::State::run(const std::shared_ptr<State>& state) {
    TThread* self;
    {
        std::lock_guard lock(state->mutex);
        self = state->self;
    }
    if (self == nullptr) return;
    // An exception that escapes the body ends the thread as if the body had returned.
    try {
        self->Execute();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "thread ended by an exception: %s\n", e.what());
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        std::fprintf(stderr, "thread ended by an exception\n");
    }
    TNotifyEvent on_terminate = self->OnTerminate;
    if (on_terminate) {
        try {
            call(state, [&] { on_terminate(self); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "thread completion handler failed: %s\n", e.what());
        } catch (abi::__forced_unwind&) {
            throw;  // a cancellation or pthread_exit: the thread ends
        } catch (...) {
            std::fprintf(stderr, "thread completion handler failed\n");
        }
    }
    bool free_itself = self->FreeOnTerminate;
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
        state->changed.notify_all();
        // A thread that frees its object has nobody to join it.
        if (free_itself && state->thread.joinable()) state->thread.detach();
    }
    if (free_itself) delete self;
}

TThread::TThread(bool create_suspended) : state_(std::make_shared<State>()) {
    state_->self = this;
    state_->dispatcher = Internals::dispatcher(Application);
    if (!create_suspended) {
        // The derived object is still being built here: its Execute can be
        // called only once the constructors have returned.
        state_->start_pending = true;
        std::weak_ptr<State> weak = state_;
        if (state_->dispatcher)
            state_->dispatcher->post([weak] {
                if (auto state = weak.lock()) State::start(state);
            });
    }
}

TThread::~TThread() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->self = nullptr;
        if (state_->thread.joinable()) {
            if (state_->thread.get_id() == std::this_thread::get_id())
                state_->thread.detach();
            else
                thread = std::move(state_->thread);
        }
    }
    if (!thread.joinable()) return;
    // A running thread is waited for; on the user-interface thread its
    // synchronous calls go on meanwhile.
    std::shared_ptr<State> state = state_;
    if (state->dispatcher && state->dispatcher->onUiThread())
        detail::runLoopUntil(*state->dispatcher, [&] { return state->isFinished(); });
    thread.join();
}

void TThread::Start() { State::start(state_); }

void TThread::WaitFor() {
    std::shared_ptr<State> state = state_;  // the object may free itself meanwhile
    {
        std::unique_lock lock(state->mutex);
        if (!state->started && !state->start_pending) return;  // suspended: nothing will end
        if (state->started && state->thread.get_id() == std::this_thread::get_id()) return;
    }
    State::start(state);
    if (state->dispatcher && state->dispatcher->onUiThread()) {
        detail::runLoopUntil(*state->dispatcher, [&] { return state->isFinished(); });
        return;
    }
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->finished; });
}

bool TThread::Synchronize(const std::function<void()>& method) { return !method || State::call(state_, method); }

}  // namespace vcl
