#ifndef KESTRO_UTIL_OS_H
#define KESTRO_UTIL_OS_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "util/Vector.h"

namespace kestro::util {

// A thin layer over the host C library. Callers use it instead of the library directly so
// that every print is flushed and every format into a fixed buffer is bounded.
class Os {
public:
    struct Date {
        int32_t year;
        int32_t month;
        int32_t day;
        int32_t hour;
        int32_t minute;
        int32_t second;
        int64_t microseconds;
    };

    // Time and sleeps.
    static bool GetCurrentDate(Date* date);
    static uint64_t GetCurrentTimeMicros();
    static uint64_t GetCurrentTimeMillis();
    // Processor time used by all threads of the process so far.
    static uint64_t GetProcessCpuMicros();
    // The clock of the calling thread's processor time, which any thread may read while the
    // thread lives; false where there is none.
    static bool GetThreadCpuClock(int* clock);
    // The time on such a clock; 0 when it cannot be read (its thread has ended).
    static uint64_t GetClockMicros(int clock);
    // The argument counts milliseconds, despite the name.
    static void SleepNanos(uint32_t count);
    static void SleepMicros(uint32_t count);

    // Printing: each call writes, then flushes its stream.
    static int Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static int VPrint(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
    static int PrintErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static int VPrintErr(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
    static int PrintF(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static int VFPrint(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

    // Bounded formatting: the length when the whole text fits, else -1 with the buffer holding
    // its first length-1 characters and a NUL.
    static int VSNPrintF(Vector<char> buffer, const char* format, va_list args)
        __attribute__((format(printf, 2, 0)));
    static int SNPrintF(Vector<char> buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void StrNCpy(Vector<char> buffer, const char* source, size_t count);

    // Files and directories.
    // Opens only regular files, FIFOs and sockets; a directory or a device gives null.
    static FILE* FOpen(const char* path, const char* mode);
    static bool FClose(FILE* stream);
    static bool IsFile(const char* path);
    static bool IsDirectory(const char* path);
    // Creates the directory and its missing parents; true when it exists afterwards.
    static bool MakeDirectory(const char* path, unsigned mode);
};

} // namespace kestro::util

#endif
