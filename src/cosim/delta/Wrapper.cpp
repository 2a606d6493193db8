// The micro-operation entries of the co-simulation update record.
#include "cosim/delta/Wrapper.h"

namespace kestro::cosim::delta {

Wrapper* Wrapper::Create(const arch::conf::IsaOptions&) {
    // Every family records the same entries so far.
    return new Wrapper();
}

bool Wrapper::SetMemUop(uint32_t entry, const MemUop& uop) {
    if (entry >= entries_.size()) {
        return false;
    }
    entries_[entry].has_mem = true;
    entries_[entry].mem = uop;
    return true;
}

bool Wrapper::SetRegUop(uint32_t entry, const RegUop& uop) {
    if (entry >= entries_.size() || uop.slot >= kSlots) {
        return false;
    }
    entries_[entry].has_reg[uop.slot] = true;
    entries_[entry].reg[uop.slot] = uop;
    return true;
}

uint8_t* Wrapper::GetMemUopDataPtr(uint32_t entry, uint32_t bytes) {
    if (entry >= entries_.size() || bytes > kMaxDataBytes) {
        return nullptr;
    }
    return entries_[entry].mem_data;
}

uint8_t* Wrapper::GetRegUopDataPtr(uint32_t slot, uint32_t entry, uint32_t bytes) {
    if (entry >= entries_.size() || slot >= kSlots || bytes > kMaxDataBytes) {
        return nullptr;
    }
    return entries_[entry].reg_data[slot];
}

void Wrapper::Clear() {
    entries_.assign(1, Entry{});
}

} // namespace kestro::cosim::delta
