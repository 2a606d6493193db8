/*
 * Wraps the platform's clocks, formatted output and bounded string formatting behind static
 * methods that keep no state of their own. Wall-clock queries start from gettimeofday, while CPU
 * time goes through one clock reader that takes a clock id. Stream output funnels into a single
 * routine that writes and then flushes, with the variadic forms only packaging their arguments for
 * it. Failures come back as false, zero or a negative count, so callers must check for those
 * values.
 */
#include "util/Os.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <sys/time.h>

namespace kestro::util {

// Both the calendar fields and the microseconds come from one clock sample, so they cannot
// disagree across a second boundary. On failure the date is left untouched.
bool Os::GetCurrentDate(Date* date) {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        return false;
    }
    struct tm local;
    time_t seconds = now.tv_sec;
    if (localtime_r(&seconds, &local) == nullptr) {
        return false;
    }
    // The C library counts years from 1900 and months from zero, so tm_year 124 and tm_mon 0
    // become year 2024, month 1.
    date->year = local.tm_year + 1900;
    date->month = local.tm_mon + 1;
    date->day = local.tm_mday;
    date->hour = local.tm_hour;
    date->minute = local.tm_min;
    date->second = local.tm_sec;
    date->microseconds = now.tv_usec;
    return true;
}

// Zero stands for a failed read. This is wall time, so it may step backwards when the system clock
// is set.
uint64_t Os::GetCurrentTimeMicros() {
    struct timeval now;
    if (gettimeofday(&now, nullptr) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
}

uint64_t Os::GetCurrentTimeMillis() {
    return GetCurrentTimeMicros() / 1000;
}

uint64_t Os::GetProcessCpuMicros() {
    return GetClockMicros(CLOCK_PROCESS_CPUTIME_ID);
}

// The id stored here can be handed to GetClockMicros, which lets another thread read this thread's
// CPU time while it is alive.
bool Os::GetThreadCpuClock(int* clock) {
    static_assert(sizeof(clockid_t) == sizeof(int), "a clock is an int");
    clockid_t id;
    if (pthread_getcpuclockid(pthread_self(), &id) != 0) {
        return false;
    }
    *clock = static_cast<int>(id);
    return true;
}

uint64_t Os::GetClockMicros(int clock) {
    struct timespec used;
    if (clock_gettime(static_cast<clockid_t>(clock), &used) != 0) {
        return 0;
    }
    // Seconds are widened before the multiplication so that a narrow time_t cannot overflow.
    // Nanoseconds are truncated: 1999 ns counts as 1 microsecond.
    return static_cast<uint64_t>(used.tv_sec) * 1000000u + static_cast<uint64_t>(used.tv_nsec) / 1000u;
}

void Os::SleepNanos(uint32_t count) {
    struct timespec request;
    request.tv_sec = count / 1000;
    request.tv_nsec = static_cast<long>(count % 1000) * 1000000L;
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

void Os::SleepMicros(uint32_t count) {
    struct timespec request;
    request.tv_sec = count / 1000000;
    request.tv_nsec = static_cast<long>(count % 1000000) * 1000L;
    // An interrupted nanosleep writes the remaining time back into the request, so the retry
    // sleeps only for what is left.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

int Os::Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VFPrint(stdout, format, args);
    va_end(args);
    return result;
}

int Os::VPrint(const char* format, va_list args) {
    return VFPrint(stdout, format, args);
}

int Os::PrintErr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VFPrint(stderr, format, args);
    va_end(args);
    return result;
}

int Os::VPrintErr(const char* format, va_list args) {
    return VFPrint(stderr, format, args);
}

int Os::PrintF(FILE* stream, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VFPrint(stream, format, args);
    va_end(args);
    return result;
}

// Returns the count from vfprintf; a failing flush is not reported. The argument list is used up
// here, so a caller must not read from it again.
int Os::VFPrint(FILE* stream, const char* format, va_list args) {
    int result = vfprintf(stream, format, args);
    fflush(stream);
    return result;
}

int Os::VSNPrintF(Vector<char> buffer, const char* format, va_list args) {
    int length = buffer.length();
    int n = vsnprintf(buffer.start(), length > 0 ? static_cast<size_t>(length) : 0, format, args);
    // vsnprintf returns the length the full text would need, so a result equal to the buffer
    // length already means truncation: "abcd" in 4 bytes leaves "abc" and returns -1. An empty
    // buffer gives -1 with nothing written.
    if (n < 0 || n >= length) {
        if (length > 0) {
            buffer[length - 1] = '\0';
        }
        return -1;
    }
    return n;
}

int Os::SNPrintF(Vector<char> buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int result = VSNPrintF(buffer, format, args);
    va_end(args);
    return result;
}

void Os::StrNCpy(Vector<char> buffer, const char* source, size_t count) {
    strncpy(buffer.start(), source, count);
}

} // namespace kestro::util
