// The GNU system-call hostlink: Linux i386 system calls of the target program performed on the
// host, with every target record packed explicitly in its 32-bit layout.
#include "sys/cpu/hostlink/ZornGnuHostlink.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/times.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "TargetAccess.h"
#include "arch/Components.h"
#include "arch/conf/CpuOptions.h"
#include "arch/conf/SimOptions.h"
#include "ioc/Counter.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu::hostlink {

namespace {

enum : uint32_t {
    kRegArgument0 = 0,
    // The call number arrives in r8 and up to five arguments in r0 to r4; the result goes back in
    // r0.
    kRegNumber = 8,
    // Counts the terminating zero, so the longest path accepted has 255 characters.
    kPathSize = 256,
    // Host buffers of the calls that return a name.
    kNameBufferSize = 4096,
    // The most iovec records one readv or writev takes, as on Linux.
    kMaxIovecs = 1024,
    // Signal numbers run from 1 to this value, and each takes one bit of a 64-bit mask, so it
    // cannot grow without a wider mask.
    kSignalCount = 64,
};

// Linux i386 call numbers.
enum : uint32_t {
    kSysExit = 1,
    kSysRead = 3,
    kSysWrite = 4,
    kSysOpen = 5,
    kSysClose = 6,
    kSysUnlink = 10,
    kSysTime = 13,
    kSysLseek = 19,
    kSysGetpid = 20,
    kSysKill = 37,
    kSysRmdir = 40,
    kSysTimes = 43,
    kSysBrk = 45,
    kSysIoctl = 54,
    kSysSetrlimit = 75,
    kSysGetrlimit = 76,
    kSysGetrusage = 77,
    kSysGettimeofday = 78,
    kSysReadlink = 85,
    kSysMmap = 90,
    kSysMunmap = 91,
    kSysStat = 106,
    kSysLstat = 107,
    kSysFstat = 108,
    kSysLlseek = 140,
    kSysReadv = 145,
    kSysWritev = 146,
    kSysMremap = 163,
    kSysRtSigaction = 174,
    kSysUgetrlimit = 191,
    kSysGetcwd = 183,
    kSysStat64 = 195,
    kSysGetuid32 = 199,
    kSysGetgid32 = 200,
    kSysGeteuid32 = 201,
    kSysGetegid32 = 202,
};

// The terminal queries a target may make of its standard descriptors, with the size of the
// record each fills. The two are the i386 request codes, which carry no size field.
enum : uint32_t {
    kIoctlTcgets = 0x5401,
    kIoctlTiocgwinsz = 0x5413,
    // The i386 kernel termios: four 32-bit flag words, the line discipline and 19 control
    // characters.
    kTermiosSize = 36,
    // Four flag words (16 bytes), one byte of line discipline and these 19 add up to the 36 of
    // kTermiosSize.
    kTermiosControlCharacters = 19,
    kWinsizeSize = 8,
};

// Sizes of the i386 records.
enum : uint32_t {
    // Fixed numbers rather than sizeof of the host's structures, whose fields can be wider and lie
    // at other offsets.
    kStatSize = 64,
    kStat64Size = 96,
    kTmsSize = 16,
    kTimevalSize = 8,
    kRusageSize = 72,
    kRlimitSize = 8,
};

log::Logger* LoggerOf(Processor* core) {
    // Falls back to the global logger, so callers can log without checking whether the core has
    // one of its own.
    return core != nullptr && core->logger() != nullptr ? core->logger() : log::Logger::GetInstance();
}

int32_t ResultOrErrno(long result) {
    // Has to wrap the host call directly, since anything run in between could change errno. An
    // unlink that fails with ENOENT (2) comes back as -2.
    return result == -1 ? -errno : static_cast<int32_t>(result);
}

// The simulator's own buffered streams go out before and after the target writes to the same
// host descriptor, so that their lines do not interleave.
void FlushHostStreams(int host) {
    // The test is on the host descriptor after redirection: output sent to another descriptor does
    // not share these streams and needs no flush.
    if (host == STDOUT_FILENO || host == STDERR_FILENO) {
        fflush(stdout);
        fflush(stderr);
    }
}

// Whether another read of `host` would return at once: stops a chunked read from waiting on a
// terminal or a pipe once the data that was there has been taken.
bool MoreInputReady(int host) {
    pollfd entry{host, POLLIN, 0};
    // The zero timeout makes poll return at once. A regular file at its end still counts as
    // readable; the read that follows then returns 0 and ends the transfer.
    return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

uint32_t Clamp32(uint64_t value) {
    // Saturates instead of cutting: 0x100000000 becomes 0xFFFFFFFF, where a plain cast would turn
    // a huge limit into 0.
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

} // namespace

// One row per emulated call; every number not listed is logged as unimplemented.
const ZornGnuHostlink::Call ZornGnuHostlink::kCalls[] = {
    {kSysExit, &ZornGnuHostlink::Exit},
    {kSysRead, &ZornGnuHostlink::ReadCall},
    {kSysWrite, &ZornGnuHostlink::WriteCall},
    {kSysOpen, &ZornGnuHostlink::Open},
    {kSysClose, &ZornGnuHostlink::Close},
    {kSysUnlink, &ZornGnuHostlink::Unlink},
    {kSysTime, &ZornGnuHostlink::Time},
    {kSysLseek, &ZornGnuHostlink::Lseek},
    {kSysGetpid, &ZornGnuHostlink::Getpid},
    {kSysKill, &ZornGnuHostlink::Kill},
    {kSysRmdir, &ZornGnuHostlink::Rmdir},
    {kSysTimes, &ZornGnuHostlink::Times},
    {kSysBrk, &ZornGnuHostlink::Brk},
    {kSysIoctl, &ZornGnuHostlink::Ioctl},
    {kSysSetrlimit, &ZornGnuHostlink::Setrlimit},
    {kSysGetrlimit, &ZornGnuHostlink::Getrlimit},
    {kSysUgetrlimit, &ZornGnuHostlink::Getrlimit},
    {kSysGetrusage, &ZornGnuHostlink::Getrusage},
    {kSysGettimeofday, &ZornGnuHostlink::Gettimeofday},
    {kSysReadlink, &ZornGnuHostlink::Readlink},
    {kSysMmap, &ZornGnuHostlink::Mmap},
    {kSysMunmap, &ZornGnuHostlink::Munmap},
    {kSysStat, &ZornGnuHostlink::Stat},
    {kSysLstat, &ZornGnuHostlink::Lstat},
    {kSysFstat, &ZornGnuHostlink::Fstat},
    {kSysLlseek, &ZornGnuHostlink::Llseek},
    {kSysReadv, &ZornGnuHostlink::Readv},
    {kSysWritev, &ZornGnuHostlink::Writev},
    {kSysMremap, &ZornGnuHostlink::Mremap},
    {kSysRtSigaction, &ZornGnuHostlink::RtSigaction},
    {kSysGetcwd, &ZornGnuHostlink::Getcwd},
    {kSysStat64, &ZornGnuHostlink::Stat64},
    {kSysGetuid32, &ZornGnuHostlink::Getuid},
    {kSysGetgid32, &ZornGnuHostlink::Getgid},
    {kSysGeteuid32, &ZornGnuHostlink::Geteuid},
    {kSysGetegid32, &ZornGnuHostlink::Getegid},
};

void ZornGnuHostlink::Configure(Processor* core) {
    core_ = core;
    // The mapping pointer starts at the configured heap break and is set once. Setting it again on
    // a later call would hand out addresses that the target already uses.
    if (core_ != nullptr && !mapping_pointer_set_) {
        mapping_pointer_ = core_->cpu_options().heap_break;
        mapping_pointer_set_ = true;
    }
}

// Carries one system call from registers to result: the arguments are copied out, the number is
// looked up in kCalls, and the handler's return value goes into r0. Handlers report failure as a
// negative errno value, as the Linux kernel does. The answer is true on each path, also for an
// unknown number or with no core set.
bool ZornGnuHostlink::ProcessRequest() {
    if (core_ == nullptr) {
        return true;
    }
    util::CounterTimer* timer = core_->hostlink_timer();
    if (timer != nullptr) {
        timer->start();
    }
    State& s = core_->state();
    uint32_t a[5];
    for (uint32_t i = 0; i < 5; ++i) {
        // Handlers work on this copy, so the later write of the result to r0 cannot disturb an
        // argument.
        a[i] = s.R[kRegArgument0 + i];
    }
    const uint32_t number = s.R[kRegNumber];
    const Call* call = std::find_if(std::begin(kCalls), std::end(kCalls),
                                    [number](const Call& c) { return c.number == number; });
    if (call == std::end(kCalls)) {
        KLOG_TO(LoggerOf(core_), log::kLevelError, "*** unimplemented syscall (%d) ***", number);
        // In the negative errno convention this -1 reads as EPERM.
        s.R[kRegArgument0] = static_cast<uint32_t>(-1);
    } else {
        const int32_t result = (this->*call->handler)(a);
        // exit leaves its status in r0.
        if (number != kSysExit) {
            // The cast back to unsigned keeps the bits, so an address above 0x7FFFFFFF that a
            // handler returned as a negative number reaches the target unchanged.
            s.R[kRegArgument0] = static_cast<uint32_t>(result);
        }
    }
    if (timer != nullptr) {
        timer->stop();
    }
    return true;
}

bool ZornGnuHostlink::Read(uint32_t address, uint32_t length, void* bytes) {
    return ReadTarget(core_, kAgent, address, length, static_cast<uint8_t*>(bytes));
}

bool ZornGnuHostlink::Write(uint32_t address, uint32_t length, const void* bytes) {
    return WriteTarget(core_, kAgent, address, length, static_cast<const uint8_t*>(bytes));
}

bool ZornGnuHostlink::CopyWithinTarget(uint32_t from, uint32_t to, uint32_t length) {
    // Both ranges are checked up front in 64 bits, so the 32-bit sums in the loops below cannot
    // wrap before the last byte. A range that ends exactly at 2^32 is accepted.
    if (uint64_t{from} + length > uint64_t{1} << 32 || uint64_t{to} + length > uint64_t{1} << 32) {
        return false;
    }
    // In pieces that each lie in one page of the source and one of the destination. Where both
    // were shared memory never made before the copy, both hold the fill of new pages: nothing
    // is read or written, so the work follows the memory that exists, not the length the
    // target names. The pieces are chosen before any is moved, since moving one makes pages.
    const uint32_t page_size =
        core_->core_arch() != nullptr ? 1u << core_->core_arch()->page.page_size_log2 : kTransferChunk;
    // The offset counts from the start of the block and applies to source and destination alike.
    struct Piece {
        uint32_t offset;
        uint32_t length;
    };
    std::vector<Piece> pieces;
    for (uint32_t done = 0; done < length;) {
        const uint32_t source = from + done;
        const uint32_t destination = to + done;
        // The masks need a page size that is a power of two. With pages of 0x1000, from 0x1F00 and
        // to 0x5E00, the first piece is 0x100 long (end of the source page), the second 0x100 (end
        // of the destination page) and the third 0xF00.
        const uint32_t n = std::min({length - done, page_size - (source & (page_size - 1)),
                                     page_size - (destination & (page_size - 1))});
        // A piece is skipped only if both sides are fresh. With a fresh source alone it still has
        // to be copied, because the fill must replace what the destination holds.
        if (!core_->HoldsOnlyFreshMemory(source, n, kAgent, Translation::kRead) ||
            !core_->HoldsOnlyFreshMemory(destination, n, kAgent, Translation::kWrite)) {
            pieces.push_back({done, n});
        }
        done += n;
    }
    // The block as it was before the call arrives whole, also where the two overlap: a piece
    // is never read after it was written.
    if (to > from) {
        // For a move upward the highest piece goes first. With from 0x1000, to 0x2000 and length
        // 0x2000, 0x2000 is copied to 0x3000 before 0x1000 is copied over 0x2000.
        std::reverse(pieces.begin(), pieces.end());
    }
    // No piece is longer than a page, so one buffer serves them all. Each piece is read whole
    // before it is written, which also covers an overlap within a piece.
    std::vector<uint8_t> buffer(std::min(length, page_size));
    for (const Piece& piece : pieces) {
        if (!Read(from + piece.offset, piece.length, buffer.data()) ||
            !Write(to + piece.offset, piece.length, buffer.data())) {
            return false;
        }
    }
    return true;
}

bool ZornGnuHostlink::BigEndian() const {
    return core_->sim_options().big_endian;
}

// Copies a zero-terminated string into a buffer of kPathSize bytes and returns 0 or a negative
// errno value. The buffer is a usable path only when the result is 0.
int32_t ZornGnuHostlink::ReadPath(uint32_t address, char* path) {
    // Read in pieces that end on 16-byte boundaries: a piece never crosses a page, so a short
    // path just below an unmapped page is still read whole.
    uint32_t length = 0;
    while (length < kPathSize) {
        const uint32_t at = address + length;
        // From address 0x1005 the first piece is 11 bytes and ends at 0x1010; fifteen pieces of 16
        // bring the length to 251, and the last is cut to the 5 bytes left in the buffer.
        const uint32_t piece = std::min<uint32_t>(16 - (at & 15), kPathSize - length);
        if (!Read(at, piece, path + length)) {
            return -EFAULT;
        }
        // Only the new piece is searched. The zero it finds was copied along with the text and
        // already terminates the string.
        const void* end = memchr(path + length, 0, piece);
        if (end != nullptr) {
            return 0;
        }
        length += piece;
    }
    // A longer path is refused rather than cut, so that no other file is reached.
    path[kPathSize - 1] = 0;
    return -ENAMETOOLONG;
}

int32_t ZornGnuHostlink::ReadToTarget(int host, uint32_t address, uint32_t count) {
    // The cap keeps a byte count from reaching the sign bit, so a negative result can only mean an
    // error.
    count = std::min(count, kMaxTransfer);
    std::vector<uint8_t> buffer(std::min(count, kTransferChunk));
    uint32_t total = 0;
    while (total < count) {
        const uint32_t n = std::min(count - total, kTransferChunk);
        const ssize_t got = ::read(host, buffer.data(), n);
        if (got < 0) {
            // An error after some bytes have arrived does not undo them: the call reports the
            // bytes moved, as a short read.
            if (total != 0) {
                break;
            }
            // Saved before logging, which may change errno.
            const int error = errno;
            KLOG_TO(LoggerOf(core_), log::kLevelDebug0, "SYSCALL: READ failed - %s", strerror(error));
            return -error;
        }
        // Only the bytes read reach the target.
        if (!Write(address + total, static_cast<uint32_t>(got), buffer.data())) {
            return total != 0 ? static_cast<int32_t>(total) : -EFAULT;
        }
        total += static_cast<uint32_t>(got);
        // A short step ends the call, which also covers end of file, where read returns 0. For a
        // count of 0x18000, the second step of 0x8000 bytes runs only if the first brought its
        // full 0x10000 and more input is waiting.
        if (static_cast<uint32_t>(got) < n || !MoreInputReady(host)) {
            break;
        }
    }
    return static_cast<int32_t>(total);
}

int32_t ZornGnuHostlink::WriteFromTarget(int host, uint32_t address, uint32_t count) {
    count = std::min(count, kMaxTransfer);
    std::vector<uint8_t> buffer(std::min(count, kTransferChunk));
    uint32_t total = 0;
    // Whatever the simulator has buffered must go out first, because the write below bypasses
    // stdio and would overtake it.
    FlushHostStreams(host);
    while (total < count) {
        const uint32_t n = std::min(count - total, kTransferChunk);
        // Target memory is read one chunk at a time, so a fault further on is met after earlier
        // chunks have gone out. Those count as written, and -EFAULT is kept for a fault in the
        // first chunk.
        if (!Read(address + total, n, buffer.data())) {
            if (total == 0) {
                return -EFAULT;
            }
            break;
        }
        const ssize_t put = ::write(host, buffer.data(), n);
        if (put < 0) {
            if (total != 0) {
                break;
            }
            const int error = errno;
            KLOG_TO(LoggerOf(core_), log::kLevelDebug0, "SYSCALL: WRITE failed - %s", strerror(error));
            return -error;
        }
        total += static_cast<uint32_t>(put);
        // A short write ends the call, and the target learns from the count how much is left to
        // send.
        if (static_cast<uint32_t>(put) < n) {
            break;
        }
    }
    FlushHostStreams(host);
    return static_cast<int32_t>(total);
}

int32_t ZornGnuHostlink::Exit(const uint32_t*) {
    // Only the core is halted; the simulator process goes on. The 0 returned below is not stored,
    // so r0 keeps the status.
    core_->Halt(true);
    return 0;
}

int32_t ZornGnuHostlink::ReadCall(const uint32_t* a) {
    const int fd = static_cast<int32_t>(a[0]);
    // The check is made on the target's number, before redirection: the host descriptor behind a
    // redirected standard input need not be among those opened by a target.
    if (!TargetDescriptors::IsUsable(fd)) {
        return -EBADF;
    }
    return ReadToTarget(HostInputDescriptor(core_->sim_options(), fd), a[1], a[2]);
}

int32_t ZornGnuHostlink::WriteCall(const uint32_t* a) {
    const int fd = static_cast<int32_t>(a[0]);
    if (!TargetDescriptors::IsUsable(fd)) {
        return -EBADF;
    }
    return WriteFromTarget(HostOutputDescriptor(core_->sim_options(), fd), a[1], a[2]);
}

int32_t ZornGnuHostlink::Open(const uint32_t* a) {
    char path[kPathSize];
    if (const int32_t bad = ReadPath(a[0], path); bad != 0) {
        return bad;
    }
    // The host uses the mode only when the flags may create a file, so a[2] can hold anything
    // otherwise.
    const int fd = ::open(path, static_cast<int>(a[1]), static_cast<mode_t>(a[2]));
    if (fd < 0) {
        const int error = errno;
        KLOG_TO(LoggerOf(core_), log::kLevelDebug0, "SYSCALL: OPEN %s failed - %s", path, strerror(error));
        return -error;
    }
    // Without this entry, later calls would refuse the descriptor with -EBADF. The target is given
    // the host's own number, not a private one.
    TargetDescriptors::Opened(fd);
    return fd;
}

int32_t ZornGnuHostlink::Close(const uint32_t* a) {
    const int fd = static_cast<int32_t>(a[0]);
    // The standard descriptors stay open for the simulator.
    if (fd >= 0 && fd <= 2) {
        // The target is told that the close worked, and the descriptor remains usable to it.
        return 0;
    }
    if (!TargetDescriptors::IsUsable(fd)) {
        return -EBADF;
    }
    if (::close(fd) != 0) {
        // Taken at once, since both the logging and the bookkeeping below may change errno.
        const int error = errno;
        KLOG_TO(LoggerOf(core_), log::kLevelDebug0, "SYSCALL: OPEN CLOSE failed - %s", strerror(error));
        // Linux releases the descriptor even when close reports an error.
        TargetDescriptors::Closed(fd);
        return -error;
    }
    TargetDescriptors::Closed(fd);
    return 0;
}

int32_t ZornGnuHostlink::Unlink(const uint32_t* a) {
    char path[kPathSize];
    if (const int32_t bad = ReadPath(a[0], path); bad != 0) {
        return bad;
    }
    return ResultOrErrno(::unlink(path));
}

int32_t ZornGnuHostlink::Rmdir(const uint32_t* a) {
    char path[kPathSize];
    if (const int32_t bad = ReadPath(a[0], path); bad != 0) {
        return bad;
    }
    return ResultOrErrno(::rmdir(path));
}

int32_t ZornGnuHostlink::Time(const uint32_t*) {
    // Simulated seconds at one instruction per microsecond.
    const pct::PerformanceCounters* counters = core_->performance_counters();
    // Without counters the clock stands still at 0.
    if (counters == nullptr) {
        return 0;
    }
    const uint64_t* c = counters->counters();
    // Both ways of executing count, so time advances the same whichever one ran the code. A sum of
    // 2,500,000 instructions gives 2 seconds.
    const uint64_t instructions = c[pct::PerformanceCounters::kInterpretedInstructions] +
                                  c[pct::PerformanceCounters::kNativeInstructions];
    return static_cast<int32_t>(instructions / 1000000);
}

int32_t ZornGnuHostlink::Lseek(const uint32_t* a) {
    const int fd = static_cast<int32_t>(a[0]);
    if (!TargetDescriptors::IsUsable(fd)) {
        return -EBADF;
    }
    // The offset is sign-extended from 32 bits so that a target can seek backwards: 0xFFFFFFFC
    // means -4.
    const off_t position = ::lseek(fd, static_cast<int32_t>(a[1]), static_cast<int>(a[2]));
    if (position == -1) {
        return -errno;
    }
    // A position beyond the 32-bit result needs _llseek.
    return position > INT32_MAX ? -EOVERFLOW : static_cast<int32_t>(position);
}

int32_t ZornGnuHostlink::Getpid(const uint32_t*) {
    // The simulator's own process number. Kill compares against the same value, so a target that
    // signals itself is recognised.
    return static_cast<int32_t>(getpid());
}

int32_t ZornGnuHostlink::Kill(const uint32_t* a) {
    const int32_t pid = static_cast<int32_t>(a[0]);
    const int32_t signal = static_cast<int32_t>(a[1]);
    // A target can signal itself and no other process; another number, including 0 and the
    // negative group forms, gets -1.
    if (pid != static_cast<int32_t>(getpid())) {
        return -1;
    }
    // Signal 0 only asks whether the process exists.
    if (signal == 0) {
        return 0;
    }
    // The range must be checked before the shift below: signal 1 sets bit 0 and signal 64 sets bit
    // 63, while a larger number would shift past the mask.
    if (signal < 0 || signal > static_cast<int32_t>(kSignalCount)) {
        return -EINVAL;
    }
    // The signal is kept for the core; the simulator's own process never receives it.
    pending_signals_ |= uint64_t{1} << (signal - 1);
    KLOG_TO(LoggerOf(core_), log::kLevelDebug0, "SYSCALL: KILL signal %d kept for the target", signal);
    return 0;
}

int32_t ZornGnuHostlink::Times(const uint32_t* a) {
    tms host{};
    const clock_t ticks = ::times(&host);
    if (ticks == static_cast<clock_t>(-1)) {
        return -errno;
    }
    TargetRecord record(kTmsSize, BigEndian());
    // The host's clock values may be 64 bits wide; the record keeps their low 32 bits.
    record.Put32(0, static_cast<uint64_t>(host.tms_utime));
    record.Put32(4, static_cast<uint64_t>(host.tms_stime));
    record.Put32(8, static_cast<uint64_t>(host.tms_cutime));
    record.Put32(12, static_cast<uint64_t>(host.tms_cstime));
    // With a null pointer the target asks just for the tick count, so nothing is stored.
    if (a[0] != 0 && !Write(a[0], record.size(), record.data())) {
        return -EFAULT;
    }
    return static_cast<int32_t>(ticks);
}

int32_t ZornGnuHostlink::Brk(const uint32_t*) {
    return 0;
}

int32_t ZornGnuHostlink::Ioctl(const uint32_t* a) {
    const int fd = static_cast<int32_t>(a[0]);
    const uint32_t request = a[1];
    const uint32_t argument = a[2];
    KLOG_TO(LoggerOf(core_), log::kLevelDebug4, "SYSCALL: IOCTL: a0 = %08x, a1 = %08x, a2 = %08x\n", a[0],
            a[1], a[2]);
    // Only the terminal queries of the standard descriptors: any other request could make the
    // host read or write a record whose layout and size the target does not share.
    if (fd < 0 || fd > 2 || (request != kIoctlTcgets && request != kIoctlTiocgwinsz)) {
        return -ENOTTY;
    }
    // The query goes to the descriptor that really carries the stream, so a redirected output is
    // described as what it was redirected to.
    const int host = fd == 0 ? HostInputDescriptor(core_->sim_options(), fd)
                             : HostOutputDescriptor(core_->sim_options(), fd);
    int32_t result = 0;
    std::vector<uint8_t> out;
    if (request == kIoctlTcgets) {
        termios t{};
        // Fails with ENOTTY when the stream is a file or a pipe, which is how a C library usually
        // tells a terminal from other files.
        if (tcgetattr(host, &t) != 0) {
            result = -errno;
        } else {
            TargetRecord record(kTermiosSize, BigEndian());
            record.Put32(0, t.c_iflag);
            record.Put32(4, t.c_oflag);
            record.Put32(8, t.c_cflag);
            record.Put32(12, t.c_lflag);
            out.assign(record.data(), record.data() + record.size());
            // Single bytes have no byte order, so they are placed straight into the copy, behind
            // the flag words.
            out[16] = t.c_line;
            for (uint32_t i = 0; i < kTermiosControlCharacters; ++i) {
                // The first character lands at offset 17 and the last at 35, the final byte of the
                // record.
                out[17 + i] = t.c_cc[i];
            }
        }
    } else {
        winsize w{};
        if (::ioctl(host, TIOCGWINSZ, &w) != 0) {
            result = -errno;
        } else {
            TargetRecord record(kWinsizeSize, BigEndian());
            record.Put16(0, w.ws_row);
            record.Put16(2, w.ws_col);
            record.Put16(4, w.ws_xpixel);
            record.Put16(6, w.ws_ypixel);
            out.assign(record.data(), record.data() + record.size());
        }
    }
    KLOG_TO(LoggerOf(core_), log::kLevelDebug4, "SYSCALL: IOCTL: res = %08x, errno = %d\n",
            static_cast<uint32_t>(result), result < 0 ? -result : 0);
    // The write is made after success alone, so a failed query leaves the target's buffer as it
    // was.
    if (result == 0 && !Write(argument, static_cast<uint32_t>(out.size()), out.data())) {
        return -EFAULT;
    }
    return result;
}

void ZornGnuHostlink::LoadLimits() {
    // Loading happens once, on first use. A second load would overwrite the limits that the target
    // has set since.
    if (limits_loaded_) {
        return;
    }
    // The core starts from the host's limits, cut to 32 bits.
    for (uint32_t r = 0; r < kLimitCount; ++r) {
        rlimit host{};
        if (getrlimit(static_cast<__rlimit_resource_t>(r), &host) != 0) {
            // A resource that the host cannot report counts as unlimited rather than failing the
            // call.
            limits_[r] = {kUnlimited, kUnlimited};
            continue;
        }
        // The host's infinity is mapped to the 32-bit one by name, and a finite limit is
        // saturated: 8 GiB becomes 0xFFFFFFFF, not 0.
        auto cut = [](rlim_t value) { return value == RLIM_INFINITY ? kUnlimited : Clamp32(value); };
        limits_[r] = {cut(host.rlim_cur), cut(host.rlim_max)};
    }
    limits_loaded_ = true;
}

int32_t ZornGnuHostlink::Setrlimit(const uint32_t* a) {
    TargetRecord record(kRlimitSize, BigEndian());
    // The record is read before the resource number is checked, so a bad pointer gives -EFAULT
    // even when the number is bad too.
    if (!Read(a[1], record.size(), record.data())) {
        return -EFAULT;
    }
    if (a[0] >= kLimitCount) {
        return -EINVAL;
    }
    // Needed before the comparison with the present hard limit below, which would otherwise be
    // made against values not yet filled in.
    LoadLimits();
    const Limit wanted{record.Get32(0), record.Get32(4)};
    if (wanted.current > wanted.maximum) {
        return -EINVAL;
    }
    // As for an unprivileged process: the hard limit is only ever lowered.
    if (wanted.maximum > limits_[a[0]].maximum && geteuid() != 0) {
        return -EPERM;
    }
    // Kept in this object and not passed to the host, so a target cannot restrict the simulator
    // itself.
    limits_[a[0]] = wanted;
    return 0;
}

// Serves two call numbers. It answers from the emulated limits, so the target sees what it set
// earlier.
int32_t ZornGnuHostlink::Getrlimit(const uint32_t* a) {
    if (a[0] >= kLimitCount) {
        return -EINVAL;
    }
    LoadLimits();
    TargetRecord record(kRlimitSize, BigEndian());
    record.Put32(0, limits_[a[0]].current);
    record.Put32(4, limits_[a[0]].maximum);
    return Write(a[1], record.size(), record.data()) ? 0 : -EFAULT;
}

int32_t ZornGnuHostlink::Getrusage(const uint32_t* a) {
    rusage host{};
    // The figures are those of the simulator process, not of the simulated program alone.
    if (getrusage(static_cast<int32_t>(a[0]), &host) != 0) {
        return -errno;
    }
    // The i386 rusage: two time values, then 14 counters of 32 bits.
    TargetRecord record(kRusageSize, BigEndian());
    record.Put32(0, static_cast<uint64_t>(host.ru_utime.tv_sec));
    record.Put32(4, static_cast<uint64_t>(host.ru_utime.tv_usec));
    record.Put32(8, static_cast<uint64_t>(host.ru_stime.tv_sec));
    record.Put32(12, static_cast<uint64_t>(host.ru_stime.tv_usec));
    // The order is that of the target's record, because the loop below places the counters by
    // index.
    const long counters[] = {host.ru_maxrss,  host.ru_ixrss,  host.ru_idrss,  host.ru_isrss,
                             host.ru_minflt,  host.ru_majflt, host.ru_nswap,  host.ru_inblock,
                             host.ru_oublock, host.ru_msgsnd, host.ru_msgrcv, host.ru_nsignals,
                             host.ru_nvcsw,   host.ru_nivcsw};
    static_assert(sizeof(counters) / sizeof(counters[0]) == 14, "the i386 rusage has 14 counters");
    for (uint32_t i = 0; i < 14; ++i) {
        // The counters follow the 16 bytes of time values: the first is at offset 16, the last at
        // 68, which fills the record to its 72 bytes.
        record.Put32(16 + 4 * i, static_cast<uint64_t>(counters[i]));
    }
    return Write(a[1], record.size(), record.data()) ? 0 : -EFAULT;
}

int32_t ZornGnuHostlink::Gettimeofday(const uint32_t* a) {
    timeval now{};
    // This is the host's wall clock, whereas Time counts simulated instructions, so the two calls
    // do not agree.
    if (gettimeofday(&now, nullptr) != 0) {
        return -errno;
    }
    TargetRecord record(kTimevalSize, BigEndian());
    record.Put32(0, static_cast<uint64_t>(now.tv_sec));
    record.Put32(4, static_cast<uint64_t>(now.tv_usec));
    if (a[0] != 0 && !Write(a[0], record.size(), record.data())) {
        return -EFAULT;
    }
    return 0;
}

int32_t ZornGnuHostlink::Readlink(const uint32_t* a) {
    char path[kPathSize];
    if (const int32_t bad = ReadPath(a[0], path); bad != 0) {
        return bad;
    }
    // An empty buffer would hand the host call a null pointer; the host answers EINVAL for it.
    if (a[2] == 0) {
        return -EINVAL;
    }
    // The target's size is capped before anything is allocated. A link text longer than the buffer
    // is cut, as readlink does.
    std::vector<char> buffer(std::min<uint32_t>(a[2], kNameBufferSize));
    const ssize_t n = ::readlink(path, buffer.data(), buffer.size());
    if (n < 0) {
        return -errno;
    }
    // The text is stored without a terminating zero, and the result is its length.
    return Write(a[1], static_cast<uint32_t>(n), buffer.data()) ? static_cast<int32_t>(n) : -EFAULT;
}

int32_t ZornGnuHostlink::Mmap(const uint32_t* a) {
    // Target memory is flat: mapping hands out the next addresses and maps nothing.
    const uint32_t at = mapping_pointer_;
    // The pointer itself must stay within 32 bits. From 0xFFFFF000, a length of 0xFFF is accepted
    // and leaves it at 0xFFFFFFFF; a length of 0x1000 is refused.
    if (uint64_t{at} + a[1] > 0xFFFFFFFFu) {
        return -ENOMEM;
    }
    mapping_pointer_ = at + a[1];
    return static_cast<int32_t>(at);
}

// Reports success and releases nothing: the mapping pointer only moves up, so the addresses are
// not handed out again.
int32_t ZornGnuHostlink::Munmap(const uint32_t*) {
    return 0;
}

int32_t ZornGnuHostlink::Mremap(const uint32_t* a) {
    const uint32_t old_address = a[0];
    const uint32_t old_size = a[1];
    const uint32_t new_size = a[2];
    // A block that shrinks or keeps its size stays where it is, and the mapping pointer does not
    // move.
    if (old_size >= new_size) {
        return static_cast<int32_t>(old_address);
    }
    // Rounded up to a multiple of 4, so 0x1001 becomes 0x1004. The sum is 64 bits wide, so a
    // pointer near the top fails the check below instead of wrapping to 0.
    const uint64_t at = (uint64_t{mapping_pointer_} + 3) & ~uint64_t{3};
    if (at + new_size > 0xFFFFFFFFu) {
        return -ENOMEM;
    }
    // Copies the old size only, which is the smaller one here. The pointer is advanced after the
    // copy, so a failure leaves the addresses free for the next request.
    if (!CopyWithinTarget(old_address, static_cast<uint32_t>(at), old_size)) {
        return -EFAULT;
    }
    mapping_pointer_ = static_cast<uint32_t>(at + new_size);
    return static_cast<int32_t>(at);
}

int32_t ZornGnuHostlink::RtSigaction(const uint32_t* a) {
    // The actions name target addresses: nothing is installed on the host, and the call only
    // checks its signal as Linux would.
    const int32_t signal = static_cast<int32_t>(a[0]);
    if (signal < 1 || signal > static_cast<int32_t>(kSignalCount) || signal == SIGKILL || signal == SIGSTOP) {
        return -EINVAL;
    }
    return 0;
}

int32_t ZornGnuHostlink::Getcwd(const uint32_t* a) {
    char name[kNameBufferSize];
    if (::getcwd(name, sizeof(name)) == nullptr) {
        return -errno;
    }
    // The terminating zero is counted, both against the target's size and in the result: "/home"
    // needs 6 bytes and returns 6.
    const uint32_t length = static_cast<uint32_t>(strlen(name)) + 1;
    if (length > a[1]) {
        return -ERANGE;
    }
    return Write(a[0], length, name) ? static_cast<int32_t>(length) : -EFAULT;
}

// Shared by the three calls that fill the 64-byte record; kind 0 follows links, 1 describes the
// link itself and 2 takes a descriptor in place of a path.
int32_t ZornGnuHostlink::StatCall(const uint32_t* a, int kind) {
    struct stat host {};
    int result = 0;
    if (kind == 2) {
        const int fd = static_cast<int32_t>(a[0]);
        if (!TargetDescriptors::IsUsable(fd)) {
            return -EBADF;
        }
        result = ::fstat(fd, &host);
    } else {
        char path[kPathSize];
        if (const int32_t bad = ReadPath(a[0], path); bad != 0) {
            // A path that cannot be read ends the call here, before the record is written.
            return bad;
        }
        result = kind == 1 ? ::lstat(path, &host) : ::stat(path, &host);
    }
    // Taken now because the write to the target may change errno before the result is returned.
    const int error = result != 0 ? errno : 0;
    // The i386 stat record; the record is written also after a failure (then all zero).
    TargetRecord record(kStatSize, BigEndian());
    record.Put16(0, host.st_dev);
    record.Put32(4, host.st_ino);
    record.Put16(8, host.st_mode);
    record.Put16(10, host.st_nlink);
    // The 16-bit fields keep the low half of the host's value: user 70000 is stored as 4464.
    record.Put16(12, host.st_uid);
    record.Put16(14, host.st_gid);
    record.Put16(16, host.st_rdev);
    record.Put32(20, static_cast<uint64_t>(host.st_size));
    record.Put32(32, static_cast<uint64_t>(host.st_atime));
    record.Put32(40, static_cast<uint64_t>(host.st_mtime));
    record.Put32(48, static_cast<uint64_t>(host.st_ctime));
    if (!Write(a[1], record.size(), record.data())) {
        // A bad record address takes precedence over the host's own error.
        return -EFAULT;
    }
    return -error;
}

int32_t ZornGnuHostlink::Stat(const uint32_t* a) {
    return StatCall(a, 0);
}

int32_t ZornGnuHostlink::Lstat(const uint32_t* a) {
    return StatCall(a, 1);
}

int32_t ZornGnuHostlink::Fstat(const uint32_t* a) {
    return StatCall(a, 2);
}

int32_t ZornGnuHostlink::Stat64(const uint32_t* a) {
    char path[kPathSize];
    if (const int32_t bad = ReadPath(a[0], path); bad != 0) {
        return bad;
    }
    struct stat host {};
    const int error = ::stat(path, &host) != 0 ? errno : 0;
    TargetRecord record(kStat64Size, BigEndian());
    record.Put16(0, host.st_dev);
    // The low 32 bits of the inode number; the whole number follows at offset 88, in the last 8
    // bytes of the record.
    record.Put32(12, host.st_ino);
    record.Put32(16, host.st_mode);
    record.Put32(20, host.st_nlink);
    record.Put32(24, host.st_uid);
    record.Put32(28, host.st_gid);
    record.Put16(32, host.st_rdev);
    // Two words, so a large file keeps its size: 5 GiB is stored as 0x40000000 at offset 44 and 1
    // at 48.
    record.Put64(44, static_cast<uint64_t>(host.st_size));
    record.Put32(64, static_cast<uint64_t>(host.st_atime));
    record.Put32(72, static_cast<uint64_t>(host.st_mtime));
    record.Put32(80, static_cast<uint64_t>(host.st_ctime));
    record.Put64(88, host.st_ino);
    if (!Write(a[1], record.size(), record.data())) {
        return -EFAULT;
    }
    return -error;
}

int32_t ZornGnuHostlink::Llseek(const uint32_t* a) {
    const int fd = static_cast<int32_t>(a[0]);
    if (!TargetDescriptors::IsUsable(fd)) {
        return -EBADF;
    }
    // The high word comes first: 1 and 0 mean 4 GiB, and 0xFFFFFFFF with 0xFFFFFFF0 means -16. The
    // result address and the origin follow in a[3] and a[4], which is why five arguments are
    // fetched.
    const off_t offset = static_cast<off_t>(uint64_t{a[1]} << 32 | a[2]);
    const off_t position = ::lseek(fd, offset, static_cast<int>(a[4]));
    // The result register carries success or the error; the position itself goes through memory,
    // because it may not fit in 32 bits.
    const int32_t result = position == -1 ? -errno : 0;
    TargetRecord record(8, BigEndian());
    record.Put64(0, static_cast<uint64_t>(position));
    if (!Write(a[3], record.size(), record.data())) {
        return -EFAULT;
    }
    return result;
}

// Runs the vector through the single-buffer transfers one record at a time, so their rules for
// short transfers and errors apply to each record.
int32_t ZornGnuHostlink::TransferVector(const uint32_t* a, bool to_target) {
    const int fd = static_cast<int32_t>(a[0]);
    const int32_t count = static_cast<int32_t>(a[2]);
    if (!TargetDescriptors::IsUsable(fd)) {
        return -EBADF;
    }
    // A count of 0 is valid: the empty table is read without touching memory, and the call returns
    // 0. The upper bound keeps the table small.
    if (count < 0 || count > static_cast<int32_t>(kMaxIovecs)) {
        return -EINVAL;
    }
    TargetRecord vectors(static_cast<uint32_t>(count) * sizeof(ZornIovec), BigEndian());
    if (!Read(a[1], vectors.size(), vectors.data())) {
        return -EFAULT;
    }
    const int host = to_target ? HostInputDescriptor(core_->sim_options(), fd)
                               : HostOutputDescriptor(core_->sim_options(), fd);
    uint32_t total = 0;
    for (int32_t i = 0; i < count && total < kMaxTransfer; ++i) {
        // The fixed stride of 8 (base, then length) has to match the size of ZornIovec used for
        // the table above.
        const ZornIovec v{vectors.Get32(8 * i), vectors.Get32(8 * i + 4)};
        // The last record is cut so that the sum stays within kMaxTransfer and fits the signed
        // result.
        const uint32_t length = std::min(v.length, kMaxTransfer - total);
        if (length == 0) {
            continue;
        }
        const int32_t moved =
            to_target ? ReadToTarget(host, v.base, length) : WriteFromTarget(host, v.base, length);
        if (moved < 0) {
            // Bytes moved by earlier records are reported in preference to the error, which
            // surfaces only if nothing was moved.
            return total != 0 ? static_cast<int32_t>(total) : moved;
        }
        total += static_cast<uint32_t>(moved);
        // Stops at a short record so that the data stays contiguous. With two records of 100 bytes
        // and 60 moved for the first, the second is left alone and the result is 60.
        if (static_cast<uint32_t>(moved) < length) {
            break;
        }
    }
    return static_cast<int32_t>(total);
}

int32_t ZornGnuHostlink::Readv(const uint32_t* a) {
    return TransferVector(a, true);
}

int32_t ZornGnuHostlink::Writev(const uint32_t* a) {
    return TransferVector(a, false);
}

// This and the three calls below report the identity of the simulator's process, whose rights
// decide what the file calls may do.
int32_t ZornGnuHostlink::Getuid(const uint32_t*) {
    return static_cast<int32_t>(getuid());
}

int32_t ZornGnuHostlink::Getgid(const uint32_t*) {
    return static_cast<int32_t>(getgid());
}

int32_t ZornGnuHostlink::Geteuid(const uint32_t*) {
    return static_cast<int32_t>(geteuid());
}

int32_t ZornGnuHostlink::Getegid(const uint32_t*) {
    return static_cast<int32_t>(getegid());
}

namespace {

HostlinkInterface* CreateZornGnuHostlink(Processor*) {
    // The object starts without using the processor passed here; until Configure supplies a core,
    // ProcessRequest returns without doing anything.
    return new ZornGnuHostlink();
}

// Registered at program start; the core's built-in inactive hostlink only fills a kind nobody
// registered.
[[maybe_unused]] const bool kRegistered =
    HostlinkInterface::GetFactory()->Register(HostlinkInterface::kGnu, CreateZornGnuHostlink);

} // namespace

} // namespace kestro::sys::cpu::hostlink
