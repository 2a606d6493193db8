// The co-simulation API's access to a core's state: debugger reads and writes of registers and
// memory, the core's own loads and stores, its LLOCK reservation, interrupts and exceptions the
// co-simulator injects, and the profiling counters.
#include <cstring>

#include "CosimLog.h"
#include "arch/conf/SimOptions.h"
#include "cosim/Delta.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "ioc/Histogram.h"
#include "isa/zorn/OpCode.h"
#include "sys/System.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterTable.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/irq/InterruptInterface.h"
#include "sys/cpu/pct/PerformanceCounters.h"
#include "sys/mem/PageLock.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

using isa::zorn::OpCode;
using sys::cpu::Processor;
using Counter = sys::cpu::pct::PerformanceCounters;

// The agent of the co-simulator's debug accesses.
constexpr uint32_t kCosimDebugAgent = 1729;
constexpr int kCoreRegisterCount = 64;

// A core register number the API serves; other numbers are logged and refused.
bool IsCoreRegister(int n, const char* function) {
    // The number is signed and later indexes the register array, so negative values are refused as
    // well.
    if (n < 0 || n >= kCoreRegisterCount) {
        KLOG_ERROR("[COSIM] '%s': core register %d does not exist.", function, n);
        return false;
    }
    return true;
}

// Converts between the byte order of the core and that of the host. Swapping twice restores the
// value, so reads and writes share this one function: on a big-endian core the word 0x11223344
// becomes 0x44332211 and the halfword 0x1122 becomes 0x2211.
template <typename T> T InCoreOrder(const Processor& core, T value) {
    if constexpr (sizeof(T) == 1) {
        return value;
    } else {
        return core.big_endian() ? (sizeof(T) == 2 ? static_cast<T>(__builtin_bswap16(value))
                                                   : static_cast<T>(__builtin_bswap32(value)))
                                 : value;
    }
}

// Reads sizeof(T) bytes through the core as the debug agent. A halfword is zero-extended into the
// caller's word. The buffer is written even when the block read reports failure, so the caller
// must go by the returned flag and not by the value.
template <typename T>
bool DebugRead(cpuContext__* cpu, uint32_t address, uint32_t* value, const char* function) {
    Processor* core = Handles::Core(cpu, function);
    if (core == nullptr || !Handles::Buffer(value, function)) {
        return false;
    }
    T data = 0;
    const bool done =
        core->ReadBlock(address, sizeof(T), reinterpret_cast<uint8_t*>(&data), kCosimDebugAgent);
    if constexpr (sizeof(T) == 1) {
        // Only the byte read: the caller's other bytes stay.
        memcpy(value, &data, 1);
    } else {
        *value = InCoreOrder(*core, data);
    }
    return done;
}

template <typename T>
bool DebugWrite(cpuContext__* cpu, uint32_t address, uint32_t value, const char* function) {
    Processor* core = Handles::Core(cpu, function);
    if (core == nullptr) {
        return false;
    }
    // The cast drops the upper bits before the swap: 0x12345678 written as a halfword is 0x5678,
    // which a big-endian core gets as 0x7856.
    const T data = InCoreOrder(*core, static_cast<T>(value));
    return core->WriteBlock(address, sizeof(T), reinterpret_cast<const uint8_t*>(&data), kCosimDebugAgent);
}

// Where each implemented profiling counter comes from: a performance counter (or the sum of two)
// or the executed count of an opcode.
struct ProfilingCounter {
    // Compared with the ProfilingCounterKind the caller asks for.
    uint32_t id;
    enum Source { kCounters, kOpcode } source;
    // Its meaning depends on the source: an index into the performance counter array, or an opcode
    // looked up in the frequency histogram.
    uint32_t first;
    int32_t second; // the counter added to the first, or -1
};
// A kind without a row here counts as unimplemented and reads as 0. Kind 2 is the one row that
// adds two counters, so that it covers interpreted and native instructions alike.
constexpr ProfilingCounter kProfilingCounters[] = {
    {2, ProfilingCounter::kCounters, Counter::kInterpretedInstructions, Counter::kNativeInstructions},
    {3, ProfilingCounter::kOpcode, OpCode::sleep, -1},
    {12, ProfilingCounter::kOpcode, OpCode::lr, -1},
    {13, ProfilingCounter::kOpcode, OpCode::sr, -1},
    {14, ProfilingCounter::kOpcode, OpCode::trap0, -1},
    {15, ProfilingCounter::kOpcode, OpCode::swi, -1},
    {16, ProfilingCounter::kOpcode, OpCode::lpcc, -1},
    {17, ProfilingCounter::kCounters, Counter::kLoopEnd, -1},
    {25, ProfilingCounter::kOpcode, OpCode::llock, -1},
    {26, ProfilingCounter::kOpcode, OpCode::scond, -1},
    {31, ProfilingCounter::kCounters, Counter::kDelaySlotInstructions, -1},
};

// The result points into the constant table, so it stays valid for the whole run; null means the
// kind has no row.
const ProfilingCounter* FindProfilingCounter(ProfilingCounterKind kind) {
    for (const ProfilingCounter& counter : kProfilingCounters) {
        if (counter.id == kind) {
            return &counter;
        }
    }
    return nullptr;
}

// Yields 0 when the core has no performance counters, when the opcode histogram is absent or when
// it has no entry for the opcode.
uint64_t ReadProfilingCounter(const Processor& core, const ProfilingCounter& counter) {
    Counter* counters = core.performance_counters();
    if (counters == nullptr) {
        return 0;
    }
    if (counter.source == ProfilingCounter::kCounters) {
        const uint64_t* words = counters->counters();
        // A negative second index must not reach the array, hence the test before the addition.
        return words[counter.first] + (counter.second >= 0 ? words[counter.second] : 0);
    }
    util::Histogram* opcodes = counters->histogram(Counter::kOpcodeFrequency);
    return opcodes != nullptr && opcodes->index_exists(counter.first)
               ? opcodes->get_value_at_index(counter.first)
               : 0;
}

} // namespace

bool Zv2::cpuDebugReadAuxReg(cpuContext__* cpu, uint32_t number, uint32_t* value) {
    Processor* core = Handles::Core(cpu, "cpuDebugReadAuxReg");
    // The buffer is checked before the read because the log line below dereferences it whatever
    // the read returned.
    if (core == nullptr || !Handles::Buffer(value, "cpuDebugReadAuxReg")) {
        return false;
    }
    const bool done = core->AuxRegRead(number, value, 0);
    COSIM_LOG(core, COSIM_ACCESS_LEVEL, "[COSIM] cpuDebugReadAuxReg - addr:0x%08x data:0x%08x", number,
              *value);
    return done;
}

bool Zv2::cpuDebugWriteAuxReg(cpuContext__* cpu, uint32_t number, uint32_t value) {
    Processor* core = Handles::Core(cpu, "cpuDebugWriteAuxReg");
    if (core == nullptr) {
        return false;
    }
    // Logged ahead of the write, so this line comes before anything the write or the pending
    // actions log.
    COSIM_LOG(core, COSIM_ACCESS_LEVEL, "[COSIM] cpuDebugWriteAuxReg - addr:0x%08x data:0x%08x", number,
              value);
    const bool done = core->AuxRegWrite(number, value, 0);
    // A write may raise an interrupt or a watchpoint: the core serves it before it goes on.
    if (core->state().pending_actions != 0) {
        core->HandlePendingActions();
    }
    return done;
}

// A result of 0 can also mean that no core was found for the handle.
uint8_t Zv2::cpuGetAuxRegPerm(cpuContext__* cpu, uint32_t number) {
    Processor* core = Handles::Core(cpu, "cpuGetAuxRegPerm");
    return core != nullptr ? core->aux_registers().attributes(number) : 0;
}

uint32_t Zv2::cpuGetAuxRegMask(cpuContext__* cpu, uint32_t number) {
    Processor* core = Handles::Core(cpu, "cpuGetAuxRegMask");
    return core != nullptr ? core->aux_registers().mask(number) : 0;
}

bool Zv2::cpuDebugReadCoreReg(cpuContext__* cpu, int n, uint32_t* value) {
    Processor* core = Handles::Core(cpu, "cpuDebugReadCoreReg");
    if (core == nullptr || !Handles::Buffer(value, "cpuDebugReadCoreReg") ||
        !IsCoreRegister(n, "cpuDebugReadCoreReg")) {
        return false;
    }
    // A register claimed by an extension lives in that extension's plugin, so the owner is looked
    // up before the core's own register array is used. Without an extension manager, an owner or a
    // plugin, the array serves the access.
    const sys::cpu::ExtensionManager* extensions = core->units().extensions;
    sys::cpu::EiaExtension* owner =
        extensions != nullptr ? extensions->GetCoreRegisterOwner(static_cast<uint32_t>(n)) : nullptr;
    if (owner != nullptr && owner->plugin != nullptr) {
        // The plugin fills a local first, so a refused read leaves the caller's value untouched.
        unsigned read = 0;
        if (owner->plugin->read_core_reg(static_cast<unsigned>(n), &read, 0) == 0) {
            return false;
        }
        *value = read;
        return true;
    }
    *value = core->state().R[n];
    return true;
}

bool Zv2::cpuDebugWriteCoreReg(cpuContext__* cpu, int n, uint32_t value) {
    Processor* core = Handles::Core(cpu, "cpuDebugWriteCoreReg");
    if (core == nullptr || !IsCoreRegister(n, "cpuDebugWriteCoreReg")) {
        return false;
    }
    const sys::cpu::ExtensionManager* extensions = core->units().extensions;
    sys::cpu::EiaExtension* owner =
        extensions != nullptr ? extensions->GetCoreRegisterOwner(static_cast<uint32_t>(n)) : nullptr;
    if (owner != nullptr && owner->plugin != nullptr) {
        // The plugin's word is final: when it returns zero the write fails and the core's own
        // array is not changed instead.
        return owner->plugin->write_core_reg(static_cast<unsigned>(n), value, 0) != 0;
    }
    core->state().R[n] = value;
    return true;
}

bool Zv2::cpuDebugRead32(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    return DebugRead<uint32_t>(cpu, address, value, "cpuDebugRead32");
}

bool Zv2::cpuDebugRead16(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    return DebugRead<uint16_t>(cpu, address, value, "cpuDebugRead16");
}

// Just the first byte of the caller's word changes. On a little-endian host, a word preset to
// 0xFFFFFFFF becomes 0xFFFFFF12 after reading the byte 0x12, so a caller that wants a plain number
// must clear the word first.
bool Zv2::cpuDebugRead8(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    return DebugRead<uint8_t>(cpu, address, value, "cpuDebugRead8");
}

bool Zv2::cpuDebugWrite32(cpuContext__* cpu, uint32_t address, uint32_t value) {
    return DebugWrite<uint32_t>(cpu, address, value, "cpuDebugWrite32");
}

bool Zv2::cpuDebugWrite16(cpuContext__* cpu, uint32_t address, uint32_t value) {
    return DebugWrite<uint16_t>(cpu, address, value, "cpuDebugWrite16");
}

bool Zv2::cpuDebugWrite8(cpuContext__* cpu, uint32_t address, uint32_t value) {
    return DebugWrite<uint8_t>(cpu, address, value, "cpuDebugWrite8");
}

// Goes through the core's own load path, not through the debug agent's block read that
// cpuDebugRead32 uses. Returns 1 on success and 0 on failure, including a refused handle or
// buffer.
int Zv2::cpuLoadWord(cpuContext__* cpu, uint32_t address, uint32_t* value) {
    Processor* core = Handles::Core(cpu, "cpuLoadWord");
    if (core == nullptr || !Handles::Buffer(value, "cpuLoadWord")) {
        return 0;
    }
    // The load path delivers the word in the core's byte order already.
    return core->LoadWord(address, value) ? 1 : 0;
}

int Zv2::cpuStoreWord(cpuContext__* cpu, uint32_t address, uint32_t value) {
    Processor* core = Handles::Core(cpu, "cpuStoreWord");
    return core != nullptr && core->StoreWord(address, value) ? 1 : 0;
}

// Tells whether the core holds a reservation covering the address. False also stands for a refused
// handle, a system without a page lock and a core without a reservation entry.
bool Zv2::cpuIsLockAddrMatch(simContext__* sim, cpuContext__* cpu, uint64_t address) {
    sys::System* system = Handles::System(sim, "cpuIsLockAddrMatch");
    Processor* core = Handles::Core(cpu, "cpuIsLockAddrMatch");
    if (system == nullptr || core == nullptr || system->page_lock() == nullptr) {
        return false;
    }
    sys::PageLock& lock = *system->page_lock();
    const uint64_t* entry = lock.reservation(core->core_number());
    const uint8_t* size = lock.reservation_size(core->core_number());
    if (entry == nullptr || size == nullptr) {
        return false;
    }
    // The flag and the address share one word, so a single atomic load gives a consistent pair to
    // test below.
    const uint64_t reservation = std::atomic_ref<const uint64_t>(*entry).load(std::memory_order_acquire);
    // The exclusive or leaves the bits in which the two addresses differ, and the mask keeps those
    // that select the granule: zero means the same granule, whatever the other bits hold. The
    // reservation must also span at least 4 bytes, a full word.
    return (reservation & sys::PageLock::kLockFlag) != 0 &&
           ((reservation ^ address) & sys::PageLock::kGranuleMask) == 0 && *size >= 4;
}

namespace {

// Returns the core's interrupt unit, or null when the request cannot be served. A null core is
// accepted, so callers can pass on a failed lookup unchecked. Negative lines stop here because
// callers cast to unsigned, where -1 would become 4294967295; no upper limit is checked here.
sys::cpu::irq::InterruptInterface* InterruptsOf(Processor* core, int line, const char* function) {
    if (core == nullptr) {
        return nullptr;
    }
    if (core->units().interrupts == nullptr || line < 0) {
        KLOG_ERROR("[COSIM] '%s': core %u has no interrupt line %d.", function, core->core_number(), line);
        return nullptr;
    }
    return core->units().interrupts;
}

} // namespace

// Raises the line without calling EnterInterrupt; cpuAssertAndEnterInterrupt does both in one
// call.
void Zv2::cpuAssertInterrupt(cpuContext__* cpu, int line) {
    Processor* core = Handles::Core(cpu, "cpuAssertInterrupt");
    if (sys::cpu::irq::InterruptInterface* unit = InterruptsOf(core, line, "cpuAssertInterrupt")) {
        unit->AssertInterrupt(static_cast<uint32_t>(line));
    }
}

void Zv2::cpuRescindInterrupt(cpuContext__* cpu, int line) {
    Processor* core = Handles::Core(cpu, "cpuRescindInterrupt");
    if (sys::cpu::irq::InterruptInterface* unit = InterruptsOf(core, line, "cpuRescindInterrupt")) {
        unit->RescindInterrupt(static_cast<uint32_t>(line));
    }
}

// Raises the line and makes the core enter the interrupt at once. The record is looked up first,
// and without it neither the core nor the line is touched.
void Zv2::cpuAssertAndEnterInterrupt(cpuContext__* cpu, int line) {
    Delta* delta = Handles::Record(cpu, "cpuAssertAndEnterInterrupt");
    Processor* core = delta != nullptr ? Handles::Core(cpu, "cpuAssertAndEnterInterrupt") : nullptr;
    sys::cpu::irq::InterruptInterface* unit = InterruptsOf(core, line, "cpuAssertAndEnterInterrupt");
    if (unit == nullptr) {
        return;
    }
    COSIM_LOG(core, COSIM_ENTRY_LEVEL, "[COSIM] cpuAssertAndEnterInterrupt - IRQ:%d", line);
    // Clearing comes before the entry, so micro-operations appended during it do not mix with
    // those of an earlier step.
    delta->Clear();
    unit->AssertInterrupt(static_cast<uint32_t>(line));
    core->EnterInterrupt();
    // Actions still pending after the entry are served before control returns to the co-simulator.
    if (core->state().pending_actions != 0) {
        core->HandlePendingActions();
    }
}

// Enters an exception described by the caller. Nothing changes unless the record, the core and the
// info buffer are all there.
void Zv2::cpuEnterException(cpuContext__* cpu, ExceptionInfo* info) {
    Delta* delta = Handles::Record(cpu, "cpuEnterException");
    Processor* core = delta != nullptr ? Handles::Core(cpu, "cpuEnterException") : nullptr;
    if (core == nullptr || !Handles::Buffer(info, "cpuEnterException")) {
        return;
    }
    COSIM_LOG(core, COSIM_ENTRY_LEVEL, "[COSIM] cpuEnterException - ECR:0x%08x", info->ecr);
    delta->Clear();
    // This is a reference to the core's own exception state, so the fields have to be filled in
    // before EnterException is called.
    sys::cpu::exc::Exception& e = core->exception();
    // The code packs three bytes: 0x00230102 gives vector 0x23, cause 0x01 and parameter 0x02.
    // Bits 24 to 31 are ignored.
    e.vector_number = (info->ecr >> 16) & 0xFF;
    e.cause_number = (info->ecr >> 8) & 0xFF;
    e.param_number = info->ecr & 0xFF;
    e.efa = info->efa;
    e.eret = info->eret;
    core->EnterException();
}

bool Zv2::cpuHasProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind) {
    Processor* core = Handles::Core(cpu, "cpuHasProfilingCounter");
    if (core == nullptr) {
        return false;
    }
    // Uses the same lookup as cpuGetProfilingCounter, so both agree on which kinds exist. It does
    // not check that the core has performance counters, so an implemented kind can still read as
    // 0.
    const bool implemented = FindProfilingCounter(kind) != nullptr;
    COSIM_LOG(core, COSIM_ACCESS_LEVEL, "[COSIM] cpuHasProfilingCounter - cnt-id:%d %s",
              static_cast<int>(kind), implemented ? "IMPLEMENTED" : "UNIMPLEMENTED");
    return implemented;
}

// A 0 may be a true count, an unimplemented kind or a refused handle; cpuHasProfilingCounter tells
// whether the kind is implemented.
uint64_t Zv2::cpuGetProfilingCounter(cpuContext__* cpu, ProfilingCounterKind kind) {
    Processor* core = Handles::Core(cpu, "cpuGetProfilingCounter");
    if (core == nullptr) {
        return 0;
    }
    const ProfilingCounter* counter = FindProfilingCounter(kind);
    const uint64_t value = counter != nullptr ? ReadProfilingCounter(*core, *counter) : 0;
    COSIM_LOG(core, COSIM_ACCESS_LEVEL, "[COSIM] cpuGetProfilingCounter - cnt-id:%d -%llu",
              static_cast<int>(kind), static_cast<unsigned long long>(value));
    return value;
}

} // namespace kestro::cosim::CosimRuntimeApi
