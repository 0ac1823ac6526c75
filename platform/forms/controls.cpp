// Forms and their controls: the state the program reads and sets, handed to
// the presenters (the trace and the Qt window) at every visible change.
#include <algorithm>
#include <deque>

#include "internal.h"
#include "presenter.h"
#include "pexavo/platform/window_registry.h"

namespace vcl {

void TFont::SetColor(TColor color) {
    if (color_.exchange(color) != color && changed) changed();
}

// ---- TControl ----

TControl::TControl(TForm* owner, std::string name) : owner_(owner), name_(std::move(name)) {
    if (owner_ != nullptr) Internals::adoptControl(owner_, this);
}

TControl::~TControl() {
    Internals::unpresent(this);
    if (owner_ != nullptr) Internals::releaseControl(owner_, this);
}

void Internals::present(TControl* control, detail::ControlKind kind) {
    control->presented_ = true;
    detail::realizeControl(*control, kind);
}

void Internals::unpresent(TControl* control) {
    if (!control->presented_) return;
    control->presented_ = false;
    detail::controlDestroyed(*control);
}

namespace {

void notify(TControl& control, detail::Property property, std::string text, long long number = 0) {
    detail::controlChanged(control, detail::Change{property, std::move(text), number});
}

}  // namespace

// ---- TLabel ----

TLabel::TLabel(TForm* owner, std::string name) : TControl(owner, std::move(name)) {
    Font.changed = [this] { notify(*this, detail::Property::FontColour, {}, Font.Color()); };
    Internals::present(this, detail::ControlKind::Label);
}

std::string TLabel::Caption() const {
    std::lock_guard lock(mutex_);
    return caption_;
}

void TLabel::SetCaption(const std::string& caption) {
    std::lock_guard lock(mutex_);  // held while shown, so lines come in the order of the changes
    if (caption == caption_) return;
    caption_ = caption;
    notify(*this, detail::Property::Caption, caption);
}

// ---- TProgressBar ----

TProgressBar::TProgressBar(TForm* owner, std::string name) : TControl(owner, std::move(name)) {
    Internals::present(this, detail::ControlKind::ProgressBar);
}

void TProgressBar::SetPosition(int position) {
    if (Min <= Max) position = std::clamp(position, Min, Max);
    std::lock_guard lock(mutex_);
    history_.push_back(position);
    if (position_.exchange(position) != position) notify(*this, detail::Property::Position, {}, position);
}

std::vector<int> TProgressBar::History() const {
    std::lock_guard lock(mutex_);
    return history_;
}

// ---- TCnButton ----

TCnButton::TCnButton(TForm* owner, std::string name)
    : TControl(owner, std::move(name)), alive_(std::make_shared<int>(0)) {
    Font.changed = [this] { notify(*this, detail::Property::FontColour, {}, Font.Color()); };
    Internals::present(this, detail::ControlKind::Button);
}

std::string TCnButton::Caption() const {
    std::lock_guard lock(mutex_);
    return caption_;
}

void TCnButton::SetCaption(const std::string& caption) {
    std::lock_guard lock(mutex_);
    if (caption == caption_) return;
    caption_ = caption;
    notify(*this, detail::Property::Caption, caption);
}

void TCnButton::SetEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    if (enabled_.exchange(enabled) != enabled) notify(*this, detail::Property::Enabled, {}, enabled ? 1 : 0);
}

void TCnButton::Click() {
    // A click reaches the button when the user-interface thread takes it, and
    // only an enabled button answers it then.
    auto dispatcher = Internals::dispatcherOf(Owner());
    if (!dispatcher || dispatcher->onUiThread()) {
        if (Enabled() && OnClick) OnClick(this);
        return;
    }
    std::weak_ptr<int> alive = alive_;
    dispatcher->post([this, alive] {
        if (alive.expired()) return;
        if (Enabled() && OnClick) OnClick(this);
    });
}

// ---- TForm ----

namespace {

// The form as the window services of the platform reach it.
class FormWindow : public platform::WindowSink {
public:
    FormWindow(TForm* form, std::shared_ptr<detail::Dispatcher> dispatcher, std::weak_ptr<int> alive)
        : form_(form), dispatcher_(std::move(dispatcher)), alive_(std::move(alive)) {}

    // What the window system shows, not the form's own flag: a window that
    // another program minimised or unmapped is still Visible() to the form.
    bool windowVisible() override { return form_->ShownOnScreen(); }

    void windowMessage(UINT message, WPARAM wparam, LPARAM) override {
        // The only message a window here answers: the system command restore.
        if (message != WM_SYSCOMMAND || (wparam & 0xFFF0u) != SC_RESTORE) return;
        TForm* form = form_;
        std::weak_ptr<int> alive = alive_;
        if (!dispatcher_) {
            if (!alive.expired()) Internals::restoreForm(form);
            return;
        }
        // A window of an application whose loop has ended takes no messages.
        if (dispatcher_->terminated()) return;
        ++*pending_;
        bool queued = dispatcher_->post([form, alive, pending = pending_] {
            --*pending;
            if (alive.expired()) return;
            Internals::restoreForm(form);
        });
        if (!queued) --*pending_;
    }

    std::size_t windowPendingMessages() override { return pending_->load(); }

    void windowToForeground() override { notify(*form_, detail::Property::Foreground, {}); }
    void windowToTop() override { notify(*form_, detail::Property::Top, {}); }

private:
    TForm* form_;
    std::shared_ptr<detail::Dispatcher> dispatcher_;
    std::weak_ptr<int> alive_;
    // Posted messages not yet taken by the user-interface thread.
    std::shared_ptr<std::atomic<std::size_t>> pending_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

struct TForm::State {
    TApplication* application = nullptr;  // null once the application has let go of the form
    std::shared_ptr<detail::Dispatcher> dispatcher;
    std::shared_ptr<int> alive = std::make_shared<int>(0);  // queued work for the form checks it
    std::atomic<bool> visible{false};

    mutable std::mutex mutex;  // caption, output, controls
    std::string caption;
    std::deque<std::string> output;  // the latest kKeptOutputLines
    std::uint64_t output_lines = 0;  // written in all
    std::vector<TControl*> controls;  // in the order of creation

    // The window handle, made when first asked for; its own lock, since the
    // platform's window calls write to the output while holding theirs.
    mutable std::mutex window_mutex;
    mutable std::unique_ptr<FormWindow> window;
    mutable HWND handle = nullptr;
};

TForm::TForm(TApplication* owner, std::string name)
    : TControl(nullptr, std::move(name)), state_(std::make_unique<State>()) {
    state_->application = owner;
    state_->dispatcher = owner != nullptr ? Internals::dispatcher(owner) : Internals::dispatcher(Application);
    Internals::addForm(owner, this);
    Internals::present(this, detail::ControlKind::Form);
}

TForm::~TForm() {
    // The window goes first, so that nothing of it reaches the form any more.
    Internals::unpresent(this);
    {
        std::lock_guard lock(state_->window_mutex);
        if (state_->handle != nullptr) platform::unregisterWindow(state_->handle);
        state_->handle = nullptr;
        state_->window.reset();
    }
    state_->alive.reset();
    // The controls still alive go with the form, the last made first.
    for (;;) {
        TControl* control;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->controls.empty()) break;
            control = state_->controls.back();
            state_->controls.pop_back();
        }
        delete control;  // its own release finds it gone from the list
    }
    Internals::removeForm(state_->application, this);
}

std::string TForm::Caption() const {
    std::lock_guard lock(state_->mutex);
    return state_->caption;
}

void TForm::SetCaption(const std::string& caption) {
    {
        std::lock_guard lock(state_->mutex);
        if (caption == state_->caption) return;
        state_->caption = caption;
    }
    notify(*this, detail::Property::Caption, caption);
}

HWND TForm::Handle() const {
    std::lock_guard lock(state_->window_mutex);
    if (state_->handle == nullptr) {
        auto window = std::make_unique<FormWindow>(const_cast<TForm*>(this), state_->dispatcher, state_->alive);
        state_->handle = platform::registerWindow(window.get());
        if (state_->handle != nullptr) state_->window = std::move(window);
    }
    return state_->handle;
}

bool TForm::Visible() const { return state_->visible.load(); }

void TForm::SetVisible(bool visible) {
    if (state_->visible.exchange(visible) != visible) notify(*this, detail::Property::Visible, {}, visible ? 1 : 0);
}

bool TForm::ShownOnScreen() const { return detail::windowShown(*this); }

void TForm::Close() {
    bool can_close = true;
    if (OnCloseQuery) OnCloseQuery(this, can_close);
    if (!can_close) return;
    SetVisible(false);
    TApplication* application = state_->application;
    if (application != nullptr && Internals::isMainForm(application, this)) application->Terminate();
}

std::vector<std::string> TForm::Output() const {
    std::lock_guard lock(state_->mutex);
    return {state_->output.begin(), state_->output.end()};
}

std::uint64_t TForm::OutputLines() const {
    std::lock_guard lock(state_->mutex);
    return state_->output_lines;
}

std::optional<std::vector<std::string>> TForm::OutputSince(std::uint64_t first) const {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t first_kept = state_->output_lines - state_->output.size();
    if (first < first_kept) return std::nullopt;
    const auto skip = static_cast<std::ptrdiff_t>(std::min(first, state_->output_lines) - first_kept);
    return std::vector<std::string>(state_->output.begin() + skip, state_->output.end());
}

void TForm::Write(const std::string& line) const {
    std::lock_guard lock(state_->mutex);  // held while printed, so both keep one order
    if (state_->output.size() == kKeptOutputLines) state_->output.pop_front();
    state_->output.push_back(line);
    ++state_->output_lines;
    detail::printLine(line);
}

// ---- the library's access ----

std::shared_ptr<detail::Dispatcher> Internals::dispatcherOf(const TForm* form) {
    if (form != nullptr && form->state_->dispatcher) return form->state_->dispatcher;
    return dispatcher(Application);
}

TApplication* Internals::applicationOf(const TForm* form) {
    return form != nullptr ? form->state_->application : nullptr;
}

void Internals::adoptControl(TForm* form, TControl* control) {
    std::lock_guard lock(form->state_->mutex);
    form->state_->controls.push_back(control);
}

void Internals::releaseControl(TForm* form, TControl* control) {
    std::lock_guard lock(form->state_->mutex);
    auto& controls = form->state_->controls;
    auto it = std::find(controls.begin(), controls.end(), control);
    if (it != controls.end()) controls.erase(it);
}

void Internals::detachForm(TForm* form) { form->state_->application = nullptr; }

void Internals::restoreForm(TForm* form) {
    // Restoring shows the window again, whatever the form thought of it.
    form->state_->visible.store(true);
    notify(*form, detail::Property::Restore, {});
}

}  // namespace vcl
