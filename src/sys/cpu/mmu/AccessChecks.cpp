#include "AccessChecks.h"

#include "sys/cpu/State.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::sys::cpu::mmu {

bool ViolatesStackRule(const State& s, const MemoryProxy* proxy, const Translation& t,
                       Translation::Kind kind) {
    if ((t.mode & kTranslationFollowUp) != 0) {
        return false;
    }
    const uint32_t a = t.virtual_address;
    if ((t.mode & kTranslationCoreAccess) != 0) {
        const uint32_t masked = a & static_cast<uint32_t>(s.addr_mask);
        return s.SC != 0 && !(masked >= s.stack_top && masked < s.stack_base);
    }
    if (proxy == nullptr) {
        return false;
    }
    switch (kind) {
    case Translation::kRead:
        return proxy->IsStackCheckException<kInstOperation, kStackCheckLoad>(a);
    case Translation::kWrite:
        return proxy->IsStackCheckException<kInstOperation, kStackCheckStore>(a);
    default:
        return proxy->IsStackCheckException<kInstOperation, kStackCheckExchange>(a);
    }
}

bool ViolatesCodeProtection(const MemoryProxy* proxy, uint32_t vaddr) {
    return proxy != nullptr && proxy->IsCodeProtectionViolated(vaddr);
}

exc::ExceptionCauseEnum ProtectionCauseOf(Translation::Kind kind) {
    switch (kind) {
    case Translation::kFetch:
        return exc::ExceptionCauseEnum::FetchProtectionViolation;
    case Translation::kRead:
        return exc::ExceptionCauseEnum::LoadTLBfault;
    case Translation::kWrite:
        return exc::ExceptionCauseEnum::StoreTLBfault;
    default:
        return exc::ExceptionCauseEnum::ExTLBfault;
    }
}

} // namespace kestro::sys::cpu::mmu
