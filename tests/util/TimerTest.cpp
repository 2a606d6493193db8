/*
 * Checks a timer against a clock that the tests step by hand, so the results depend on counted
 * ticks and not on real time. The fixture hands the timer pointers to a counting client, a
 * recording log and the clock. Each test then starts it, gives it ticks and compares the number of
 * callbacks, its state or its logged lines.
 */
#include "util/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/StepClock.h"

namespace kestro::util::system {
namespace {

using test::StepClock;

class CountingClient final : public TimerCallbackInterface {
public:
    void on_timer(Timer*) override { calls += 1; }
    // Atomic because the callback may come on the timer's thread while the test reads the count.
    std::atomic<int> calls{0};
};

class RecordingLog final : public TimerLogInterface {
public:
    // Accepts every level, so no line is filtered out before a test sees it.
    bool IsLogged(int) const override { return true; }
    void Log(int, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy made under the lock, so the caller can walk through it while more lines
        // are added.
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// The timer's ticks are the test's: every case checks how many callbacks a number of ticks gives.
class TimerTest : public ::testing::Test {
protected:
    // The clock is opened before the timer is destroyed, while its thread may still depend on
    // ticks. A test that never called Make has a null timer_, and reset then does nothing.
    void TearDown() override {
        clock_.Open();
        timer_.reset();
    }
    // The returned reference is good until the next Make or TearDown, since timer_ owns the
    // object.
    Timer& Make(uint32_t interval, bool periodic, uint32_t id = 0) {
        timer_ = std::make_unique<Timer>(&client_, &log_, interval, periodic, id, &clock_);
        return *timer_;
    }
    StepClock clock_;
    CountingClient client_;
    RecordingLog log_;
    // Declared last and so destroyed first, before the clock, client and log it points to.
    std::unique_ptr<Timer> timer_;
};

TEST_F(TimerTest, AOneShotTimerFiresOnceAfterItsIntervalAndStops) {
    Timer& timer = Make(5, false);
    timer.start();
    clock_.Tick(4);
    EXPECT_EQ(client_.calls, 0);
    clock_.Tick();
    EXPECT_EQ(client_.calls, 1);
    EXPECT_EQ(timer.state(), Timer::kStopped);
    clock_.Tick(3);
    EXPECT_EQ(client_.calls, 1);
}

TEST_F(TimerTest, APeriodicTimerFiresEveryIntervalUntilStopped) {
    Timer& timer = Make(Timer::kDefaultTimeSlice, true);
    timer.start();
    // An interval of kDefaultTimeSlice lasts one tick, so six ticks give six callbacks.
    clock_.Tick(6);
    EXPECT_EQ(client_.calls, 6);
    timer.stop();
    clock_.Tick(3);
    // The tick that was under way when stop came still fires.
    EXPECT_EQ(client_.calls, 7);
}

TEST_F(TimerTest, StartingARunningTimerOnlyReportsItsState) {
    Timer& timer = Make(1, true, 4);
    timer.start();
    timer.start();
    std::vector<std::string> lines;
    for (const std::string& line : log_.lines()) {
        // Comparing rfind from position 0 with 0 is a starts-with test. It keeps only this timer's
        // own lines, marked with the id 4 given to Make.
        if (line.rfind("[TIMER4] Timer::", 0) == 0) {
            lines.push_back(line);
        }
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[TIMER4] Timer::start, state = 3");
    EXPECT_EQ(lines[1], "[TIMER4] Timer::start, state <= 1");
    EXPECT_EQ(lines[2], "[TIMER4] Timer::start, state = 1");
}

TEST_F(TimerTest, ResumingAfterAPauseCountsTheWholeIntervalAgain) {
    Timer& timer = Make(3, true);
    timer.start();
    clock_.Tick();
    timer.pause();
    // The tick under way; the thread then waits in its paused state.
    clock_.Tick();
    timer.resume();
    // The end of the paused wait reloads the whole interval of three ticks.
    clock_.Tick(3);
    EXPECT_EQ(client_.calls, 0);
    // The first of the three ticks above ended the paused wait and the next two used up two of the
    // reloaded three, so this fourth one fires. A count carried over from before the pause would
    // have fired earlier.
    clock_.Tick();
    EXPECT_EQ(client_.calls, 1);
}

TEST_F(TimerTest, ATimerNeverStartedIsDestroyedWithoutAThread) {
    {
        // A local timer, so that it is destroyed at the end of this block. No tick is ever given,
        // so its destructor has to finish without one.
        Timer timer(&client_, &log_, 1, true, 0, &clock_);
        timer.stop();
        timer.pause();
        EXPECT_EQ(timer.state(), Timer::kNotStarted);
    }
    EXPECT_EQ(client_.calls, 0);
}

} // namespace
} // namespace kestro::util::system
