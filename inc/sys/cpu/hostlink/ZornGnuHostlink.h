#ifndef KESTRO_SYS_CPU_HOSTLINK_ZORNGNUHOSTLINK_H
#define KESTRO_SYS_CPU_HOSTLINK_ZORNGNUHOSTLINK_H

#include <cstdint>

#include "sys/cpu/hostlink/HostlinkInterface.h"

namespace kestro::sys::cpu::hostlink {

// The target's iovec record: a 32-bit base and a 32-bit length in the target's byte order.
struct ZornIovec {
    uint32_t base;
    uint32_t length;
};
static_assert(sizeof(ZornIovec) == 8, "the target's iovec is two 32-bit words");

// System calls of a program built with the GNU tool chain, served on the host: the software
// interrupt leaves the Linux i386 call number in r8 and the arguments in r0..r4, and the result
// (a negative error number for most failures) goes to r0.
//
// Records go to the target in their 32-bit i386 layouts, packed field by field in the core's
// byte order. Resource limits and signals are emulated per core: a target never changes the
// limits of the simulator's process nor sends it a signal.
class ZornGnuHostlink final : public HostlinkInterface {
public:
    // The agent of the hostlink's debug accesses to target memory.
    static constexpr uint32_t kAgent = 0xbadc0ffe;
    // Resource limits kept per core (the Linux resource numbers 0..15).
    static constexpr uint32_t kLimitCount = 16;
    static constexpr uint32_t kUnlimited = 0xFFFFFFFF;

    ZornGnuHostlink() = default;

    void Configure(Processor* core) override;
    uint32_t DoAction(uint32_t) override { return 0; }
    // Performs the system call of the core's r8; always true.
    bool ProcessRequest() override;

    // Signals the target sent itself, bit n - 1 for signal n.
    uint64_t pending_signals() const { return pending_signals_; }

private:
    struct Limit {
        uint32_t current;
        uint32_t maximum;
    };
    using Handler = int32_t (ZornGnuHostlink::*)(const uint32_t* a);
    struct Call {
        uint32_t number;
        Handler handler;
    };
    static const Call kCalls[];

    bool Read(uint32_t address, uint32_t length, void* bytes);
    bool Write(uint32_t address, uint32_t length, const void* bytes);
    // Copies `length` bytes from `from` to `to` in target memory; the destination receives what
    // the source held before, also where the two overlap. False when a piece fails, with the
    // pieces before it moved.
    bool CopyWithinTarget(uint32_t from, uint32_t to, uint32_t length);
    // A NUL-terminated path of at most 255 characters into `path`: 0, -EFAULT or -ENAMETOOLONG.
    int32_t ReadPath(uint32_t address, char* path);
    bool BigEndian() const;
    void LoadLimits();
    // Bounded transfers between a host descriptor and target memory; bytes moved or -errno.
    int32_t ReadToTarget(int host, uint32_t address, uint32_t count);
    int32_t WriteFromTarget(int host, uint32_t address, uint32_t count);
    int32_t TransferVector(const uint32_t* a, bool to_target);
    int32_t StatCall(const uint32_t* a, int kind);

    int32_t Exit(const uint32_t* a);
    int32_t ReadCall(const uint32_t* a);
    int32_t WriteCall(const uint32_t* a);
    int32_t Open(const uint32_t* a);
    int32_t Close(const uint32_t* a);
    int32_t Unlink(const uint32_t* a);
    int32_t Time(const uint32_t* a);
    int32_t Lseek(const uint32_t* a);
    int32_t Getpid(const uint32_t* a);
    int32_t Kill(const uint32_t* a);
    int32_t Rmdir(const uint32_t* a);
    int32_t Times(const uint32_t* a);
    int32_t Brk(const uint32_t* a);
    int32_t Ioctl(const uint32_t* a);
    int32_t Setrlimit(const uint32_t* a);
    int32_t Getrlimit(const uint32_t* a);
    int32_t Getrusage(const uint32_t* a);
    int32_t Gettimeofday(const uint32_t* a);
    int32_t Readlink(const uint32_t* a);
    int32_t Mmap(const uint32_t* a);
    int32_t Munmap(const uint32_t* a);
    int32_t Stat(const uint32_t* a);
    int32_t Lstat(const uint32_t* a);
    int32_t Fstat(const uint32_t* a);
    int32_t Llseek(const uint32_t* a);
    int32_t Readv(const uint32_t* a);
    int32_t Writev(const uint32_t* a);
    int32_t Mremap(const uint32_t* a);
    int32_t RtSigaction(const uint32_t* a);
    int32_t Getcwd(const uint32_t* a);
    int32_t Stat64(const uint32_t* a);
    int32_t Getuid(const uint32_t* a);
    int32_t Getgid(const uint32_t* a);
    int32_t Geteuid(const uint32_t* a);
    int32_t Getegid(const uint32_t* a);

    Processor* core_ = nullptr;
    // The emulated mmap's next address, taken from the core's options when first bound; it
    // only grows.
    uint32_t mapping_pointer_ = 0;
    bool mapping_pointer_set_ = false;
    Limit limits_[kLimitCount] = {};
    bool limits_loaded_ = false;
    uint64_t pending_signals_ = 0;
};

} // namespace kestro::sys::cpu::hostlink

#endif
