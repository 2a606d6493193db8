#ifndef KESTRO_SYS_CPU_TRACE_MEMORYTRACE_H
#define KESTRO_SYS_CPU_TRACE_MEMORYTRACE_H

#include <cstdint>
#include <vector>

#include "sys/cpu/trace/TraceAccess.h"

namespace kestro::sys::cpu {
class Processor;
}

namespace kestro::isa::trace {

// The memory accesses of the instruction being traced on one core, in the order they were
// made, for the trace-access interface. Filled and emptied only on the core's own thread.
class MemoryTrace {
public:
    enum Kind : uint32_t {
        kRead = 0,
        kWrite = 1,
    };

    explicit MemoryTrace(sys::cpu::Processor* core) : core_(core) {}

    // The physical address is looked up without side effects in the core's current mode;
    // 0 when the memory unit refuses the access.
    void AddTransaction(Kind kind, uint32_t size, uint32_t virtual_address, uint32_t data_low,
                        uint32_t data_high);
    // A record made elsewhere (by an extension plug-in), as it is.
    void AddRecord(const ZORN_memory_transaction_info& info) { transactions_.push_back(info); }
    uint32_t GetTransactionCount() const { return static_cast<uint32_t>(transactions_.size()); }
    // The caller provides room for GetTransactionCount() records.
    void GetTransactions(ZORN_memory_transaction_info* out) const;
    void Clear() { transactions_.clear(); }

private:
    sys::cpu::Processor* core_;
    std::vector<ZORN_memory_transaction_info> transactions_;
};

} // namespace kestro::isa::trace

#endif
