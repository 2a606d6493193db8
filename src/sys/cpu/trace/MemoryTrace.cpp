// The per-core list of the traced instruction's memory accesses.
#include "sys/cpu/trace/MemoryTrace.h"

#include <algorithm>

#include "sys/cpu/Processor.h"
#include "sys/cpu/memory/MemoryAccess.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::isa::trace {

// Records the memory accesses of a traced instruction and copies them out on request.
// AddTransaction appends one record per call, in call order, and fills in the physical address
// when the core's memory unit can translate the virtual one, using the privilege mode the core is
// in at that moment.
void MemoryTrace::AddTransaction(Kind kind, uint32_t size, uint32_t virtual_address, uint32_t data_low,
                                 uint32_t data_high) {
    ZORN_memory_transaction_info info{};
    info.virtual_address = virtual_address;
    info.size = size;
    info.data_low = data_low;
    info.data_high = data_high;
    info.kind = kind;
    if (core_ != nullptr && core_->units().memory_unit != nullptr) {
        sys::cpu::Translation t;
        t.virtual_address = virtual_address;
        t.kind = kind == kRead ? sys::cpu::Translation::kRead : sys::cpu::Translation::kWrite;
        t.mode = core_->state().U != 0 ? sys::cpu::Translation::kModeUser : 0;
        // A refused access has no physical address to show.
        if (core_->units().memory_unit->Lookup(&t) == 0) {
            info.physical_address = t.physical_address;
        }
    }
    transactions_.push_back(info);
}

// No size is passed, so `out` must have room for every stored record; a null `out` copies nothing.
void MemoryTrace::GetTransactions(ZORN_memory_transaction_info* out) const {
    if (out != nullptr) {
        std::copy(transactions_.begin(), transactions_.end(), out);
    }
}

} // namespace kestro::isa::trace
