/*
 * Maps each virtual address to the same physical address and marks it cacheable, so its real work
 * is the protection of data accesses. Check gathers the stack, code and non-volatile memory
 * violations of one access into a verdict without recording anything. Translate turns a bad
 * verdict into the core's exception record, while Lookup returns it as an encoded cause and leaves
 * the record alone. Fetches pass unchecked in both.
 */
#include "sys/cpu/mmu/MemoryDirectMapUnit.h"

#include "../BuiltinUnits.h"
#include "AccessChecks.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu::mmu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

// A null core keeps the one already set, which the other methods use without a test.
void MemoryDirectMapUnit::Configure(Processor* core) {
    if (core != nullptr) {
        core_ = core;
    }
    if (log::Logger::IsEnabled(log::kLevelInfo)) {
        log::Logger* logger = core_->logger() != nullptr ? core_->logger() : log::Logger::GetInstance();
        logger->LogMsgEvent<log::kLevelInfo>("[MMU-DIRECT-MAP] CONFIG");
    }
}

// All rules are tested even after one has failed, and their parameter numbers are ORed together,
// so a single exception can report several violations at once. The kind is passed apart from the
// translation because Lookup may check under another kind than the access carries.
MemoryDirectMapUnit::Verdict MemoryDirectMapUnit::Check(const Translation& t, Translation::Kind kind) const {
    const State& s = core_->state();
    const exc::Exception& e = core_->exception();
    const uint32_t a = t.virtual_address;
    Verdict v;
    auto add = [&](ExceptionParamEnum param) {
        v.violated = true;
        v.param |= e.GetParamNumber(param);
    };
    if (ViolatesStackRule(s, proxy_, t, kind)) {
        add(ExceptionParamEnum::StackCheck);
    }
    if (ViolatesCodeProtection(proxy_, a)) {
        add(ExceptionParamEnum::CodeProtect);
    }
    // NVM protection guards writes and exchanges only.
    if (kind != Translation::kRead && nvm_ != nullptr && nvm_->IsWriteProtected(a)) {
        add(ExceptionParamEnum::NonVolatileMemory);
    }
    return v;
}

uint32_t MemoryDirectMapUnit::Translate(Translation* t) {
    t->physical_address = t->virtual_address;
    if (t->kind != Translation::kFetch) {
        const Verdict v = Check(*t, t->kind);
        if (v.violated) {
            // Exchange is the starting value; reads and writes replace it below.
            ExceptionCauseEnum cause = ExceptionCauseEnum::ExTLBfault;
            if (t->kind == Translation::kRead) {
                cause = ExceptionCauseEnum::LoadTLBfault;
            } else if (t->kind == Translation::kWrite) {
                cause = ExceptionCauseEnum::StoreTLBfault;
            }
            exc::Exception& e = core_->exception();
            e.Vector(ExceptionVectorEnum::ProtectionViolation)->Cause(cause)->ParamValue(v.param);
            // efa names the address that was refused, eret the instruction that made the access.
            e.efa = t->virtual_address;
            e.eret = core_->state().pc;
            return kTranslationFailed;
        }
    }
    // The cacheable property is reported twice, in the mode and in the outcome, and the two must
    // agree.
    t->mode |= kTranslationCacheable;
    return kTranslationDoneCacheable;
}

uint32_t MemoryDirectMapUnit::Lookup(Translation* t) const {
    t->physical_address = t->virtual_address;
    if (t->kind != Translation::kFetch) {
        // A probe knows reads and writes only: an exchange is probed as a write.
        const bool read = t->kind == Translation::kRead;
        const Verdict v = Check(*t, read ? Translation::kRead : Translation::kWrite);
        if (v.violated) {
            // The encoding is made with a zero parameter and the collected parameter bits are ORed
            // in afterwards, since they may stand for more than one violation.
            return core_->exception().GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation,
                                                     read ? ExceptionCauseEnum::LoadTLBfault
                                                          : ExceptionCauseEnum::StoreTLBfault,
                                                     ExceptionParamEnum::Zero) |
                   v.param;
        }
    }
    t->mode |= kTranslationCacheable;
    return 0;
}

uint32_t MemoryDirectMapUnit::Translate(TranslationPair* pair) {
    return TranslateInTurn(pair);
}

void RegisterDirectMapUnit() {
    MemoryUnitInterface::RegisterUnit<MemoryDirectMapUnit>(MemoryUnitInterface::kDirectMap);
}

} // namespace kestro::sys::cpu::mmu
