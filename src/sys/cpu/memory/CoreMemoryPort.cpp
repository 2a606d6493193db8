/*
 * Passes a core's memory requests on to the units attached to it: address translation, block
 * lookup, actionpoints, page locks, decoded code and extensions. With no memory unit, or a
 * direct-map one, it translates by itself, taking the virtual address as the physical one and
 * making the stack and code protection checks through the proxy. Translate records an exception
 * when such a check fails, while Lookup only returns its encoding. Most attached units are
 * optional and tested for null at the call, so a missing one means a plain "no" or no action; the
 * block lookup is called untested and has to be present.
 */
#include "sys/cpu/memory/CoreMemoryPort.h"

#include "../mmu/AccessChecks.h"

#include "isa/zorn/DcodeCache.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/ActionpointsInterface.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/ext/ExtensionManager.h"
#include "sys/cpu/map/MemoryMapInterface.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/memory/PhysicalBlockLookup.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

namespace {

constexpr exc::ActionpointCounts kNoActionpoints = {};

} // namespace

CoreMemoryPort::CoreMemoryPort(State* state, exc::Exception* exception, mmu::MemoryUnitInterface* unit,
                               PhysicalBlockLookup* blocks)
    : state_(state), exception_(exception), unit_(unit), blocks_(blocks), counts_(&kNoActionpoints) {}

void CoreMemoryPort::SetActionpoints(exc::ActionpointsInterface* actionpoints) {
    actionpoints_ = actionpoints;
    // This keeps the address of the live counts, so later changes to them show without another
    // call here. The actionpoints object must therefore stay alive until it is replaced or
    // detached with null.
    counts_ = actionpoints != nullptr ? &actionpoints->counts() : &kNoActionpoints;
}

// Each test is one byte of the counts; the matchers run only on a count that is not 0.
bool CoreMemoryPort::HasDataValueActionpoints() const {
    return counts_->n_mem_data_aps != 0;
}

bool CoreMemoryPort::HasLoadAddressActionpoints() const {
    return counts_->n_ld_addr_aps != 0;
}

bool CoreMemoryPort::HasLoadDataActionpoints() const {
    return counts_->n_ld_data_aps != 0;
}

bool CoreMemoryPort::HasStoreActionpoints() const {
    return counts_->n_st_aps != 0;
}

// A null actionpoints pointer leaves no_caching untouched, so the caller has to initialise it.
void CoreMemoryPort::MatchLoadAddr(InstOperationKind kind, uint32_t address, bool* no_caching) {
    if (actionpoints_ != nullptr) {
        actionpoints_->MatchLoadAddr(kind, address, no_caching);
    }
}

void CoreMemoryPort::ClearLoadAddressHit() {
    if (actionpoints_ != nullptr) {
        actionpoints_->ClearAccessTriggered();
    }
}

void CoreMemoryPort::MatchLoadData(InstOperationKind kind, uint64_t value, uint32_t size, bool) {
    if (actionpoints_ != nullptr) {
        actionpoints_->MatchLoadData(kind, value, size);
    }
}

void CoreMemoryPort::MatchStore(InstOperationKind kind, uint32_t address, bool* no_caching, uint64_t value,
                                uint32_t size) {
    if (actionpoints_ != nullptr) {
        actionpoints_->MatchStore(kind, address, no_caching, value, size);
    }
}

// A missing unit counts as direct mapping, which is why the code behind a false result may use
// unit_ without testing it.
bool CoreMemoryPort::IsDirectMap() const {
    return unit_ == nullptr || unit_->GetKind() == mmu::MemoryUnitInterface::kDirectMap;
}

bool CoreMemoryPort::DirectMapFault(const Translation& translation, uint32_t* param) const {
    *param = 0;
    // Fetches are exempt from both checks, and without a proxy there is nothing to ask.
    if (translation.kind == Translation::kFetch || proxy_ == nullptr) {
        return false;
    }
    const uint32_t a = translation.virtual_address;
    bool violated = false;
    // The second part of a straddling access has had its stack check with the first.
    if ((translation.mode & Translation::kModeFollowUp) == 0) {
        bool stack;
        // Accesses made by the core itself are held to the stack bounds alone. The other three
        // also depend on which registers the current instruction uses, so each kind needs its own
        // rule.
        if ((translation.mode & Translation::kModeCoreAccess) != 0) {
            stack = proxy_->IsStackCheckException<kInternalOperation, kStackCheckLoad>(a);
        } else if (translation.kind == Translation::kRead) {
            stack = proxy_->IsStackCheckException<kInstOperation, kStackCheckLoad>(a);
        } else if (translation.kind == Translation::kWrite) {
            stack = proxy_->IsStackCheckException<kInstOperation, kStackCheckStore>(a);
        } else {
            stack = proxy_->IsStackCheckException<kInstOperation, kStackCheckExchange>(a);
        }
        if (stack) {
            violated = true;
            *param |= exception_->GetParamNumber(ExceptionParamEnum::StackCheck);
        }
    }
    // Checked for follow-up parts too, because the second part of a straddling access can lie in
    // the next protection region. When both checks fail, param carries both numbers ORed together.
    if (proxy_->IsCodeProtectionViolated(a)) {
        violated = true;
        *param |= exception_->GetParamNumber(ExceptionParamEnum::CodeProtect);
    }
    return violated;
}

MemoryAccessOutcome CoreMemoryPort::Translate(Translation* translation) {
    if (IsDirectMap()) {
        // Filled in before the checks, so the physical address is set even when the access then
        // fails.
        translation->physical_address = translation->virtual_address;
        uint32_t param = 0;
        if (DirectMapFault(*translation, &param)) {
            exception_->Vector(ExceptionVectorEnum::ProtectionViolation)
                ->Cause(mmu::ProtectionCauseOf(translation->kind))
                ->ParamValue(param);
            // efa takes the address that failed and eret the instruction that made the access.
            exception_->efa = translation->virtual_address;
            exception_->eret = state_->pc;
            return kMemoryAccessFailed;
        }
        translation->mode |= Translation::kModeCacheable;
        return kMemoryAccessDoneCacheable;
    }
    // The unit's result is cast unchanged, so its return codes must match the values of
    // MemoryAccessOutcome.
    return static_cast<MemoryAccessOutcome>(unit_->Translate(translation));
}

MemoryAccessOutcome CoreMemoryPort::Translate(TranslationPair* pair) {
    if (IsDirectMap()) {
        // The qualified name selects the base class version; an unqualified call would come
        // straight back to this overload and recurse.
        return MemoryCoreInterface::Translate(pair);
    }
    return static_cast<MemoryAccessOutcome>(unit_->Translate(pair));
}

// Answers like Translate but leaves the exception state alone: 0 means the address is usable, any
// other direct-map result is the encoded exception.
uint32_t CoreMemoryPort::Lookup(Translation* translation) const {
    if (IsDirectMap()) {
        translation->physical_address = translation->virtual_address;
        uint32_t param = 0;
        if (DirectMapFault(*translation, &param)) {
            const ExceptionCauseEnum cause = translation->kind == Translation::kRead
                                                 ? ExceptionCauseEnum::LoadTLBfault
                                                 : ExceptionCauseEnum::StoreTLBfault;
            // Encoded with a zero parameter first, so that the OR can put in the bits gathered by
            // DirectMapFault, possibly two of them.
            return exception_->GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation, cause,
                                              ExceptionParamEnum::Zero) |
                   param;
        }
        translation->mode |= Translation::kModeCacheable;
        return 0;
    }
    return unit_->Lookup(translation);
}

MemoryAccessOutcome CoreMemoryPort::GetBlockData(MemoryAccessInitiatorKind initiator,
                                                 map::MappedBlock* block) {
    return blocks_->GetBlockData(initiator, block);
}

bool CoreMemoryPort::GetVectorMemoryBlock(map::MappedBlock* block) {
    map::MemoryMapInterface* memory_map = processor_ != nullptr ? processor_->units().memory_map : nullptr;
    // False covers a missing processor, a missing memory map and a map without such a target;
    // block should be read only after true.
    return memory_map != nullptr && memory_map->GetTarget(map::kTargetVectorMem, block) != 0;
}

bool CoreMemoryPort::IsFreshSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block) {
    return blocks_->IsFreshSharedPage(initiator, block);
}

bool CoreMemoryPort::ReadUnmadeSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block,
                                          uint32_t length, uint8_t* buffer) {
    return blocks_->ReadUnmadeSharedPage(initiator, block, length, buffer);
}

bool CoreMemoryPort::IsPageLocked(uint64_t paddr) const {
    return page_lock_ != nullptr && page_lock_->IsPageLocked(paddr);
}

bool CoreMemoryPort::IsAnyHitLockFlagCleared(uint64_t paddr, uint32_t size) {
    // The size is narrowed to eight bits, so it must stay below 256; 256 itself would arrive as 0.
    return page_lock_ != nullptr && page_lock_->IsAnyHitLockFlagCleared(paddr, static_cast<uint8_t>(size));
}

void CoreMemoryPort::InvalidateDecodedPage(uint32_t vaddr, uint32_t page_size) {
    if (dcode_cache_ != nullptr) {
        dcode_cache_->InvalidatePage(vaddr, page_size);
    }
}

void CoreMemoryPort::InvalidateAllDecoded() {
    if (dcode_cache_ != nullptr) {
        dcode_cache_->InvalidateAll();
    }
}

void CoreMemoryPort::RemoveTranslation(uint64_t paddr) {
    if (processor_ != nullptr) {
        processor_->RemoveTranslation(paddr);
    }
}

bool CoreMemoryPort::RemoveStoredTranslation(uint64_t paddr, uint32_t size) {
    return processor_ != nullptr && processor_->RemoveStoredTranslation(paddr, size);
}

// Not the opposite of IsDirectMap: a unit of some further kind makes both return false.
bool CoreMemoryPort::HasMmu() const {
    return unit_ != nullptr && (unit_->GetKind() == mmu::MemoryUnitInterface::kFirstGenerationMmu ||
                                unit_->GetKind() == mmu::MemoryUnitInterface::kHeronMmu);
}

void CoreMemoryPort::EnterException() {
    if (processor_ != nullptr) {
        processor_->EnterException();
    }
}

bool CoreMemoryPort::IsMisalignedAccessAccepted(uint32_t address, uint32_t size) {
    const ExtensionManager* extensions = processor_ != nullptr ? processor_->units().extensions : nullptr;
    ZORN_kestroext_mmu_api* mmu = extensions != nullptr ? extensions->GetMmuApi() : nullptr;
    // Only an answer of exactly 1 accepts the access. Without a processor, extensions or an MMU
    // extension it is declined, and the usual misaligned exception follows.
    return mmu != nullptr && mmu->misaligned_access(address, size) == 1;
}

uint32_t CoreMemoryPort::GetCryptSize(uint32_t address, uint32_t flags) {
    ExtensionManager* extensions = processor_ != nullptr ? processor_->units().extensions : nullptr;
    return extensions != nullptr ? extensions->GetCryptSize(address, flags)
                                 : MemoryCoreInterface::GetCryptSize(address, flags);
}

void CoreMemoryPort::Crypt(uint32_t address, uint8_t* buffer, uint32_t length, uint32_t kind) {
    ExtensionManager* extensions = processor_ != nullptr ? processor_->units().extensions : nullptr;
    // The buffer is left as it is when no crypt unit is installed.
    if (User_crypt* unit = extensions != nullptr ? extensions->GetCryptUnit() : nullptr) {
        unit->crypt(address, buffer, length, kind);
    }
}

} // namespace kestro::sys::cpu
