// The component pack's timer: a Qt timer on the user-interface thread. Like
// the platform's timer messages, ticks do not pile up: a loop that was busy
// for many intervals gets one tick when it comes back.
#include <QTimer>

#include "internal.h"
#include "pexavo/platform/runtime.h"
#include "qt_window.h"

namespace vcl {
namespace {

int intervalOf(std::uint32_t milliseconds) {
    if (milliseconds == 0) return 0;
    const auto scaled = platform::scaled(milliseconds);
    const auto ms = (scaled.count() + 999) / 1000;
    return static_cast<int>(std::clamp<long long>(ms, 1, 0x7FFFFFFF));
}

}  // namespace

struct TCnTimer::State {
    std::mutex mutex;
    TCnTimer* timer = nullptr;  // null once the timer is being destroyed
    std::shared_ptr<detail::Dispatcher> dispatcher;
    bool enabled = false;
    std::uint64_t generation = 0;  // changes whenever the timer is enabled or disabled

    // User-interface thread only.
    QTimer* qtimer = nullptr;  // owned by the library's Qt root, which may delete it first
    QMetaObject::Connection gone;
    std::uint64_t started = 0;  // the generation the Qt timer runs for
    bool in_tick = false;

    static void sync(const std::shared_ptr<State>& state);
    static void tick(const std::weak_ptr<State>& weak);
    void dropQtTimer() {
        if (qtimer == nullptr) return;
        QObject::disconnect(gone);
        delete qtimer;
        qtimer = nullptr;
    }
};

// Brings the Qt timer in line with the timer's state; user-interface thread.
void TCnTimer::State::sync(const std::shared_ptr<State>& state) {
    bool want;
    std::uint64_t generation;
    int interval = 0;
    {
        std::lock_guard lock(state->mutex);
        if (state->timer != nullptr) interval = intervalOf(state->timer->Interval);
        // An interval of 0 runs no timer, as on the platform.
        want = state->enabled && state->timer != nullptr && interval > 0;
        generation = state->generation;
    }
    if (!want) {
        if (state->qtimer != nullptr) state->qtimer->stop();
        return;
    }
    if (!detail::ensureQt()) return;
    if (state->qtimer == nullptr) {
        state->qtimer = new QTimer(detail::qtRoot());
        state->qtimer->setTimerType(Qt::PreciseTimer);
        std::weak_ptr<State> weak = state;
        QObject::connect(state->qtimer, &QTimer::timeout, state->qtimer, [weak] { tick(weak); });
        // The Qt side goes first when the program ends.
        State* raw = state.get();
        state->gone = QObject::connect(state->qtimer, &QObject::destroyed, [raw] { raw->qtimer = nullptr; });
    }
    // Enabling anew starts a new interval.
    if (!state->qtimer->isActive() || state->started != generation) {
        state->started = generation;
        state->qtimer->start(interval);
    }
}

void TCnTimer::State::tick(const std::weak_ptr<State>& weak) {
    std::shared_ptr<State> state = weak.lock();
    if (!state || state->in_tick) return;
    TCnTimer* timer;
    {
        std::lock_guard lock(state->mutex);
        if (state->generation != state->started || !state->enabled || state->timer == nullptr) return;
        timer = state->timer;
    }
    // Once the message loop has ended no tick runs any more; none while a modal dialog is up.
    if (!state->dispatcher || state->dispatcher->terminated() || detail::modal_dialogs > 0) return;
    // Interval is set on this thread: a change counts from the next interval on.
    const int interval = intervalOf(timer->Interval);
    if (interval <= 0) {
        state->qtimer->stop();
        return;
    }
    if (state->qtimer->interval() != interval) state->qtimer->setInterval(interval);
    state->in_tick = true;
    struct Leave {
        State& s;
        ~Leave() { s.in_tick = false; }
    } leave{*state};
    if (timer->OnTimer) timer->OnTimer(timer);
}

TCnTimer::TCnTimer(TForm* owner, std::string name)
    : TControl(owner, std::move(name)), state_(std::make_shared<State>()) {
    state_->timer = this;
    state_->dispatcher = Internals::dispatcherOf(owner);
    Internals::present(this, detail::ControlKind::Timer);
}

TCnTimer::~TCnTimer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->timer = nullptr;
        state_->enabled = false;
        ++state_->generation;
    }
    std::shared_ptr<State> state = state_;
    if (detail::onQtThread())
        state->dropQtTimer();
    else
        detail::postToQt([state] { state->dropQtTimer(); });
}

bool TCnTimer::Enabled() const {
    std::lock_guard lock(state_->mutex);
    return state_->enabled;
}

void TCnTimer::SetEnabled(bool enabled) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->enabled == enabled || state_->timer == nullptr) return;
        state_->enabled = enabled;
        ++state_->generation;
    }
    std::shared_ptr<State> state = state_;
    if (state->dispatcher && state->dispatcher->onUiThread() && (enabled ? detail::ensureQt() : detail::onQtThread())) {
        State::sync(state);
        return;
    }
    // Another thread: the user-interface thread's loop brings the Qt timer in
    // line; a tick before then is dropped by the generation it carries.
    if (!detail::postToQt([state] { State::sync(state); }) && state->dispatcher)
        state->dispatcher->post([state] { State::sync(state); });
}

}  // namespace vcl
