#ifndef KESTRO_UTIL_TIMER_H
#define KESTRO_UTIL_TIMER_H

#include <cstdint>

#include "util/Thread.h"

namespace kestro::util::system {

class Timer;

// The client of a host-clock timer: on_timer runs on the timer's own thread.
class TimerCallbackInterface {
public:
    virtual ~TimerCallbackInterface() = default;
    virtual void on_timer(Timer* timer) = 0;
};

// Where a timer's messages go. The foundation library sits below the logger, so the owner
// passes its logger behind this; `level` is the logger's level.
class TimerLogInterface {
public:
    virtual ~TimerLogInterface() = default;
    virtual bool IsLogged(int level) const = 0;
    virtual void Log(int level, const char* text) = 0;
};

// The host's clock as a timer sees it: SleepMillis waits that many host milliseconds. Tests
// give a timer a clock of their own to decide when its ticks happen.
class TimerClockInterface {
public:
    virtual ~TimerClockInterface() = default;
    virtual void SleepMillis(uint32_t millis) = 0;
};

// A thread that counts an interval down in ticks of one host millisecond and calls its client
// each time the interval runs out, once or periodically.
//
// The owner's thread calls start, stop, pause, resume and destroy; the timer thread runs Run
// and the callback. The state and the interval words are only accessed atomically.
class Timer : public concurrent::Thread {
public:
    enum State : uint32_t {
        kStopped = 0,
        kRunning = 1,
        kPaused = 2,
        kNotStarted = 3,
        kDestroyed = 4,
    };
    // One tick.
    static constexpr uint32_t kDefaultTimeSlice = 1;

    // `logger` and `clock` may be null (no messages; the host's clock). None is owned.
    Timer(TimerCallbackInterface* callback, TimerLogInterface* logger, uint32_t interval, bool periodic,
          uint32_t id, TimerClockInterface* clock = nullptr);
    // Destroys the timer and joins its thread.
    ~Timer() override;

    void start();
    void stop();
    void pause();
    void resume();
    void destroy();

    uint32_t state() const;
    uint32_t id() const { return id_; }

    void Run() override;

private:
    bool Transition(uint32_t from_mask, uint32_t to);
    void Sleep(uint32_t millis);
    void Message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    uint32_t id_;
    TimerCallbackInterface* callback_;
    TimerLogInterface* logger_;
    TimerClockInterface* clock_;
    bool periodic_;
    uint32_t interval_cur_;
    uint32_t interval_nxt_;
    uint32_t state_ = kNotStarted;
};

} // namespace kestro::util::system

#endif
