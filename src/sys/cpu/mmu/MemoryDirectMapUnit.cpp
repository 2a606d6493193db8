#include "sys/cpu/mmu/MemoryDirectMapUnit.h"

#include "../BuiltinUnits.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu::mmu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

void MemoryDirectMapUnit::Configure(Processor* core) {
    if (core != nullptr) {
        core_ = core;
    }
    if (log::Logger::IsEnabled(log::kLevelInfo)) {
        log::Logger* logger = core_->logger() != nullptr ? core_->logger() : log::Logger::GetInstance();
        logger->LogMsgEvent<log::kLevelInfo>("[MMU-DIRECT-MAP] CONFIG");
    }
}

MemoryDirectMapUnit::Verdict MemoryDirectMapUnit::Check(const Translation& t, Translation::Kind kind) const {
    const State& s = core_->state();
    const exc::Exception& e = core_->exception();
    const uint32_t a = t.virtual_address;
    Verdict v;
    auto add = [&](ExceptionParamEnum param) {
        v.violated = true;
        v.param |= e.GetParamNumber(param);
    };
    // The follow-up part of a straddling access passed the stack rule with its first part.
    if ((t.mode & kTranslationFollowUp) == 0) {
        bool stack = false;
        if ((t.mode & kTranslationCoreAccess) != 0) {
            const uint32_t masked = a & static_cast<uint32_t>(s.addr_mask);
            stack = s.SC != 0 && !(masked >= s.stack_top && masked < s.stack_base);
        } else if (proxy_ != nullptr) {
            switch (kind) {
            case Translation::kRead:
                stack = proxy_->IsStackCheckException<kInstOperation, kStackCheckLoad>(a);
                break;
            case Translation::kWrite:
                stack = proxy_->IsStackCheckException<kInstOperation, kStackCheckStore>(a);
                break;
            default:
                stack = proxy_->IsStackCheckException<kInstOperation, kStackCheckExchange>(a);
                break;
            }
        }
        if (stack) {
            add(ExceptionParamEnum::StackCheck);
        }
    }
    if (proxy_ != nullptr && proxy_->IsCodeProtectionViolated(a)) {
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
            ExceptionCauseEnum cause = ExceptionCauseEnum::ExTLBfault;
            if (t->kind == Translation::kRead) {
                cause = ExceptionCauseEnum::LoadTLBfault;
            } else if (t->kind == Translation::kWrite) {
                cause = ExceptionCauseEnum::StoreTLBfault;
            }
            exc::Exception& e = core_->exception();
            e.Vector(ExceptionVectorEnum::ProtectionViolation)->Cause(cause)->ParamValue(v.param);
            e.efa = t->virtual_address;
            e.eret = core_->state().pc;
            return kTranslationFailed;
        }
    }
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
    uint32_t outcome = Translate(&pair->first);
    pair->outcome[0] = outcome;
    if (outcome != kTranslationFailed) {
        pair->second.mode |= kTranslationFollowUp;
        outcome = Translate(&pair->second);
        pair->outcome[1] = outcome;
    }
    return outcome;
}

namespace {

MemoryUnitInterface* Create(Processor* core) {
    return new MemoryDirectMapUnit(core);
}

} // namespace

void RegisterDirectMapUnit() {
    MemoryUnitInterface::GetFactory()->Register(MemoryUnitInterface::kDirectMap, Create);
}

} // namespace kestro::sys::cpu::mmu
