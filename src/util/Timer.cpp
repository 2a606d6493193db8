/*
 * Counts an interval down on a separate thread and invokes a callback when it runs out, once or
 * periodically. The control methods and the loop in Run communicate through one atomically
 * accessed state word: start or resume launches the thread, stop and pause make it idle, and
 * destroy makes Run return. The loop reads the state once per pass, so a change made during a
 * sleep is noticed only afterwards. The destructor joins the thread, because Run uses the object
 * until it returns.
 */
#include "util/Timer.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "util/Os.h"

namespace kestro::util::system {

namespace {

// Message levels of the logger's scale.
constexpr int kLevelLifecycle = 4;
constexpr int kLevelTransition = 6;
// The idle wait of a stopped or paused timer.
constexpr uint32_t kIdleMillis = 1000;

// The cast only satisfies atomic_ref, which is used with a non-const type; the word is not
// written. The acquire load pairs with the release in Store.
uint32_t Load(const uint32_t& word) {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(word)).load(std::memory_order_acquire);
}
void Store(uint32_t& word, uint32_t value) {
    std::atomic_ref<uint32_t>(word).store(value, std::memory_order_release);
}
// Replaces `expected` by `value` unless another thread changed the word meanwhile; `expected`
// then holds what it found.
bool Exchange(uint32_t& word, uint32_t& expected, uint32_t value) {
    return std::atomic_ref<uint32_t>(word).compare_exchange_strong(expected, value,
                                                                   std::memory_order_acq_rel);
}

} // namespace

Timer::Timer(TimerCallbackInterface* callback, TimerLogInterface* logger, uint32_t interval, bool periodic,
             uint32_t id, TimerClockInterface* clock)
    : id_(id), callback_(callback), logger_(logger), clock_(clock), periodic_(periodic),
      interval_cur_(interval), interval_nxt_(interval) {}

Timer::~Timer() {
    // Has to be read before destroy() overwrites the state.
    const bool started = state() != kNotStarted;
    destroy();
    if (started) {
        Join();
    }
}

uint32_t Timer::state() const {
    return Load(state_);
}

// A transition made from either thread never undoes a destroy that came meanwhile, so that the
// loop always sees it and the owner's join returns.
bool Timer::Transition(uint32_t from_mask, uint32_t to) {
    uint32_t s = state();
    // Each state is a bit position in from_mask. A failed Exchange puts the state it found into s,
    // so the loop retries only while that state is still permitted; no caller here permits
    // kDestroyed.
    while (((from_mask >> s) & 1) != 0) {
        if (Exchange(state_, s, to)) {
            return true;
        }
    }
    return false;
}

void Timer::Message(int level, const char* format, ...) {
    if (logger_ == nullptr || !logger_->IsLogged(level)) {
        return;
    }
    // Longer messages are cut to 159 characters plus the terminator.
    char text[160];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    logger_->Log(level, text);
}

void Timer::Sleep(uint32_t millis) {
    if (clock_ != nullptr) {
        clock_->SleepMillis(millis);
    } else {
        Os::SleepNanos(millis);
    }
}

void Timer::start() {
    Message(kLevelTransition, "[TIMER%d] Timer::start, state = %d", id_, state());
    // Only the caller that wins this exchange creates the thread, so repeated calls cannot launch
    // a second one. Setting the state first also means that Run does not begin in kNotStarted.
    if (!Transition(1u << kNotStarted, kRunning)) {
        return;
    }
    Message(kLevelTransition, "[TIMER%d] Timer::start, state <= %d", id_, kRunning);
    Thread::Start();
}

void Timer::stop() {
    if (state() == kDestroyed) {
        return;
    }
    // kNotStarted is left out of the mask, so stopping an unstarted timer changes nothing and a
    // later start still works.
    Transition(1u << kStopped | 1u << kRunning | 1u << kPaused, kStopped);
    Message(kLevelTransition, "[TIMER%d] Timer::stop, state <= %d", id_, state());
}

void Timer::pause() {
    if (state() == kDestroyed) {
        return;
    }
    Transition(1u << kStopped | 1u << kRunning | 1u << kPaused, kPaused);
    Message(kLevelTransition, "[TIMER%d] Timer::pause, state <= %d", id_, state());
}

void Timer::resume() {
    // An unstarted timer has no thread yet, so resuming it has to launch one; in the other
    // permitted states the existing loop picks up the change.
    if (Transition(1u << kNotStarted, kRunning)) {
        Thread::Start();
    } else if (!Transition(1u << kStopped | 1u << kRunning | 1u << kPaused, kRunning)) {
        return;
    }
    Message(kLevelTransition, "[TIMER%d] Timer::resume, state <= %d", id_, kRunning);
}

void Timer::destroy() {
    Store(state_, kDestroyed);
    Message(kLevelTransition, "[TIMER%d] Timer::destroy", id_);
}

void Timer::Run() {
    Message(kLevelLifecycle, "[TIMER%d] STARTED", id_);
    for (;;) {
        switch (state()) {
        case kDestroyed:
            Message(kLevelLifecycle, "[TIMER%d] DESTROYED", id_);
            return;
        case kRunning: {
            const uint32_t cur = Load(interval_cur_);
            // A zero interval stops the timer without a callback.
            if (cur == 0) {
                stop();
                break;
            }
            Sleep(1);
            Message(kLevelTransition, "[TIMER%d] TICK interval_cur_ = %d interval_nxt_ = %d", id_, cur,
                    Load(interval_nxt_));
            // An interval of 3 goes 3, 2, 1: two passes decrement, and the third reloads the count
            // and calls back.
            if (cur > 1) {
                Store(interval_cur_, cur - 1);
                break;
            }
            Store(interval_cur_, Load(interval_nxt_));
            callback_->on_timer(this);
            // Runs after the callback, so a one-shot timer ends up stopped even if the callback
            // resumed it; a destroy made there stays in force.
            if (!periodic_) {
                stop();
            }
            break;
        }
        case kStopped:
        case kPaused:
            Sleep(kIdleMillis);
            // After idling, a resumed timer counts a whole interval, not the rest of the
            // interrupted one.
            Store(interval_cur_, Load(interval_nxt_));
            break;
        default:
            // Not started yet: look again.
            break;
        }
    }
}

} // namespace kestro::util::system
