// The front of a core's memory slow paths: construction, run-time settings, the address checks
// and their exceptions, and the device transactions.
#include "sys/cpu/memory/Memory.h"

#include <algorithm>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "arch/conf/SimOptions.h"
#include "isa/zorn/Dcode.h"
#include "log/Logger.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryProxy.h"

namespace kestro::sys::cpu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

namespace {

// The stack-check cause by StackCheckKind.
constexpr ExceptionCauseEnum sc_cause_tab_[] = {
    ExceptionCauseEnum::LoadTLBfault,
    ExceptionCauseEnum::StoreTLBfault,
    ExceptionCauseEnum::ExTLBfault,
};

// Number of the stack pointer register, used both to index R and to compare with the register
// fields of a decoded instruction.
constexpr uint32_t kStackPointer = 28;

} // namespace

// Fills the option fields of the binding, and has to run before a Memory is constructed from it,
// as the constructor reads them there. Without a core_arch the two architecture pointers keep
// their former values.
void MemoryBinding::SetOptions(const arch::conf::SimOptions& sim, const arch::conf::IsaOptions& isa,
                               const arch::CoreArch* core_arch) {
    cache_model = sim.cache_model;
    big_endian = sim.big_endian;
    // Page locks matter only when several cores may hold reservations.
    page_locking = sim.multi_core && sim.llock_scond;
    family = isa.family;
    code_protect_enabled = isa.code_protect_mask_set;
    code_protect_mask = isa.code_protect_mask;
    addr_size = isa.addr_size;
    if (core_arch != nullptr) {
        // Points into core_arch, which must outlive the users of this binding.
        page_arch = &core_arch->page;
        const auto vecmem = core_arch->ccms.find(arch::SpadArch::kVecmem);
        // Null marks a core without vector memory.
        vector_memory_arch = vecmem != core_arch->ccms.end() ? vecmem->second : nullptr;
    }
}

// Without a logger in the binding, the shared instance is used. Clamping addr_size to 4..32 keeps
// the subtraction from wrapping and the shift within 0..28: 32 address bits give a shift of 28, 24
// bits give 20.
template <MemoryInstanceKind K>
Memory<K>::Memory(const MemoryBinding& binding, MemoryProxy* proxy)
    : processor_(binding.processor), state_(binding.state), page_arch_(binding.page_arch),
      vector_memory_arch_(binding.vector_memory_arch), page_cache_(binding.page_cache),
      icache_(binding.icache), dcache_(binding.dcache), proxy_(proxy), is_big_endian_(binding.big_endian),
      is_page_locking_(binding.page_locking), is_code_protect_enabled_(binding.code_protect_enabled),
      // The 16 regions are cut by the top four of the core's address bits.
      code_protect_shift_(std::clamp<uint32_t>(binding.addr_size, 4, 32) - 4),
      code_protect_mask_(binding.code_protect_mask), core_(binding.core), exception_(binding.exception),
      logger_(binding.logger != nullptr ? binding.logger : log::Logger::GetInstance()),
      family_(binding.family) {
    (void)processor_;
    (void)page_arch_;
}

template <MemoryInstanceKind K> void Memory<K>::SetIsCryptEnabled(bool code, bool data) {
    is_code_crypt_enabled_ = code;
    is_data_crypt_enabled_ = data;
    // Code and data share one page cache, so either flag turns it off entirely, and it comes back
    // only when both are false.
    page_cache_->SetDisabled(code || data);
}

// The swap is unconditional and is_big_endian_ is not consulted, so the caller decides when to
// call. 0x11223344 becomes 0x44332211.
template <MemoryInstanceKind K> void Memory<K>::SwapBytesIfBigEndian(uint32_t* value) {
    *value = __builtin_bswap32(*value);
}

template <MemoryInstanceKind K> void Memory<K>::SwapBytesIfBigEndian(uint64_t* value) {
    *value = __builtin_bswap64(*value);
}

// Common end of the bus error paths. eret is taken from the current pc, so this must run before
// the pc moves past the failing instruction.
template <MemoryInstanceKind K>
void Memory<K>::Record(ExceptionVectorEnum vector, ExceptionCauseEnum cause, ExceptionParamEnum param,
                       uint32_t efa) {
    exception_->Vector(vector)->Cause(cause)->Param(param);
    exception_->efa = efa;
    exception_->eret = state_->pc;
}

template <MemoryInstanceKind K> uint32_t Memory<K>::PackedException() const {
    // Vector from bit 16 up, cause in bits 8 to 15, parameter in the low byte: 6, 1 and 2 give
    // 0x060102. A cause or parameter above 0xFF would spill into its neighbour.
    return exception_->vector_number << 16 | exception_->cause_number << 8 | exception_->param_number;
}

template <MemoryInstanceKind K> void Memory<K>::LogMemoryError(uint64_t address, const char* what) const {
    KLOG_TO(logger_, log::kLevelDebug0, "MEMORY ERROR: addr-0x%08x [%s]", static_cast<uint32_t>(address),
            what);
}

// The address recorded in efa is the physical one, cut to its low 32 bits: 0x123456780 is reported
// as 0x23456780.
template <MemoryInstanceKind K> void Memory<K>::RaiseBusError(bool fetch, uint64_t paddr) {
    LogMemoryError(paddr, fetch ? "dev_fetch" : "dev_read");
    Record(ExceptionVectorEnum::MemoryError,
           fetch ? ExceptionCauseEnum::BusErrorFromInstMemory : ExceptionCauseEnum::BusErrorFromDataMemory,
           ExceptionParamEnum::Zero, static_cast<uint32_t>(paddr));
}

// Reports the data memory cause, the same as a failed read; only the log text tells the two apart.
template <MemoryInstanceKind K> void Memory<K>::RaiseWriteBusError(uint64_t paddr) {
    LogMemoryError(paddr, "dev_write");
    Record(ExceptionVectorEnum::MemoryError, ExceptionCauseEnum::BusErrorFromDataMemory,
           ExceptionParamEnum::Zero, static_cast<uint32_t>(paddr));
}

// Chooses what a page cache entry points at. The entry also stores block.kind, which tells its
// reader whether the pointer leads to bytes or to a descriptor.
template <MemoryInstanceKind K> uint8_t* Memory<K>::PointerForCaching(const mem::BlockData& block) {
    switch (block.kind) {
    case mem::BlockData::kHostMemory:
        return block.backing.host;
    case mem::BlockData::kDirectDevice:
        return block.GetPointerForCaching();
    default:
        // Device and cache-model entries keep the descriptor itself.
        return reinterpret_cast<uint8_t*>(const_cast<mem::BlockData*>(&block));
    }
}

template <MemoryInstanceKind K>
template <PageCacheKind Table>
void Memory<K>::Refill(uint32_t vaddr, uint64_t paddr, const mem::BlockData& block) {
    // For kinds that cache the descriptor, the entry holds the address of block itself, so the
    // caller must pass one that outlives the entry and not a temporary copy.
    page_cache_->ReplaceEntry<Table>(vaddr, paddr, block.kind, PointerForCaching(block));
}

// Refill is a template inside a class template, so instantiating the class does not emit it. Each
// table and memory kind used from another source file needs its own line here.
template void Memory<kMemoryWithCacheModel>::Refill<kPageCacheFetch>(uint32_t, uint64_t,
                                                                     const mem::BlockData&);
template void Memory<kMemoryWithCacheModel>::Refill<kPageCacheRead>(uint32_t, uint64_t,
                                                                    const mem::BlockData&);
template void Memory<kMemoryWithoutCacheModel>::Refill<kPageCacheFetch>(uint32_t, uint64_t,
                                                                        const mem::BlockData&);
template void Memory<kMemoryWithoutCacheModel>::Refill<kPageCacheRead>(uint32_t, uint64_t,
                                                                       const mem::BlockData&);
template void Memory<kMemoryWithCacheModel>::Refill<kPageCacheWrite>(uint32_t, uint64_t,
                                                                     const mem::BlockData&);
template void Memory<kMemoryWithoutCacheModel>::Refill<kPageCacheWrite>(uint32_t, uint64_t,
                                                                        const mem::BlockData&);

// Misaligned accesses.

template <MemoryInstanceKind K>
template <InstOperationKind Op, AlignmentKind A>
bool Memory<K>::IsAddressMisalignedExceptionRaised(uint32_t address) {
    // Either flag switches the exception off. The address is not tested for alignment here, so
    // callers must come only with one already found misaligned.
    if (state_->AD != 0 || state_->AD_override != 0) {
        return false;
    }
    return RaiseMisalignedException(A, address, state_->pc);
}

template <MemoryInstanceKind K>
bool Memory<K>::RaiseMisalignedException(AlignmentKind kind, uint32_t address, uint32_t pc) {
    // Returns true only when an exception was recorded; false lets the access go on.
    if (kind == kAlignNone) {
        return false;
    }
    // The extension is asked with kind + 1 as the size, so an AlignmentKind has to be the access
    // size less one, as an address mask is: 3 for a word gives 4.
    if (is_misaligned_exception_override_enabled_ && core_->IsMisalignedAccessAccepted(address, kind + 1)) {
        return false;
    }
    // The families report the same event under different vectors. The tests run in order, so if
    // several family bits were set, the first match would decide.
    if ((family_ & (arch::conf::IsaOptions::kFamilyWren | arch::conf::IsaOptions::kFamilyHeron)) != 0) {
        exception_->Vector(ExceptionVectorEnum::MisalignedAccess)
            ->Cause(ExceptionCauseEnum::Zero)
            ->ParamValue(0);
    } else if ((family_ & arch::conf::IsaOptions::kFamilyFinch) != 0) {
        exception_->Vector(ExceptionVectorEnum::MemoryError)->Cause(ExceptionCauseEnum::Zero)->ParamValue(0);
    } else {
        exception_->Vector(ExceptionVectorEnum::ProtectionViolation)
            ->Cause(ExceptionCauseEnum::MisalignedAccess)
            ->ParamValue(0);
    }
    exception_->efa = address;
    exception_->eret = pc;
    return true;
}

// Stack checking.

template <MemoryInstanceKind K>
bool Memory<K>::IsStackCheckViolation(InstOperationKind op, StackCheckKind kind, uint32_t address) const {
    // With SC clear no access violates, and the bounds are not looked at.
    if (state_->SC == 0) {
        return false;
    }
    // Address and stack pointer are both cut to the implemented address bits, so that unused upper
    // bits cannot upset the comparisons.
    const uint32_t a = address & state_->addr_mask;
    const uint32_t top = state_->stack_top;
    const uint32_t base = state_->stack_base;
    if (op == kInternalOperation) {
        // The stack covers top up to but not including base, with top the lower address. For top
        // 0x1000 and base 0x2000, 0x1000 and 0x1FFC pass while 0x2000 fails.
        return a < top || a >= base;
    }
    // With no current instruction both flags stay false, and the access is judged by the last
    // rule, as if made through another register.
    const isa::zorn::Dcode* dcode = proxy_ != nullptr ? proxy_->GetCurrentDcode() : nullptr;
    bool sp_based = false;
    bool writes_sp = false;
    if (dcode != nullptr) {
        // Which source register counts as the address differs by kind: a load may have it in
        // either, a store in the first, an exchange in the second.
        switch (kind) {
        case kStackCheckLoad:
            sp_based = dcode->src1_reg == kStackPointer || dcode->src2_reg == kStackPointer;
            break;
        case kStackCheckStore:
            sp_based = dcode->src1_reg == kStackPointer;
            break;
        case kStackCheckExchange:
            sp_based = dcode->src2_reg == kStackPointer;
            break;
        }
        writes_sp = dcode->dst1_reg == kStackPointer || dcode->dst2_reg == kStackPointer;
    }
    const uint32_t sp = state_->R[kStackPointer] & state_->addr_mask;
    // An instruction that also updates the stack pointer, such as a push, may reach below its
    // present value, so only the outer bounds apply. With top 0x1000, base 0x2000 and sp 0x1800, a
    // push to 0x17FC passes.
    if (sp_based && writes_sp) {
        return a >= base || a < top;
    }
    // Without an update the access must also stay at or above sp, so with the same numbers a load
    // from 0x17FC fails and one from 0x1800 passes.
    if (sp_based) {
        return a >= base || a < top || a < sp;
    }
    // Through another register only the unallocated part of the stack is out of bounds.
    return top <= a && a < sp;
}

// Tests without recording anything, which lets DirectMapFault combine the result with code
// protection in a single exception.
template <MemoryInstanceKind K>
template <InstOperationKind Op, StackCheckKind S>
bool Memory<K>::IsStackCheckException(uint32_t address) const {
    return IsStackCheckViolation(Op, S, address);
}

template <MemoryInstanceKind K>
template <InstOperationKind Op, StackCheckKind S>
bool Memory<K>::IsStackCheckExceptionRaised(uint32_t address) {
    // SC is tested first so that the common case, checking switched off, skips the call.
    if (state_->SC == 0 || !IsStackCheckException<Op, S>(address)) {
        return false;
    }
    RaiseStackCheckException(S, address, state_->pc);
    return true;
}

template <MemoryInstanceKind K>
void Memory<K>::RaiseStackCheckException(StackCheckKind kind, uint32_t address, uint32_t pc) {
    // The kind indexes the cause table directly, so its entries must keep the order of
    // StackCheckKind.
    exception_->Cause(sc_cause_tab_[kind])
        ->Vector(ExceptionVectorEnum::ProtectionViolation)
        ->Param(ExceptionParamEnum::StackCheck);
    // Reports the address as given, before the masking used in the comparison.
    exception_->efa = address;
    exception_->eret = pc;
}

template <MemoryInstanceKind K> bool Memory<K>::IsCodeProtectionViolated(uint32_t address) const {
    if (!is_code_protect_enabled_) {
        return false;
    }
    // The shifted address picks one of 16 mask bits, and a set bit means protected. With a shift
    // of 28, address 0x30000000 lies in region 3, so mask 0x0008 blocks it. The AND with 0xF drops
    // address bits above the core's width.
    return ((code_protect_mask_ >> ((address >> code_protect_shift_) & 0xF)) & 1) != 0;
}

// Device transactions.

template <MemoryInstanceKind K>
bool Memory<K>::HandleBlockDevFetch(kestro::mem::MemoryDeviceInterface* device,
                                    DeviceTransaction& transaction) {
    // A device returns 0 for success. A null device is handled like one that refuses, so both end
    // in the same bus error. On false the exception is already recorded, and the caller must not
    // raise another.
    if (device != nullptr && device->Fetch(transaction) == 0) {
        return true;
    }
    RaiseBusError(true, transaction.address);
    return false;
}

template <MemoryInstanceKind K>
bool Memory<K>::HandleBlockDevRead(kestro::mem::MemoryDeviceInterface* device,
                                   DeviceTransaction& transaction) {
    if (device != nullptr && device->Read(transaction) == 0) {
        return true;
    }
    RaiseBusError(false, transaction.address);
    return false;
}

template <MemoryInstanceKind K>
bool Memory<K>::HandleBlockDevWrite(kestro::mem::MemoryDeviceInterface* device,
                                    DeviceTransaction& transaction) {
    if (device != nullptr && device->Write(transaction) == 0) {
        return true;
    }
    RaiseWriteBusError(transaction.address);
    return false;
}

template <MemoryInstanceKind K>
bool Memory<K>::HandleBlockDevWrite(kestro::mem::MemoryDeviceInterface* device,
                                    MaskedDeviceTransaction& transaction, const MemoryContext& context) {
    // A write that is not to be performed counts as done: the device is not called, and even a
    // null one raises no error.
    if (!context.Has(MemoryContext::kPerformWrite)) {
        return true;
    }
    if (device != nullptr && device->Write(transaction) == 0) {
        return true;
    }
    RaiseWriteBusError(transaction.address);
    return false;
}

// The trace variants only log a failure. They leave the exception state untouched, so looking at
// memory for a trace cannot disturb the simulated program.
template <MemoryInstanceKind K>
bool Memory<K>::HandleTraceBlockDevFetch(kestro::mem::MemoryDeviceInterface* device,
                                         DeviceTransaction& transaction) const {
    if (device != nullptr && device->Fetch(transaction) == 0) {
        return true;
    }
    LogMemoryError(transaction.address, "dev_fetch");
    return false;
}

template <MemoryInstanceKind K>
bool Memory<K>::HandleTraceBlockDevRead(kestro::mem::MemoryDeviceInterface* device,
                                        DeviceTransaction& transaction) const {
    if (device != nullptr && device->Read(transaction) == 0) {
        return true;
    }
    LogMemoryError(transaction.address, "dev_read");
    return false;
}

// These emit the ordinary members for both kinds and have to stay below the definitions above,
// since a member not yet defined at this point would not be emitted.
template class Memory<kMemoryWithCacheModel>;
template class Memory<kMemoryWithoutCacheModel>;

// The checks every access path and memory unit calls, per operation kind and rule.
#define KESTRO_MEMORY_CHECKS(K, Op)                                                                          \
    template bool Memory<K>::IsAddressMisalignedExceptionRaised<Op, kAlignHalfword>(uint32_t);               \
    template bool Memory<K>::IsAddressMisalignedExceptionRaised<Op, kAlignWord>(uint32_t);                   \
    template bool Memory<K>::IsAddressMisalignedExceptionRaised<Op, kAlignDoubleWord>(uint32_t);             \
    template bool Memory<K>::IsStackCheckException<Op, kStackCheckLoad>(uint32_t) const;                     \
    template bool Memory<K>::IsStackCheckException<Op, kStackCheckStore>(uint32_t) const;                    \
    template bool Memory<K>::IsStackCheckException<Op, kStackCheckExchange>(uint32_t) const;                 \
    template bool Memory<K>::IsStackCheckExceptionRaised<Op, kStackCheckLoad>(uint32_t);                     \
    template bool Memory<K>::IsStackCheckExceptionRaised<Op, kStackCheckStore>(uint32_t);                    \
    template bool Memory<K>::IsStackCheckExceptionRaised<Op, kStackCheckExchange>(uint32_t);

// Member templates are not covered by the class instantiations, so the checks are listed for both
// memory kinds and both operation kinds. A new alignment or stack rule needs a line in the macro,
// or users in other source files will fail to link.
KESTRO_MEMORY_CHECKS(kMemoryWithCacheModel, kInstOperation)
KESTRO_MEMORY_CHECKS(kMemoryWithCacheModel, kInternalOperation)
KESTRO_MEMORY_CHECKS(kMemoryWithoutCacheModel, kInstOperation)
KESTRO_MEMORY_CHECKS(kMemoryWithoutCacheModel, kInternalOperation)
#undef KESTRO_MEMORY_CHECKS

} // namespace kestro::sys::cpu
