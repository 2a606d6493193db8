#ifndef KESTRO_TESTS_SUPPORT_STEPCLOCK_H
#define KESTRO_TESTS_SUPPORT_STEPCLOCK_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/Timer.h"

namespace kestro::test {

// A host clock whose milliseconds the test hands out: every sleep of the timer thread waits for
// the next tick, and Tick returns once the thread has run that tick's callback and waits again.
class StepClock final : public util::system::TimerClockInterface {
public:
    void SleepMillis(uint32_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleeps_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return granted_ > 0 || open_; });
        if (granted_ > 0) {
            --granted_;
        }
    }
    void Tick(int n = 1) {
        for (int i = 0; i < n; ++i) {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [&] { return sleeps_ > taken_; });
            taken_ = sleeps_;
            ++granted_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return sleeps_ > taken_; });
        }
    }
    // Every sleep returns at once from now on, so that the thread can be joined.
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    uint64_t sleeps_ = 0;
    uint64_t taken_ = 0;
    uint32_t granted_ = 0;
    bool open_ = false;
};
} // namespace kestro::test

#endif
