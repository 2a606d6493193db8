#ifndef KESTRO_SYS_CPU_TRACE_TRACEACCESSIMPL_H
#define KESTRO_SYS_CPU_TRACE_TRACEACCESSIMPL_H

#include "sys/cpu/trace/TraceAccess.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::isa::trace {

// The trace-access interface over one core's tracer and memory trace. Each core owns one bound
// to itself, so a subscriber of one core's trace events never reads another core's
// instruction, whichever thread raises the event. Every accessor answers 0 (or a null text,
// or copies nothing) while no core is bound.
class TraceAccessImpl final : public ZORN_kestro_trace_access_api {
public:
    static constexpr int kVersion = 2;

    TraceAccessImpl() = default;
    explicit TraceAccessImpl(sys::cpu::Processor* core) : core_(core) {}
    void configure(sys::cpu::Processor* core) { core_ = core; }
    sys::cpu::Processor* core() const { return core_; }

    int version() override { return kVersion; }
    uint32_t get_inst_word() override;
    uint32_t get_inst_size() override;
    uint64_t get_inst_limm() override;
    uint32_t get_inst_limm_size() override;
    uint32_t get_inst_pc_virt() override;
    uint64_t get_inst_pc_phys() override;
    uint32_t get_inst_status32() override;
    int is_inst_commit() override;
    const char* get_inst_disasm() override;
    const char* get_inst_side_effects() override;
    uint32_t get_memory_transaction_count() override;
    void get_memory_transactions(ZORN_memory_transaction_info* out) override;

private:
    sys::cpu::Processor* core_ = nullptr;
};

} // namespace kestro::isa::trace

#endif
