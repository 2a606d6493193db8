#ifndef KESTRO_SRC_SYS_CPU_HOSTLINK_TARGETACCESS_H
#define KESTRO_SRC_SYS_CPU_HOSTLINK_TARGETACCESS_H

// What both hostlinks share: bounded access to target memory through the core's own view of
// it, records packed in the target's layout, and the host descriptors a target may use.
#include <cstdint>
#include <vector>

namespace kestro::arch::conf {
class SimOptions;
}
namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::sys::cpu::hostlink {

// Host transfers move at most this many bytes per step, so a target's size never decides how
// much the host allocates.
inline constexpr uint32_t kTransferChunk = 0x10000;
// The most one read or write moves, as on Linux; the count still fits a signed result.
inline constexpr uint32_t kMaxTransfer = 0x7FFFF000;

// Block access at core addresses as the core sees them (translation, closely coupled memories,
// devices, shared memory), as a debug access of `agent` that raises no exception. A range that
// would wrap past the top of the address space fails. A read makes no page of shared memory:
// what the target never wrote is read as its fill, so the host's work follows the memory
// that exists, not the length the target names.
bool ReadTarget(Processor* core, uint32_t agent, uint32_t address, uint32_t length, uint8_t* bytes);
bool WriteTarget(Processor* core, uint32_t agent, uint32_t address, uint32_t length, const uint8_t* bytes);

// A record laid out in the target's byte order; fields not set stay zero.
class TargetRecord {
public:
    TargetRecord(uint32_t size, bool big_endian) : bytes_(size), big_endian_(big_endian) {}
    void Put16(uint32_t offset, uint64_t value) { Put(offset, 2, value); }
    void Put32(uint32_t offset, uint64_t value) { Put(offset, 4, value); }
    // Low word first, each word in the target's byte order.
    void Put64(uint32_t offset, uint64_t value) {
        Put32(offset, value);
        Put32(offset + 4, value >> 32);
    }
    uint32_t Get32(uint32_t offset) const;
    uint8_t* data() { return bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

private:
    // Values are cut to the field width.
    void Put(uint32_t offset, uint32_t width, uint64_t value);

    std::vector<uint8_t> bytes_;
    bool big_endian_;
};

// The 16- and 32-bit values of the target's byte order.
uint16_t TargetToHost16(const uint8_t* bytes, bool big_endian);
uint32_t TargetToHost32(const uint8_t* bytes, bool big_endian);
void HostToTarget16(uint8_t* bytes, uint16_t value, bool big_endian);
void HostToTarget32(uint8_t* bytes, uint32_t value, bool big_endian);

// The host descriptors a target program may name: the three standard ones and those opened
// through a hostlink and not closed since. Anything else (the simulator's own files, sockets
// and trace output) stays out of the target's reach. Shared by every core.
class TargetDescriptors {
public:
    static bool IsUsable(int descriptor);
    static void Opened(int descriptor);
    static void Closed(int descriptor);
};

// The host descriptor behind a target's standard descriptor: standard input (0) for reading,
// standard output (1) and error (2) for writing, redirected where the simulator options say.
int HostInputDescriptor(const arch::conf::SimOptions& options, int descriptor);
int HostOutputDescriptor(const arch::conf::SimOptions& options, int descriptor);

} // namespace kestro::sys::cpu::hostlink

#endif
