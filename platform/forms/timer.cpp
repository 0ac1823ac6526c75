// The component pack's timer. Each timer has one thread of its own that
// counts its intervals and hands ticks to the user-interface thread; like the
// platform's timer messages, ticks do not pile up: while one is waiting to
// run, the next ones are passed over.
#include "internal.h"
#include "pexavo/platform/runtime.h"

namespace vcl {
namespace {

std::chrono::microseconds intervalOf(std::uint32_t milliseconds) {
    if (milliseconds == 0) return std::chrono::microseconds(0);
    auto scaled = platform::scaled(milliseconds);
    return scaled.count() > 0 ? scaled : std::chrono::microseconds(1);
}

}  // namespace

struct TCnTimer::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::weak_ptr<State> self;  // what a queued tick holds
    TCnTimer* timer = nullptr;  // null once the timer is being destroyed
    std::shared_ptr<detail::Dispatcher> dispatcher;
    bool enabled = false;
    bool stop = false;
    bool tick_waiting = false;     // a tick is queued and has not run yet
    std::uint64_t generation = 0;  // changes whenever the timer is enabled or disabled
    std::chrono::microseconds interval{0};
    detail::Dispatcher::Clock::time_point next{};
    std::thread thread;

    void count();
    static void tick(const std::weak_ptr<State>& weak, std::uint64_t generation);
};

void TCnTimer::State::count() {
    std::unique_lock lock(mutex);
    while (!stop) {
        // An interval of 0 runs no timer, as on the platform.
        if (!enabled || interval.count() <= 0) {
            changed.wait(lock);
            continue;
        }
        std::uint64_t seen = generation;
        if (changed.wait_until(lock, next, [&] { return stop || generation != seen; })) continue;
        auto now = detail::Dispatcher::Clock::now();
        next += interval;
        if (next <= now) next = now + interval;  // a late tick brings no burst after it
        // Once the message loop has ended no tick is queued any more.
        if (tick_waiting || !dispatcher || dispatcher->terminated()) continue;
        tick_waiting = true;
        std::weak_ptr<State> weak = self;
        if (!dispatcher->post([weak, seen] { tick(weak, seen); })) tick_waiting = false;
    }
}

void TCnTimer::State::tick(const std::weak_ptr<State>& weak, std::uint64_t generation) {
    std::shared_ptr<State> state = weak.lock();
    if (!state) return;
    TCnTimer* timer;
    {
        std::lock_guard lock(state->mutex);
        // Disabling (or enabling anew) drops a tick that has not run yet.
        if (state->generation != generation || !state->enabled || state->timer == nullptr) return;
        state->tick_waiting = false;
        timer = state->timer;
        // Interval is set on this thread: a change counts from the next interval on.
        state->interval = intervalOf(timer->Interval);
    }
    if (timer->OnTimer) timer->OnTimer(timer);
}

TCnTimer::TCnTimer(TForm* owner, std::string name)
    : TControl(owner, std::move(name)), state_(std::make_shared<State>()) {
    state_->self = state_;
    state_->timer = this;
    state_->dispatcher = Internals::dispatcherOf(owner);
}

TCnTimer::~TCnTimer() {
    std::thread thread;
    {
        std::lock_guard lock(state_->mutex);
        state_->timer = nullptr;
        state_->stop = true;
        state_->enabled = false;
        ++state_->generation;
        thread = std::move(state_->thread);
        state_->changed.notify_all();
    }
    if (thread.joinable()) thread.join();
}

bool TCnTimer::Enabled() const {
    std::lock_guard lock(state_->mutex);
    return state_->enabled;
}

void TCnTimer::SetEnabled(bool enabled) {
    std::lock_guard lock(state_->mutex);
    if (state_->enabled == enabled || state_->stop) return;
    state_->enabled = enabled;
    ++state_->generation;
    state_->tick_waiting = false;
    if (enabled) {
        state_->interval = intervalOf(Interval);
        state_->next = detail::Dispatcher::Clock::now() + state_->interval;
        if (!state_->thread.joinable()) {
            State* raw = state_.get();  // the thread ends before the timer lets go of its state
            state_->thread = std::thread([raw] { raw->count(); });
        }
    }
    state_->changed.notify_all();
}

}  // namespace vcl
