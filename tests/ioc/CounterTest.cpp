/*
 * Checks the plain counters and the accumulating timer that serve as context items: initial state,
 * type, text form and name limit, then how start, stop and reset move the timer's fields. Counter
 * values are written straight into the public field. Each stop adds stop_time minus start_time to
 * elapsed, in microseconds, so the expected totals are computed from the recorded fields and no
 * test has to sleep.
 */
#include "ioc/Counter.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace kestro::util {
namespace {

TEST(CounterTest, StartsAtZeroWithItsType) {
    Counter counter("c");
    Counter64 counter64("c64");
    CounterTimer timer("t");
    EXPECT_EQ(counter.value, 0u);
    EXPECT_EQ(counter64.value, 0u);
    EXPECT_EQ(timer.start_time, 0u);
    EXPECT_EQ(timer.stop_time, 0u);
    EXPECT_EQ(timer.elapsed, 0u);
    EXPECT_EQ(counter.get_type(), ioc::ContextItemInterface::kTypeCounter);
    EXPECT_EQ(counter64.get_type(), ioc::ContextItemInterface::kTypeCounter64);
    EXPECT_EQ(timer.get_type(), ioc::ContextItemInterface::kTypeCounterTimer);
    EXPECT_STREQ(timer.get_name(), "t");
}

TEST(CounterTest, TextForms) {
    struct Case {
        uint64_t value;
        bool wide;
        const char* expected;
    };
    // The rows include the largest value of each width; 1 << 40 needs the 64-bit counter, as 32
    // bits end at 4294967295.
    const Case cases[] = {
        {7, false, "c: 7"},
        {0, false, "c: 0"},
        {UINT32_MAX, false, "c: 4294967295"},
        {uint64_t{1} << 40, true, "c: 1099511627776"},
        {UINT64_MAX, true, "c: 18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        if (c.wide) {
            Counter64 counter("c");
            counter.value = c.value;
            EXPECT_EQ(counter.to_string(), c.expected);
        } else {
            Counter counter("c");
            // Loses nothing, because every row that is not wide fits in 32 bits.
            counter.value = static_cast<uint32_t>(c.value);
            EXPECT_EQ(counter.to_string(), c.expected);
        }
    }
}

TEST(CounterTest, LongNamesAreCutTo255AndNullIsEmpty) {
    const std::string long_name(300, 'n');
    const std::string cut(255, 'n');
    Counter counter(long_name.c_str());
    Counter64 counter64(long_name.c_str());
    CounterTimer timer(long_name.c_str());
    EXPECT_EQ(std::string(counter.get_name()), cut);
    EXPECT_EQ(std::string(counter64.get_name()), cut);
    EXPECT_EQ(std::string(timer.get_name()), cut);
    EXPECT_EQ(counter.to_string(), cut + ": 0");

    Counter unnamed(nullptr);
    EXPECT_STREQ(unnamed.get_name(), "");
}

// The clock is not under test control, so each pair is checked against the times it recorded;
// moving start_time back stands in for a long measured interval.
TEST(CounterTimerTest, ElapsedAccumulatesOverPairsUntilReset) {
    CounterTimer timer("counter-timer.exec-time");
    const uint64_t kSecond = 1000000;

    // A leftover non-zero value makes it visible that start clears stop_time.
    timer.stop_time = 123;
    timer.start();
    EXPECT_EQ(timer.stop_time, 0u);
    timer.start_time -= 1 * kSecond;
    timer.stop();
    const uint64_t first = timer.stop_time - timer.start_time;
    EXPECT_GE(first, 1 * kSecond);
    EXPECT_EQ(timer.elapsed, first);

    timer.start();
    timer.start_time -= 2 * kSecond;
    timer.stop();
    const uint64_t second = timer.stop_time - timer.start_time;
    EXPECT_GE(second, 2 * kSecond);
    // The second pair adds to the first: at least 1000000 plus 2000000 microseconds, hence the 3.0
    // seconds below.
    EXPECT_EQ(timer.elapsed, first + second);
    EXPECT_GE(timer.get_elapsed_seconds(), 3.0);
    EXPECT_DOUBLE_EQ(timer.get_elapsed_seconds(), static_cast<double>(first + second) * 0.000001);

    timer.reset();
    EXPECT_EQ(timer.start_time, 0u);
    EXPECT_EQ(timer.stop_time, 0u);
    EXPECT_EQ(timer.elapsed, 0u);
    EXPECT_EQ(timer.get_elapsed_seconds(), 0.0);
}

TEST(CounterTimerTest, StopWithoutStartCountsFromTheOldStartTime) {
    CounterTimer timer("t");
    timer.stop();
    EXPECT_NE(timer.stop_time, 0u);
    // start_time is still 0, so the whole clock reading counts as elapsed.
    EXPECT_EQ(timer.elapsed, timer.stop_time);
}

} // namespace
} // namespace kestro::util
