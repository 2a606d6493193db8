/*
 * Named counters of two types, and a timer that sums the microseconds between start and stop calls
 * until it is reset.
 */
#include "ioc/Counter.h"

#include "util/Os.h"

namespace kestro::util {

Counter::Counter(const char* name) : value(0) {
    ioc::CopyItemName(this->name, name);
}

std::string Counter::to_string() const {
    return std::string(name) + ": " + std::to_string(value);
}

Counter64::Counter64(const char* name) : value(0) {
    ioc::CopyItemName(this->name, name);
}

std::string Counter64::to_string() const {
    return std::string(name) + ": " + std::to_string(value);
}

CounterTimer::CounterTimer(const char* name) : start_time(0), stop_time(0), elapsed(0) {
    ioc::CopyItemName(this->name, name);
}

void CounterTimer::reset() {
    start_time = 0;
    stop_time = 0;
    elapsed = 0;
}

// Leaves elapsed alone, so intervals add up: 300 and then 200 microseconds give 500.
void CounterTimer::start() {
    stop_time = 0;
    start_time = Os::GetCurrentTimeMicros();
}

// Adds the time since the latest start, so each stop needs its own start before it.
void CounterTimer::stop() {
    stop_time = Os::GetCurrentTimeMicros();
    // Unsigned arithmetic: a clock step backwards wraps rather than traps.
    elapsed += stop_time - start_time;
}

double CounterTimer::get_elapsed_seconds() const {
    return static_cast<double>(elapsed) * 0.000001;
}

} // namespace kestro::util
