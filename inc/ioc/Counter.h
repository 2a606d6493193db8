#ifndef KESTRO_IOC_COUNTER_H
#define KESTRO_IOC_COUNTER_H

#include <cstdint>
#include <string>

#include "ioc/Context.h"

namespace kestro::util {

// Statistics items of the registry. Users add to `value` (or drive the timer) directly; the
// end-of-run report and the plug-in API read the fields back. Being registry items they build on
// the registry, so they sit in its layer, though they keep the foundation's namespace.

// A 32-bit event counter (item type 0).
class Counter : public ioc::ContextItemInterface {
public:
    explicit Counter(const char* name);
    ~Counter() override = default;

    const char* get_name() const override { return name; }
    Type get_type() const override { return kTypeCounter; }

    // "name: value", the value in unsigned decimal.
    std::string to_string() const;

    char name[256];
    uint32_t value;
};

// A 64-bit event counter (item type 1).
class Counter64 : public ioc::ContextItemInterface {
public:
    explicit Counter64(const char* name);
    ~Counter64() override = default;

    const char* get_name() const override { return name; }
    Type get_type() const override { return kTypeCounter64; }

    std::string to_string() const;

    char name[256];
    uint64_t value;
};

// A wall-clock stopwatch (item type 3) that accumulates microseconds over start/stop pairs
// until reset.
class CounterTimer : public ioc::ContextItemInterface {
public:
    explicit CounterTimer(const char* name);
    ~CounterTimer() override = default;

    const char* get_name() const override { return name; }
    Type get_type() const override { return kTypeCounterTimer; }

    void reset();
    void start();
    // Adds the time since the last start to `elapsed`. Without a preceding start it adds the
    // time since the old `start_time` (0 after a reset), so callers always pair the two.
    void stop();
    double get_elapsed_seconds() const;

    char name[256];
    uint64_t start_time;
    uint64_t stop_time;
    uint64_t elapsed;
};

} // namespace kestro::util

#endif
