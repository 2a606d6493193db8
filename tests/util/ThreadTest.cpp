/*
 * Runs thin threading wrappers on real threads and checks what each one promises. Small Thread
 * subclasses put one scenario in Run and leave the outcome in member fields, and the test body
 * starts them, joins them and then checks those fields. Join is what makes plain fields readable;
 * whatever a test polls while the thread still runs is atomic. Objects shared between threads are
 * locals of the test, passed by reference or pointer, so each thread is joined before they go out
 * of scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <sched.h>
#include <vector>

#include "util/Thread.h"

namespace thread_test {
namespace {

using kestro::concurrent::Barrier;
using kestro::concurrent::ConditionVariable;
using kestro::concurrent::Mutex;
using kestro::concurrent::Thread;

class FlagThread : public Thread {
public:
    void Run() override {
        // Give Join a chance to run before the body ends.
        for (int i = 0; i < 1000 && !done; ++i) {
            // Nothing else sets done, so all 1000 yields are made. A Join that failed to wait
            // would most likely return during them and find done still false.
            sched_yield();
        }
        done = true;
    }
    std::atomic<bool> done{false};
};

TEST(ThreadTest, JoinWithoutStartReturnsAtOnce) {
    FlagThread thread;
    // Join must return instead of blocking when no thread exists, and done staying false shows
    // that it did not run the body itself.
    thread.Join();
    EXPECT_FALSE(thread.done);
}

TEST(ThreadTest, JoinRightAfterStartWaitsForRun) {
    FlagThread thread;
    thread.Start();
    thread.Join();
    EXPECT_TRUE(thread.done);
}

// Where the thread was at the start of its body, and which processors it may use.
class PlaceThread : public Thread {
public:
    void Run() override {
        // Read first, so that it is as close as possible to where the body began.
        processor = sched_getcpu();
        CPU_ZERO(&allowed);
        // A pid of 0 means the calling thread, so this is the new thread's own mask.
        sched_getaffinity(0, sizeof(allowed), &allowed);
    }
    // The starting -1 and a failed sched_getcpu look the same, and the test's check for at least 0
    // rejects both.
    int processor = -1;
    cpu_set_t allowed;
};

// Started away from its caller, a thread may use every processor the caller may once it runs
// (where it first runs is the scheduler's choice); a caller held to one processor shares it.
TEST(ThreadTest, AThreadStartedAwayFromItsCallerMayUseTheCallersProcessors) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
    if (CPU_COUNT(&all) < 2) {
        GTEST_SKIP() << "one processor only";
    }
    cpu_set_t first;
    CPU_ZERO(&first);
    // Keeps only the lowest permitted processor: a mask of {2, 3, 5} gives {2}.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &first);
            break;
        }
    }
    for (const bool pinned : {false, true}) {
        SCOPED_TRACE(pinned ? "caller held to one processor" : "caller on any processor");
        cpu_set_t caller = pinned ? first : all;
        ASSERT_EQ(sched_setaffinity(0, sizeof(caller), &caller), 0);
        // Read after the mask is set. In the pinned round the caller can only be on the one
        // processor left, so the value stays true while the thread runs.
        const int here = sched_getcpu();
        PlaceThread thread;
        thread.StartAwayFromCaller();
        thread.Join();
        EXPECT_TRUE(CPU_EQUAL(&thread.allowed, &caller));
        ASSERT_GE(thread.processor, 0);
        EXPECT_TRUE(CPU_ISSET(thread.processor, &caller));
        if (pinned) {
            EXPECT_EQ(thread.processor, here);
        }
    }
    // Gives the test thread its full mask back after the pinned round, or later tests in this
    // process would stay on one processor.
    ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
}

class HolderThread : public Thread {
public:
    explicit HolderThread(Mutex& mutex) : mutex_(mutex) {}
    void Run() override {
        mutex_.acquire();
        // Set only once the mutex is held, so a test that sees holding knows that another thread
        // owns the lock.
        holding = true;
        while (!release) {
        }
        mutex_.release();
    }
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};

private:
    Mutex& mutex_;
};

TEST(MutexTest, TryAcquireOfAMutexHeldElsewhereFails) {
    Mutex mutex;
    HolderThread holder(mutex);
    holder.Start();
    while (!holder.holding) {
    }
    EXPECT_FALSE(mutex.tryacquire());
    holder.release = true;
    // Join comes before the second tryacquire, because setting release only asks the holder to let
    // go; the mutex is surely free once Run has ended.
    holder.Join();
    EXPECT_TRUE(mutex.tryacquire());
    EXPECT_TRUE(mutex.release());
}

TEST(MutexTest, RecursiveMutexCanBeReentered) {
    Mutex mutex(true);
    EXPECT_TRUE(mutex.acquire());
    EXPECT_TRUE(mutex.tryacquire());
    // Two successful acquires by one thread need two releases.
    EXPECT_TRUE(mutex.release());
    EXPECT_TRUE(mutex.release());
}

// Three threads meet at one barrier for several rounds; no thread may enter round r+1
// before all three have finished round r.
class RoundThread : public Thread {
public:
    RoundThread(Barrier& barrier, std::atomic<int>* arrived, int rounds)
        : barrier_(barrier), arrived_(arrived), rounds_(rounds) {}
    void Run() override {
        for (int round = 0; round < rounds_; ++round) {
            arrived_[round].fetch_add(1);
            barrier_.Wait();
            // Each thread counts itself in before it waits, so anyone past the barrier must see 3.
            // A smaller number means that the barrier opened early.
            if (arrived_[round].load() != 3) {
                ok = false;
            }
        }
    }
    std::atomic<bool> ok{true};

private:
    Barrier& barrier_;
    std::atomic<int>* arrived_;
    int rounds_;
};

TEST(BarrierTest, ReleasesThreeThreadsTogetherOverSeveralRounds) {
    constexpr int kRounds = 50;
    Barrier barrier;
    // The count must match both the threads started below and the 3 tested in Run. Init is called
    // once, so the barrier has to rearm itself for all 50 rounds.
    barrier.Init(3);
    std::vector<std::atomic<int>> arrived(kRounds);
    RoundThread a(barrier, arrived.data(), kRounds);
    RoundThread b(barrier, arrived.data(), kRounds);
    RoundThread c(barrier, arrived.data(), kRounds);
    a.Start();
    b.Start();
    c.Start();
    a.Join();
    b.Join();
    c.Join();
    EXPECT_TRUE(a.ok && b.ok && c.ok);
    for (int round = 0; round < kRounds; ++round) {
        EXPECT_EQ(arrived[round].load(), 3);
    }
}

TEST(ConditionVariableTest, DeadlinesAreNormalisedAndAPassedOneEndsTheWait) {
    // The values lie around whole seconds, where the nanoseconds must carry: 999 ms added to a
    // clock at .5 s makes 1.499 s. The last one, as nanoseconds, is too large for 32 bits.
    for (uint32_t milliseconds : {0u, 999u, 1000u, 1999u, 3600001u}) {
        SCOPED_TRACE(milliseconds);
        const timespec deadline = ConditionVariable::DeadlineAfter(milliseconds);
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000L);
    }
    Mutex mutex;
    ConditionVariable condition;
    mutex.acquire();
    EXPECT_FALSE(condition.wait_until(&mutex, ConditionVariable::DeadlineAfter(0)));
    EXPECT_FALSE(condition.wait_until(&mutex, ConditionVariable::DeadlineAfter(2)));
    EXPECT_TRUE(mutex.release()) << "held again on return";
}

class SignallingThread : public Thread {
public:
    SignallingThread(Mutex& mutex, ConditionVariable& condition, bool& flag)
        : mutex_(mutex), condition_(condition), flag_(flag) {}
    void Run() override {
        mutex_.acquire();
        flag_ = true;
        condition_.signal();
        mutex_.release();
    }

private:
    Mutex& mutex_;
    ConditionVariable& condition_;
    bool& flag_;
};

TEST(ConditionVariableTest, ASignalEndsATimedWaitBeforeItsDeadline) {
    Mutex mutex;
    ConditionVariable condition;
    bool flag = false;
    SignallingThread signaller(mutex, condition, flag);
    // Taken before Start, so the signaller cannot set flag or signal until the wait below gives up
    // the mutex. The signal therefore cannot be lost.
    mutex.acquire();
    signaller.Start();
    // An hour: only the signal can end this wait within the test's time limit.
    const timespec deadline = ConditionVariable::DeadlineAfter(3600000);
    // Testing flag again covers a wake-up without a signal, and reusing one absolute deadline
    // keeps repeated waits from adding up.
    while (!flag) {
        ASSERT_TRUE(condition.wait_until(&mutex, deadline));
    }
    mutex.release();
    signaller.Join();
}

TEST(AtomicTest, ExchangeReturnsPreviousContents) {
    volatile uint32_t word = 5;
    EXPECT_EQ(kestro::util::Atomic::AtomicExchange(&word, 9), 5u);
    EXPECT_EQ(word, 9u);
}

} // namespace

} // namespace thread_test
