/*
 * Decides whether an access breaks the stack rule or code protection, and turns a refusal into
 * exception state or an ECR word. Recording writes the exception registers, while the probe answer
 * only computes the word and leaves the exception object unchanged.
 */
#include "AccessChecks.h"

#include "sys/cpu/State.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::sys::cpu::mmu {

bool ViolatesStackRule(const State& s, const MemoryProxy* proxy, const Translation& t,
                       Translation::Kind kind) {
    // The order matters: a follow-up part leaves before any check, and a core-made access is
    // judged from the state alone, so it is still checked when there is no proxy.
    if ((t.mode & kTranslationFollowUp) != 0) {
        return false;
    }
    const uint32_t a = t.virtual_address;
    if ((t.mode & kTranslationCoreAccess) != 0) {
        const uint32_t masked = a & static_cast<uint32_t>(s.addr_mask);
        // The region includes stack_top and excludes stack_base: for 0x8000 and 0x9000, 0x8ffc
        // passes and 0x9000 violates. Only the access's start address is compared.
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
    // Every kind other than read and write lands here, so a fetch would be judged as an exchange.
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

uint32_t OrParamNumber(const exc::Exception& e, exc::ExceptionParamEnum param, uint32_t* word) {
    const uint32_t number = e.GetParamNumber(param);
    *word |= number;
    return number;
}

void RecordProtectionViolation(exc::Exception& e, const Translation& t, uint32_t param, uint32_t pc) {
    // The mask keeps higher bits out of the parameter: 0x120 is recorded as 0x20.
    e.Vector(exc::ExceptionVectorEnum::ProtectionViolation)
        ->Cause(ProtectionCauseOf(t.kind))
        ->ParamValue(param & 0xFF);
    e.efa = t.virtual_address;
    e.eret = pc;
}

uint32_t ProbeAnswer(const exc::Exception& e, const Translation& t, bool stack, ProbeFound found,
                     bool allowed) {
    using exc::ExceptionCauseEnum;
    using exc::ExceptionParamEnum;
    using exc::ExceptionVectorEnum;
    const bool fetch = t.kind == Translation::kFetch;
    // A probe knows fetches, reads and writes; anything else is probed as a write.
    const ExceptionCauseEnum cause =
        t.kind == Translation::kRead ? ExceptionCauseEnum::LoadTLBfault : ExceptionCauseEnum::StoreTLBfault;
    // Built with a zero parameter so that the reason can be ORed in afterwards. For a fetch this
    // word carries the store cause, so fetch refusals are encoded separately below and stack must
    // be false for them.
    const uint32_t protection =
        e.GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation, cause, ExceptionParamEnum::Zero) |
        (stack ? e.GetParamNumber(ExceptionParamEnum::StackCheck) : 0);
    if (stack) {
        return protection;
    }
    switch (found) {
    case ProbeFound::kUntranslated:
        return 0;
    case ProbeFound::kMiss:
        return fetch ? e.GetEcrEncoding(ExceptionVectorEnum::InstructionTlbMiss,
                                        ExceptionCauseEnum::FetchTlbMiss, ExceptionParamEnum::Zero)
                     : e.GetEcrEncoding(ExceptionVectorEnum::DataTlbMiss, cause, ExceptionParamEnum::Zero);
    case ProbeFound::kMapped:
        break;
    }
    // Reached only for a mapped page; for the other two results the value of allowed is ignored.
    if (allowed) {
        return 0;
    }
    if (fetch) {
        return e.GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation,
                                ExceptionCauseEnum::FetchProtectionViolation,
                                ExceptionParamEnum::MemoryManagementUnit);
    }
    // The stack case has already returned, so the memory management unit's number is the only
    // parameter added to the word here.
    return protection | e.GetParamNumber(ExceptionParamEnum::MemoryManagementUnit);
}

} // namespace kestro::sys::cpu::mmu
