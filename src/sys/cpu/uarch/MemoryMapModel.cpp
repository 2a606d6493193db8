// The routing of a core's timed data accesses to its memory timing models.
#include "sys/cpu/uarch/MemoryMapModel.h"

namespace kestro::uarch::mem {

MemoryModelInterface* MemoryMapModel::CcmModelFor(uint32_t address) const {
    for (const CcmModel& c : ccm) {
        if (c.Holds(address)) {
            return c.model.get();
        }
    }
    return nullptr;
}

MemoryModelInterface* MemoryMapModel::DataCacheModelFor(uint32_t address, uint8_t flags) const {
    if ((flags & MemoryModelTransaction::kFlagUncached) != 0 || address > cached_limit) {
        return nullptr;
    }
    return dcache.get();
}

uint32_t MemoryMapModel::Read(const MemoryModelTransaction& t) {
    if (MemoryModelInterface* m = CcmModelFor(t.address)) {
        return m->Read(t);
    }
    if (MemoryModelInterface* m = DataCacheModelFor(t.address, t.flags)) {
        return m->Read(t);
    }
    return main_memory != nullptr ? main_memory->Read(t) : 0;
}

uint32_t MemoryMapModel::Write(const MemoryModelTransaction& t) {
    if (MemoryModelInterface* m = CcmModelFor(t.address)) {
        return m->Write(t);
    }
    if (MemoryModelInterface* m = DataCacheModelFor(t.address, t.flags)) {
        return m->Write(t);
    }
    return main_memory != nullptr ? main_memory->Write(t) : 0;
}

void MemoryMapModel::print_stats(FILE* out) const {
    for (const MemoryModelInterface* m :
         {ccm[0].model.get(), ccm[1].model.get(), icache.get(), dcache.get(), main_memory.get()}) {
        if (m != nullptr) {
            m->PrintStatistics(out);
        }
    }
}

} // namespace kestro::uarch::mem
