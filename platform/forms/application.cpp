// The application object and its message loop on the user-interface thread:
// Qt's event loop, which also drains the queue of work handed in by other
// threads (timer ticks are Qt's own timers).
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "internal.h"
#include "qt_window.h"
#include "pexavo/platform/runtime.h"
#include "pexavo/platform/vcl.h"
#include "pexavo/platform/thread_end.h"

namespace vcl {
namespace detail {

void Dispatcher::wake() {
    if (wake_pending_.exchange(true)) return;
    std::weak_ptr<Dispatcher> weak = weak_from_this();
    const bool posted = postToQt([weak] {
        if (auto dispatcher = weak.lock()) {
            dispatcher->wake_pending_.store(false);
            dispatcher->drain();
        }
    });
    // Without Qt the user-interface thread drains when it next runs a loop.
    if (!posted) wake_pending_.store(false);
}

bool Dispatcher::post(std::function<void()> work) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(Item{std::move(work), nullptr});
        queued_.notify_all();
    }
    wake();
    return true;
}

bool Dispatcher::send(const std::function<void()>& work) {
    auto call = std::make_shared<Call>();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        queue_.push_back(Item{work, call});
        queued_.notify_all();
    }
    wake();
    std::unique_lock lock(mutex_);
    called_.wait(lock, [&] { return call->done || call->dropped; });
    if (call->error) {
        // Moved, never shared: the exception is handed from one thread to the other.
        std::exception_ptr error = std::move(call->error);
        lock.unlock();
        std::rethrow_exception(error);
    }
    return call->done;
}

PEXAVO_LETS_THREADS_END void Dispatcher::execute(Item& item) {
    if (item.call) {
        std::exception_ptr error;
        try {
            item.work();
        } catch (abi::__forced_unwind&) {
            throw;  // a cancellation or pthread_exit: the thread ends
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        item.call->done = true;
        item.call->error = std::move(error);
        called_.notify_all();
        return;
    }
    auto report = [this](const std::exception& e) {
        std::function<void(const std::exception&)> handler;
        {
            std::lock_guard lock(mutex_);
            handler = on_error_;
        }
        if (handler)
            handler(e);
        else
            std::fprintf(stderr, "unhandled exception in queued work: %s\n", e.what());
    };
    try {
        item.work();
    } catch (const std::exception& e) {
        report(e);
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        report(Exception(""));
    }
}

bool Dispatcher::runNext(std::optional<Clock::time_point> until, bool stop_on_terminate) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !queue_.empty() || (stop_on_terminate && terminated_); };
    if (until)
        queued_.wait_until(lock, *until, ready);
    else
        queued_.wait(lock, ready);
    return runFront(lock, stop_on_terminate);
}

bool Dispatcher::runReady(bool stop_on_terminate) {
    std::unique_lock lock(mutex_);
    return runFront(lock, stop_on_terminate);
}

bool Dispatcher::runFront(std::unique_lock<std::mutex>& lock, bool stop_on_terminate) {
    if (queue_.empty() || (stop_on_terminate && terminated_)) return false;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    execute(item);
    return true;
}

namespace {
// The condition of the innermost runLoopUntil on this thread, looked at
// between the messages that a drain runs.
thread_local const std::function<bool()>* loop_condition = nullptr;
}  // namespace

void Dispatcher::drain() {
    while (!(loop_condition != nullptr && (*loop_condition)()) && runReady(run_level > 0)) {
    }
}

void Dispatcher::terminate() {
    {
        std::lock_guard lock(mutex_);
        terminated_ = true;
        queued_.notify_all();
    }
    wake();  // a loop waiting for events looks at the flag again
}

bool Dispatcher::terminated() const {
    std::lock_guard lock(mutex_);
    return terminated_;
}

void Dispatcher::close() {
    std::deque<Item> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        terminated_ = true;
        on_error_ = nullptr;
        for (Item& item : queue_)
            if (item.call) item.call->dropped = true;
        dropped.swap(queue_);
        queued_.notify_all();
        called_.notify_all();
    }
    // The work's captures are released outside the lock.
}

bool Dispatcher::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

void Dispatcher::setErrorHandler(std::function<void(const std::exception&)> handler) {
    std::lock_guard lock(mutex_);
    on_error_ = std::move(handler);
}

bool runLoopUntil(Dispatcher& dispatcher, const std::function<bool()>& done,
                  std::optional<Dispatcher::Clock::time_point> deadline) {
    constexpr auto Step = std::chrono::milliseconds(2);
    if (!ensureQt()) {
        // The program is ending and Qt has gone: the queue alone.
        for (;;) {
            if (done()) return true;
            auto now = Dispatcher::Clock::now();
            if (deadline && now >= *deadline) return false;
            auto step = now + Step;
            dispatcher.runNext(deadline && *deadline < step ? *deadline : step, false);
        }
    }
    // Once the condition held it is not asked again (asking may consume what it saw).
    bool held = false;
    const std::function<bool()> holds = [&] { return held || (held = done()); };
    const std::function<bool()>* outer = loop_condition;
    loop_condition = &holds;
    // The condition belongs to other threads: the loop wakes every 2 ms to look again.
    QTimer poll;
    poll.start(Step);
    for (;;) {
        dispatcher.drain();
        if (holds()) break;
        if (deadline && Dispatcher::Clock::now() >= *deadline) break;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    loop_condition = outer;
    return held;
}

void printLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string quoted(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
            out += "\\x";
            out += digits[u >> 4];
            out += digits[u & 0x0F];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace detail

struct TApplication::State {
    std::shared_ptr<detail::Dispatcher> dispatcher = std::make_shared<detail::Dispatcher>();
    mutable std::mutex mutex;
    std::vector<TForm*> forms;  // every form of the application, in the order of creation
    TForm* main_form = nullptr;
};

TApplication* Application = nullptr;

namespace {

// The program's application object before any other is made, as the class
// library's programs find it made for them; destroyed when the program ends.
struct DefaultApplication {
    TApplication* application = nullptr;
    DefaultApplication() { application = new TApplication; }
    ~DefaultApplication() {
        TApplication* doomed = application;
        application = nullptr;
        delete doomed;
    }
};

DefaultApplication default_application;

}  // namespace

TApplication::TApplication() : state_(std::make_unique<State>()) {
    state_->dispatcher->setErrorHandler([this](const std::exception& e) { ShowException(e); });
    Application = this;
}

TApplication::~TApplication() {
    // Work still queued is dropped and workers waiting in Synchronize go on
    // without it: nothing runs on the user-interface thread any more.
    state_->dispatcher->close();
    for (;;) {
        TForm* form;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->forms.empty()) break;
            form = state_->forms.back();
            state_->forms.pop_back();
            if (state_->main_form == form) state_->main_form = nullptr;
        }
        Internals::detachForm(form);
        delete form;
    }
    if (Application == this) Application = default_application.application;
}

void TApplication::Initialize() {
    state_->dispatcher->bindUiThread();
    detail::ensureQt();
}

PEXAVO_LETS_THREADS_END void TApplication::AdoptForm(TForm* form) {
    state_->dispatcher->bindUiThread();
    if (form == nullptr) return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->main_form == nullptr) state_->main_form = form;
    }
    try {
        if (form->OnCreate) form->OnCreate(form);
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        ShowException(Exception(""));
    }
    form->SetVisible(true);
}

TForm* TApplication::MainForm() const {
    std::lock_guard lock(state_->mutex);
    return state_->main_form;
}

void TApplication::Run() {
    auto& dispatcher = *state_->dispatcher;
    dispatcher.bindUiThread();
    if (!detail::ensureQt()) {
        while (!dispatcher.terminated()) dispatcher.runNext(std::nullopt, true);
        return;
    }
    ++dispatcher.run_level;
    for (;;) {
        dispatcher.drain();
        if (dispatcher.terminated()) break;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    --dispatcher.run_level;
}

void TApplication::ProcessMessages() {
    // Another thread has no messages of the window to process.
    if (!OnUiThread()) return;
    // Nothing waits here: with nothing queued this is one look at each queue.
    if (detail::onQtThread()) QCoreApplication::processEvents();
    state_->dispatcher->drain();
}

bool TApplication::RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    state_->dispatcher->bindUiThread();
    return detail::runLoopUntil(*state_->dispatcher, done, detail::Dispatcher::Clock::now() + limit);
}

void TApplication::Terminate() { state_->dispatcher->terminate(); }

bool TApplication::Terminated() const { return state_->dispatcher->terminated(); }

bool TApplication::Synchronize(const std::function<void()>& work) {
    if (!work) return true;
    if (OnUiThread()) {
        work();
        return true;
    }
    // Held here, so that a worker waiting while the application object goes
    // away still finds its queue.
    std::shared_ptr<detail::Dispatcher> dispatcher = state_->dispatcher;
    return dispatcher->send(work);
}

void TApplication::Queue(std::function<void()> work) {
    if (work) state_->dispatcher->post(std::move(work));
}

bool TApplication::OnUiThread() const { return state_->dispatcher->onUiThread(); }

int TApplication::MessageBox(const std::string& text, const std::string& caption, int flags) {
    detail::DialogRequest request;
    request.kind = "MessageBox";
    request.caption = caption.empty() ? Title : caption;
    request.text = text;
    request.flags = static_cast<unsigned>(flags);
    if (!Synchronize([&] { detail::presentDialog(request); }))
        // The application closed: the message is still told.
        platform::showMessage({request.kind, request.caption, request.text, request.flags});
    return IDOK;
}

void TApplication::ShowException(const std::exception& error) { MessageBox(error.what(), Title, MB_OK | MB_ICONSTOP); }

std::shared_ptr<detail::Dispatcher> Internals::dispatcher(const TApplication* application) {
    return application != nullptr ? application->state_->dispatcher : nullptr;
}

void Internals::addForm(TApplication* application, TForm* form) {
    if (application == nullptr) return;
    std::lock_guard lock(application->state_->mutex);
    application->state_->forms.push_back(form);
}

void Internals::removeForm(TApplication* application, TForm* form) {
    if (application == nullptr) return;
    std::lock_guard lock(application->state_->mutex);
    auto& forms = application->state_->forms;
    for (auto it = forms.begin(); it != forms.end(); ++it) {
        if (*it == form) {
            forms.erase(it);
            break;
        }
    }
    if (application->state_->main_form == form) application->state_->main_form = nullptr;
}

bool Internals::isMainForm(const TApplication* application, const TForm* form) {
    if (application == nullptr) return false;
    std::lock_guard lock(application->state_->mutex);
    return application->state_->main_form == form;
}

TObject::~TObject() = default;

}  // namespace vcl
