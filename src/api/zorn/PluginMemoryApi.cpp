// The plug-in C functions that read and write target memory: as the core's load and store
// instructions do, by block through the core, and raw in shared memory.
#include <cstring>

#include "api/zorn/PluginApi.h"
#include "log/Logger.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/exu/ProgramAccess.h"
#include "sys/mem/Memory.h"

namespace {

using kestro::sys::System;
using kestro::sys::cpu::Processor;
using kestro::sys::mem::Memory;

// Handles are checked against the live systems and their cores: one kept across the
// destruction of its simulation or a reset that rebuilt the cores, or one of the other kind, is
// refused rather than followed.
Processor* CoreOf(cpuContext__* core, const char* function) {
    // A null handle gets a message of its own, so the log tells a plug-in that never obtained a
    // core from one that kept a handle too long.
    if (core == nullptr) {
        KLOG_ERROR("[API-MEM] '%s': passed cpuContext is 0.", function);
        return nullptr;
    }
    // The Processor pointer is the result of the lookup, not a cast of the handle, so a handle
    // that matches no live core is never used as one.
    Processor* live = System::FindLiveCore(core);
    if (live == nullptr)
        KLOG_ERROR("[API-MEM] '%s': passed cpuContext is no live core.", function);
    return live;
}

// Resolves the handle in two steps, first to a live system and then to its shared memory, and
// either can come back null. The failure is logged here once, so callers just return 0 without a
// second message.
kestro::sys::mem::Memory* MemoryOf(simContext__* system, const char* function) {
    if (system == nullptr) {
        KLOG_ERROR("[API-MEM] '%s': passed simContext is 0.", function);
        return nullptr;
    }
    System* live = System::FindLive(system);
    if (live == nullptr) {
        KLOG_ERROR("[API-MEM] '%s': passed simContext is no live simulation.", function);
        return nullptr;
    }
    kestro::sys::mem::Memory* memory = live->shared_memory();
    if (memory == nullptr)
        KLOG_ERROR("[API-MEM] '%s': the system has no memory.", function);
    return memory;
}

// Checks only for null. The length of the buffer is unknown here, so the caller must provide room
// for the whole access or block.
bool BufferGiven(const void* buffer, const char* function) {
    if (buffer == nullptr)
        KLOG_ERROR("[API-MEM] '%s': passed buffer is 0.", function);
    return buffer != nullptr;
}

// T carries both the width and the signedness of the load into LoadAsProgram. The handle is
// checked before the buffer, so a call with both wrong logs only the handle.
template <typename T>
int CpuRead(cpuContext__* handle, uint32_t address, uint32_t* value, const char* function) {
    Processor* core = CoreOf(handle, function);
    if (core == nullptr || !BufferGiven(value, function))
        return 0;
    return kestro::sys::cpu::exu::LoadAsProgram<T>(*core, address, value) ? 1 : 0;
}

// The value always arrives as 32 bits, and T tells StoreAsProgram how wide the store is. There is
// no signed variant, because the stored bits are the same either way.
template <typename T>
int CpuWrite(cpuContext__* handle, uint32_t address, uint32_t value, const char* function) {
    Processor* core = CoreOf(handle, function);
    if (core == nullptr)
        return 0;
    return kestro::sys::cpu::exu::StoreAsProgram<T>(*core, address, value) ? 1 : 0;
}

// The host bytes of the access, or null for a page of a device without host memory, which
// a raw access cannot reach.
template <typename T> uint8_t* RawBytes(simContext__* system, uint32_t address, const char* function) {
    kestro::sys::mem::Memory* memory = MemoryOf(system, function);
    if (memory == nullptr)
        return nullptr;
    // The result is used as the start of the block that holds the address, which is why the offset
    // within the block is added below.
    uint8_t* page = memory->GetBlockDataRawPtr(address);
    if (page == nullptr) {
        KLOG_ERROR("[API-MEM] '%s': address 0x%08x lies in a device without host memory.", function, address);
        return nullptr;
    }
    // The first mask keeps the offset within the block and needs a power-of-two block size; the
    // second rounds down to a multiple of the access size. With a block size of 0x2000, a word
    // access at 0x80001237 gives 0x1237 and then 0x1234. A misaligned address therefore reaches
    // the aligned unit around it, and the access cannot run past the end of the block.
    const uint32_t offset = (address & (memory->block_size() - 1)) & ~static_cast<uint32_t>(sizeof(T) - 1);
    return page + offset;
}

// The output is written only on success, so a refused read leaves the caller's value as it was.
// Unlike CpuRead, the buffer is checked before the handle.
template <typename T>
int RawRead(simContext__* system, uint32_t address, uint32_t* value, const char* function) {
    if (!BufferGiven(value, function))
        return 0;
    const uint8_t* bytes = RawBytes<T>(system, address, function);
    if (bytes == nullptr)
        return 0;
    T raw;
    // memcpy avoids reading the byte array through a pointer of another type. The bytes are taken
    // in host order, and since the functions below use unsigned types for T, the upper bits of the
    // result are zero: a byte 0xFF reads as 0x000000FF.
    memcpy(&raw, bytes, sizeof(T));
    *value = raw;
    return 1;
}

template <typename T>
int RawWrite(simContext__* system, uint32_t address, uint32_t value, const char* function) {
    uint8_t* bytes = RawBytes<T>(system, address, function);
    if (bytes == nullptr)
        return 0;
    // Narrowing keeps the low bits only, so writing 0x1234 as a byte stores 0x34. Excess high bits
    // are dropped without an error.
    const T raw = static_cast<T>(value);
    memcpy(bytes, &raw, sizeof(T));
    return 1;
}

// A block transfer on a checked target and buffer: 1 when the whole block moved.
template <typename Target, typename Move>
int Transfer(Target* target, const void* bytes, const char* function, Move move) {
    // The order of the && chain matters: move dereferences the target, so it must run last. A null
    // target has already been logged by CoreOf or MemoryOf, and short-circuiting keeps the buffer
    // check from adding a second line. The buffer must be non-null even when the length is 0.
    return target != nullptr && BufferGiven(bytes, function) && move(*target) ? 1 : 0;
}

} // namespace

extern "C" {

// The literal repeats the function's own name because the shared templates print it in their error
// lines; keep the two in step when adding a function.
int simCpuReadByte(cpuContext__* core, uint32_t address, uint32_t* value) {
    return CpuRead<uint8_t>(core, address, value, "simCpuReadByte");
}
// Differs from simCpuReadByte only in the signed T. The result still travels in a uint32_t, so a
// caller wanting a negative number has to reinterpret it.
int simCpuReadByteSigned(cpuContext__* core, uint32_t address, uint32_t* value) {
    return CpuRead<int8_t>(core, address, value, "simCpuReadByteSigned");
}
int simCpuReadHalf(cpuContext__* core, uint32_t address, uint32_t* value) {
    return CpuRead<uint16_t>(core, address, value, "simCpuReadHalf");
}
int simCpuReadHalfSigned(cpuContext__* core, uint32_t address, uint32_t* value) {
    return CpuRead<int16_t>(core, address, value, "simCpuReadHalfSigned");
}
int simCpuReadWord(cpuContext__* core, uint32_t address, uint32_t* value) {
    return CpuRead<uint32_t>(core, address, value, "simCpuReadWord");
}
int simCpuWriteByte(cpuContext__* core, uint32_t address, uint32_t value) {
    return CpuWrite<uint8_t>(core, address, value, "simCpuWriteByte");
}
int simCpuWriteHalf(cpuContext__* core, uint32_t address, uint32_t value) {
    return CpuWrite<uint16_t>(core, address, value, "simCpuWriteHalf");
}
int simCpuWriteWord(cpuContext__* core, uint32_t address, uint32_t value) {
    return CpuWrite<uint32_t>(core, address, value, "simCpuWriteWord");
}

// The lambda captures by reference, which is fine because Transfer runs it before returning and
// does not keep it.
int simCpuReadBlock(cpuContext__* core, uint32_t address, uint32_t length, uint8_t* bytes) {
    return Transfer(CoreOf(core, "simCpuReadBlock"), bytes, "simCpuReadBlock",
                    [&](Processor& c) { return c.ReadBlock(address, length, bytes); });
}
int simCpuWriteBlock(cpuContext__* core, uint32_t address, uint32_t length, const uint8_t* bytes) {
    return Transfer(CoreOf(core, "simCpuWriteBlock"), bytes, "simCpuWriteBlock",
                    [&](Processor& c) { return c.WriteBlock(address, length, bytes); });
}
// The core's block functions take the agent as unsigned, so a negative agent is converted modulo
// 2^32: -1 arrives as 0xFFFFFFFF.
int simCpuReadBlockExternalAgent(cpuContext__* core, uint32_t address, uint32_t length, uint8_t* bytes,
                                 int agent) {
    return Transfer(
        CoreOf(core, "simCpuReadBlockExternalAgent"), bytes, "simCpuReadBlockExternalAgent",
        [&](Processor& c) { return c.ReadBlock(address, length, bytes, static_cast<uint32_t>(agent)); });
}
int simCpuWriteBlockExternalAgent(cpuContext__* core, uint32_t address, uint32_t length, const uint8_t* bytes,
                                  int agent) {
    return Transfer(
        CoreOf(core, "simCpuWriteBlockExternalAgent"), bytes, "simCpuWriteBlockExternalAgent",
        [&](Processor& c) { return c.WriteBlock(address, length, bytes, static_cast<uint32_t>(agent)); });
}

int simReadByte(simContext__* system, uint32_t address, uint32_t* value) {
    return RawRead<uint8_t>(system, address, value, "simReadByte");
}
int simReadHalf(simContext__* system, uint32_t address, uint32_t* value) {
    return RawRead<uint16_t>(system, address, value, "simReadHalf");
}
int simReadWord(simContext__* system, uint32_t address, uint32_t* value) {
    return RawRead<uint32_t>(system, address, value, "simReadWord");
}
int simWriteByte(simContext__* system, uint32_t address, uint32_t value) {
    return RawWrite<uint8_t>(system, address, value, "simWriteByte");
}
int simWriteHalf(simContext__* system, uint32_t address, uint32_t value) {
    return RawWrite<uint16_t>(system, address, value, "simWriteHalf");
}
int simWriteWord(simContext__* system, uint32_t address, uint32_t value) {
    return RawWrite<uint32_t>(system, address, value, "simWriteWord");
}

// Goes through Memory's own block function rather than RawBytes, so the one-page offset arithmetic
// above does not apply to it.
int simReadBlock(simContext__* system, uint32_t address, uint32_t length, uint8_t* bytes) {
    return Transfer(MemoryOf(system, "simReadBlock"), bytes, "simReadBlock",
                    [&](Memory& m) { return m.ReadBlock(address, length, bytes); });
}
int simWriteBlock(simContext__* system, uint32_t address, uint32_t length, const uint8_t* bytes) {
    return Transfer(MemoryOf(system, "simWriteBlock"), bytes, "simWriteBlock",
                    [&](Memory& m) { return m.WriteBlock(address, length, bytes); });
}
// Here the agent is passed on as the int it came in, without the cast that the core variants make.
int simSimReadBlockExternalAgent(simContext__* system, uint32_t address, uint32_t length, uint8_t* bytes,
                                 int agent) {
    return Transfer(MemoryOf(system, "simSimReadBlockExternalAgent"), bytes, "simSimReadBlockExternalAgent",
                    [&](Memory& m) { return m.ReadBlock(address, length, bytes, agent); });
}
int simSimWriteBlockExternalAgent(simContext__* system, uint32_t address, uint32_t length,
                                  const uint8_t* bytes, int agent) {
    return Transfer(MemoryOf(system, "simSimWriteBlockExternalAgent"), bytes, "simSimWriteBlockExternalAgent",
                    [&](Memory& m) { return m.WriteBlock(address, length, bytes, agent); });
}
}
