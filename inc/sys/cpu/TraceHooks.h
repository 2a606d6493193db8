#ifndef KESTRO_SYS_CPU_TRACEHOOKS_H
#define KESTRO_SYS_CPU_TRACEHOOKS_H

#include <cstdint>
#include <memory>

namespace kestro::ipt {
class IPTManager;
}
namespace kestro::isa::trace {
class MemoryTrace;
class TraceAccessImpl;
class Tracer;
} // namespace kestro::isa::trace
namespace kestro::isa::zorn {
class Dcode;
}

namespace kestro::sys::cpu {

struct State;
namespace aux {
class Status32;
}
namespace mmu {
class MemoryUnitInterface;
}

// The trace hooks of the debug engine over one core, and the records they fill: the tracer, the
// memory accesses of the traced instruction and the trace-access interface bound to the core.
// Each hook fills the tracer's record of the instruction in flight and queues its item;
// TraceEmit writes the line. They are called only while tracing, and do nothing on a core
// without a tracer.
class TraceHooks {
public:
    explicit TraceHooks(const State& state);
    ~TraceHooks();
    TraceHooks(const TraceHooks&) = delete;
    TraceHooks& operator=(const TraceHooks&) = delete;

    // Takes over the records of a built core; `status32`, `ipt` (null for none) and the core's
    // memory-unit slot are read by the hooks and outlive them.
    void Attach(std::unique_ptr<isa::trace::Tracer> tracer,
                std::unique_ptr<isa::trace::MemoryTrace> memory_trace,
                std::unique_ptr<isa::trace::TraceAccessImpl> trace_access, const aux::Status32* status32,
                ipt::IPTManager* ipt, mmu::MemoryUnitInterface* const* memory_unit);
    // Destroys the records: the trace-access interface and the memory trace before the tracer.
    void Release();
    // In cycle mode each line begins with the cycle count and the cycles since the line before.
    void ShowCycles(bool on) { show_cycles_ = on; }
    // The options' trace flags, read at every line: the line is written only while the
    // symbol look-up bit is set, though it is built either way.
    void WatchTraceFlags(const uint8_t* flags) { trace_flags_ = flags; }

    void TraceInstruction(uint32_t pc, const isa::zorn::Dcode* dcode);
    void TraceCommit(bool executed);
    void TraceException();
    void TraceRTIE();
    void TraceLR(uint32_t aux, uint32_t value, bool ok);
    void TraceSR(uint32_t aux, uint32_t value, bool ok);
    void TraceWriteBack(uint32_t first, uint32_t second);
    // A core register that an XY access wrote, by its name, as a custom item.
    void TraceXYWriteBack(const char* name, uint32_t value);
    void TraceLoopBack();
    void TraceLoopCount();
    // A zero-overhead loop set-up (kind 0) prints LP_START, LP_END and LP_COUNT; a skipped
    // one (kind 1) prints nothing.
    void TraceLoopInst(int kind, uint32_t loop_end);
    // The XMAC unit's results: r56 and r57, the 24-bit accumulator, the Viterbi source, counter
    // and decisions, and the sources and accumulators of dmulpf and dmacpf.
    void TraceMULL();
    void TraceMULD() { TraceMULL(); }
    void TraceMUL24();
    // The 64-bit multiplies' results: r58 and r59 for the DSP-compatible forms (`two_views`),
    // else r57, r58 and r59.
    void TraceMUL64(bool two_views);
    void TraceVBFDW(uint32_t reg);
    void TraceDMULPF(uint32_t reg_b, uint32_t reg_c);
    void TraceEmit();

    isa::trace::Tracer* tracer() const { return tracer_.get(); }
    isa::trace::MemoryTrace* memory_trace() const { return memory_trace_.get(); }
    isa::trace::TraceAccessImpl* trace_access() const { return trace_access_.get(); }

private:
    const State& state_;
    const aux::Status32* status32_ = nullptr;
    ipt::IPTManager* ipt_ = nullptr;
    mmu::MemoryUnitInterface* const* memory_unit_ = nullptr;
    bool show_cycles_ = false;
    const uint8_t* trace_flags_ = nullptr;
    uint64_t previous_cycles_ = 0;
    std::unique_ptr<isa::trace::Tracer> tracer_;
    std::unique_ptr<isa::trace::MemoryTrace> memory_trace_;
    std::unique_ptr<isa::trace::TraceAccessImpl> trace_access_;
};

} // namespace kestro::sys::cpu

#endif
