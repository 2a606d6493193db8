// The trace-access interface of one core: reads of its tracer's records and memory trace.
#include "sys/cpu/trace/TraceAccessImpl.h"

#include "isa/trace/Tracer.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/trace/MemoryTrace.h"

namespace kestro::isa::trace {

namespace {

// Answers questions about a traced instruction by reading the core's tracer and memory trace
// afresh on each call. The two helpers turn a missing core into a null pointer, and the getters
// turn that, or a core without a tracer, into 0 or a null string. No value is cached here, so
// answers change as the tracer does.
Tracer* TracerOf(sys::cpu::Processor* core) {
    return core != nullptr ? core->tracer() : nullptr;
}

MemoryTrace* MemoryTraceOf(sys::cpu::Processor* core) {
    return core != nullptr ? core->memory_trace() : nullptr;
}

} // namespace

uint32_t TraceAccessImpl::get_inst_word() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->instruction.inst : 0;
}

uint32_t TraceAccessImpl::get_inst_size() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->GetInstSize() : 0;
}

uint64_t TraceAccessImpl::get_inst_limm() {
    const Tracer* t = TracerOf(core_);
    if (t == nullptr) {
        return 0;
    }
    // An extension instruction is present when its size is not 0, and its long immediate then wins
    // over the main instruction's.
    return t->extension_instruction.size != 0 ? t->extension_instruction.limm : t->instruction.limm;
}

uint32_t TraceAccessImpl::get_inst_limm_size() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->GetInstLimmSize() : 0;
}

uint32_t TraceAccessImpl::get_inst_pc_virt() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->instruction.pc : 0;
}

uint64_t TraceAccessImpl::get_inst_pc_phys() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->instruction.physical_pc : 0;
}

uint32_t TraceAccessImpl::get_inst_status32() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->instruction.status32 : 0;
}

// A missing tracer reads the same as an instruction that did not commit.
int TraceAccessImpl::is_inst_commit() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr && t->commit != 0 ? 1 : 0;
}

const char* TraceAccessImpl::get_inst_disasm() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->GetInstDisasm() : nullptr;
}

const char* TraceAccessImpl::get_inst_side_effects() {
    const Tracer* t = TracerOf(core_);
    return t != nullptr ? t->GetEmittedSideEffects() : nullptr;
}

uint32_t TraceAccessImpl::get_memory_transaction_count() {
    const MemoryTrace* m = MemoryTraceOf(core_);
    return m != nullptr ? m->GetTransactionCount() : 0;
}

// The caller sizes `out` from get_memory_transaction_count beforehand; without a memory trace the
// buffer is left unwritten.
void TraceAccessImpl::get_memory_transactions(ZORN_memory_transaction_info* out) {
    if (const MemoryTrace* m = MemoryTraceOf(core_)) {
        m->GetTransactions(out);
    }
}

} // namespace kestro::isa::trace
