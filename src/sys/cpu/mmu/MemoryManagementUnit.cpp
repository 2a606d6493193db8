/*
 * Models a paged memory unit with a large set-associative table, the JTLB, and two small tables
 * for fetches and data that hold copies of its entries. A translation looks in the small table
 * first, then in the JTLB, whose hit is copied down; a miss or a missing right fills the exception
 * record and prepares TLB_PD0 for the handler. Software fills the JTLB through auxiliary registers
 * and commands. Decoded instructions and page caches elsewhere in the core depend on these tables,
 * so removing or replacing an entry must also purge its page. Configure has to run before
 * translations or commands.
 */
#include "sys/cpu/mmu/MemoryManagementUnit.h"

#include "../BuiltinUnits.h"
#include "AccessChecks.h"
#include "arch/Components.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "util/Number.h"

namespace kestro::sys::cpu::mmu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

// clang-format off
const MemoryManagementUnit::PdFormat MemoryManagementUnit::pd_fmt_tab[kFormatCount] = {
    // name        kind page    log2 VPN         PPN         ASID  shared C    attr   V   G  S   Kr Kw Kx Ur Uw Ux C  R/W    X     valid
    {"Compat8K",   1, 0x2000, 13, 0x7FFFE000, 0xFFFFE000, 0xFF, 0x1F, 0x4, 0x1FC, 10, 8, 31, 8, 7, 6, 5, 4, 3, 2, 0x1B0, 0x48, 0x400},
    {"Normal1K",   2, 0x400,  10, 0x7FFFFC00, 0xFFFFFC00, 0xFF, 0x1F, 0x1, 0x7F,  9,  8, 31, 6, 5, 4, 3, 2, 1, 0, 0x6C,  0x12, 0x200},
    {"Normal2K",   2, 0x800,  11, 0x7FFFF800, 0xFFFFF800, 0xFF, 0x1F, 0x1, 0x7F,  9,  8, 31, 6, 5, 4, 3, 2, 1, 0, 0x6C,  0x12, 0x200},
    {"Normal4K",   2, 0x1000, 12, 0x7FFFF000, 0xFFFFF000, 0xFF, 0x1F, 0x1, 0x7F,  9,  8, 31, 6, 5, 4, 3, 2, 1, 0, 0x6C,  0x12, 0x200},
    {"Normal8K",   2, 0x2000, 13, 0x7FFFE000, 0xFFFFE000, 0xFF, 0x1F, 0x1, 0x7F,  9,  8, 31, 6, 5, 4, 3, 2, 1, 0, 0x6C,  0x12, 0x200},
    {"Normal16K",  2, 0x4000, 14, 0x7FFFC000, 0xFFFFC000, 0xFF, 0x1F, 0x1, 0x7F,  9,  8, 31, 6, 5, 4, 3, 2, 1, 0, 0x6C,  0x12, 0x200},
};
// clang-format on

MemoryManagementUnit::MemoryManagementUnit(Processor* core) : core_(core), pd_format_(&pd_fmt_tab[0]) {
    const arch::CoreArch* arch = core_->core_arch();
    if (arch != nullptr && arch->mmu != nullptr) {
        mmu_version_ = arch->mmu->version;
    }
}

// Gives direct access to the stored register. Writing through it skips the side effects of
// aux_reg_write, such as dropping cached translations when PID changes.
uint32_t& MemoryManagementUnit::Aux(uint32_t number) const {
    return core_->state().auxs[number];
}

void MemoryManagementUnit::Configure(Processor* core) {
    if (core != nullptr) {
        core_ = core;
    }
    const arch::CoreArch* arch = core_->core_arch();
    const arch::MmuArch* component = arch != nullptr ? arch->mmu : nullptr;
    // Without an MMU component the table gets 128 sets of 2 ways, 256 entries. Both numbers must
    // be powers of two, because sets and ways are picked by masks and shifts.
    sets_ = component != nullptr ? component->GetJTLBSets() : 128;
    ways_ = component != nullptr ? component->GetJTLBWays() : 2;
    ways_log2_ = util::IndexOfHighestSetBit(ways_);
    jtlb_.clear();
    index_ranges_.Clear();
    // Zero makes the test va >= enabled_bit_ true for each address, so nothing is translated until
    // Control turns the unit on.
    enabled_bit_ = 0;
    enabled_ = false;

    // Three separate index ranges are valid for the commands: the JTLB from 0, then the fetch and
    // the data micro-TLB at their own fixed starts.
    index_ranges_.Insert(0, JtlbEntries() - 1);
    index_ranges_.Insert(kItlbFirstIndex, kItlbFirstIndex + kItlbEntries - 1);
    index_ranges_.Insert(kDtlbFirstIndex, kDtlbFirstIndex + kDtlbEntries - 1);

    if (mmu_version_ >= 3 && component != nullptr) {
        // The search skips row 0, which has the same page size as Normal8K: a version 3 unit with
        // 0x2000-byte pages must get Normal8K, not Compat8K. A page size found in no row leaves
        // the format unchanged.
        for (int row = 1; row < kFormatCount; ++row) {
            if (pd_fmt_tab[row].page_size == component->GetPageSize()) {
                pd_format_ = &pd_fmt_tab[row];
                break;
            }
        }
    }
    const PdFormat& f = *pd_format_;
    // These are the flag bits an entry must carry besides its page number. For Compat8K, valid is
    // bit 10 and global bit 8, so global_match_ is 0x500.
    global_match_ = Bit(f.v_bit) | Bit(f.g_bit);
    shared_match_ = Bit(f.v_bit) | Bit(f.s_bit);
    // The registers were just reset: no shared library is accessible until SASID is written.
    sasid_ = Aux(aux::AUX_40E);
    KLOG_TO(core_->logger(), log::kLevelInfo,
            "[MMU] CONFIG - PD-FORMAT: '%s' VERSION:'%d' SETS:'%d' WAYS:'%d'", f.name, mmu_version_, sets_,
            ways_);
    jtlb_.assign(JtlbEntries(), EntryTLB{});
    for (EntryTLB& entry : itlb_) {
        entry = EntryTLB{};
    }
    for (EntryTLB& entry : dtlb_) {
        entry = EntryTLB{};
    }
}

bool MemoryManagementUnit::Control(uint32_t value) {
    const PdFormat& f = *pd_format_;
    // The bit itself is kept, not a flag, so that one comparison serves both states: when it is
    // set, addresses below kEnableBit are translated and those from it upwards are not.
    enabled_bit_ = value & kEnableBit;
    enabled_ = enabled_bit_ != 0;
    shared_enabled_ = (value & kSharedEnableBit) != 0;
    // Combines the address space number with the valid bit, ready for Matches to compare. In
    // Compat8K, number 5 gives 0x405.
    process_match_ = (value & f.asid_mask) | f.valid_mask;
    shared_match_ = shared_enabled_ ? Bit(f.v_bit) | Bit(f.s_bit) : 0;
    KLOG_TO(core_->logger(), log::kLevelDebug2, "[MMU] ENABLED:%d ASID:0x%08x SASID:0x%08x", enabled_ ? 1 : 0,
            value & f.asid_mask, sasid_);
    // Translations cached under the former address space or enable state would otherwise go on
    // being used.
    core_->DropCachedTranslations();
    PostPendingAction(&core_->state(), kPendingMmuReturn);
    // This lasts only when Control is called on its own: aux_reg_write stores the full value again
    // right afterwards.
    Aux(aux::PID) &= ~kEnableBit;
    return true;
}

// An entry matches as global, as shared, or as private to the current address space. The
// comparisons cover the whole word, so a stray flag bit prevents a match. In Compat8K, address
// 0x6123 has page number 0x6000; it matches a global entry 0x6500 under any address space number,
// and a private entry 0x6405 only under number 5.
bool MemoryManagementUnit::Matches(const EntryTLB& entry, uint32_t va) const {
    const PdFormat& f = *pd_format_;
    if ((entry.pd0 & f.valid_mask) == 0) {
        return false;
    }
    const uint32_t vpn = va & f.vpn_mask;
    const uint32_t without_asid = entry.pd0 & ~f.asid_mask;
    if (without_asid == (vpn | global_match_)) {
        return true;
    }
    // The low bits of a shared entry select one bit of sasid_ in place of an address space number:
    // index 3 needs sasid_ to contain 0x8.
    if (shared_enabled_ && without_asid == (vpn | shared_match_) &&
        ((sasid_ >> (entry.pd0 & f.shared_index_mask)) & 1) != 0) {
        return true;
    }
    return entry.pd0 == (vpn | process_match_);
}

// Returns a pointer into the table itself, which is good only until that slot is replaced or
// invalidated.
const MemoryManagementUnit::EntryTLB* MemoryManagementUnit::SearchMicro(TLBKind kind, uint32_t va) const {
    const EntryTLB* tlb = kind == kItlb ? itlb_ : dtlb_;
    const uint32_t count = kind == kItlb ? kItlbEntries : kDtlbEntries;
    for (uint32_t i = 0; i < count; ++i) {
        if (Matches(tlb[i], va)) {
            return &tlb[i];
        }
    }
    return nullptr;
}

const MemoryManagementUnit::EntryTLB* MemoryManagementUnit::SearchJtlb(uint32_t va) const {
    if (jtlb_.empty()) {
        return nullptr;
    }
    // The lowest page number bits choose the set. With 8K pages and 128 sets, 0x6123 >> 13 is 3;
    // with 2 ways, set 3 occupies entries 6 and 7.
    const uint32_t set = (va >> pd_format_->page_size_log2) & (sets_ - 1);
    const EntryTLB* ways = &jtlb_[set << ways_log2_];
    for (uint32_t w = 0; w < ways_; ++w) {
        if (Matches(ways[w], va)) {
            return &ways[w];
        }
    }
    return nullptr;
}

// Slots are reused in turn, each table with its own counter. The result points to the new copy, so
// the caller goes on with the micro entry, not the JTLB one.
const MemoryManagementUnit::EntryTLB* MemoryManagementUnit::ReplaceMicro(TLBKind kind,
                                                                         const EntryTLB& entry) {
    EntryTLB* tlb = kind == kItlb ? itlb_ : dtlb_;
    uint32_t& next = kind == kItlb ? itlb_next_ : dtlb_next_;
    EntryTLB& victim = tlb[next];
    if ((victim.pd0 & pd_format_->valid_mask) != 0) {
        const uint32_t page = victim.pd0 & pd_format_->vpn_mask;
        // Only the last holder of a translation takes it out of the page caches.
        if (SearchJtlb(page) == nullptr) {
            PurgePage(kind, page);
        }
    }
    victim = entry;
    next = (next + 1) % (kind == kItlb ? kItlbEntries : kDtlbEntries);
    return &victim;
}

// Makes the core forget what it cached for one page. The kind decides what goes: fetch ranges for
// the fetch table, page cache entries for the data table.
void MemoryManagementUnit::PurgePage(TLBKind kind, uint32_t page) {
    const uint32_t size = pd_format_->page_size;
    if (kind == kItlb) {
        // Decoded instructions go whether or not the fetch table still held the page: they are
        // trusted again as soon as the fetch table maps the page anew, maybe to other memory.
        core_->DropFetchRange(page, size);
    } else {
        core_->page_cache().Purge(kPageCacheAll, static_cast<vaddr_t>(page),
                                  static_cast<vaddr_t>(page + size));
    }
}

// Only the valid bit is cleared; the rest of the entry can still be seen by TlbRead. An entry
// already invalid is left alone, so its page is not purged a second time.
void MemoryManagementUnit::InvalidateMicroTlbEntry(TLBKind kind, uint32_t index) {
    EntryTLB& entry = kind == kItlb ? itlb_[index] : dtlb_[index];
    if ((entry.pd0 & pd_format_->valid_mask) == 0) {
        return;
    }
    PurgePage(kind, entry.pd0 & pd_format_->vpn_mask);
    entry.pd0 &= ~pd_format_->valid_mask;
}

// Leaves in TLB_PD0 the first word of the private entry that would match this address, so a miss
// handler need not build it. In Compat8K with address space 5, address 0x6123 gives 0x6405.
void MemoryManagementUnit::LoadMissValue(uint32_t va) {
    Aux(aux::TLB_PD0) = (va & pd_format_->vpn_mask) | process_match_;
}

bool MemoryManagementUnit::IsMachineCheckRecorded() const {
    const exc::Exception& e = core_->exception();
    return e.vector_number == e.GetVectorNumber(ExceptionVectorEnum::MachineCheck);
}

uint32_t MemoryManagementUnit::EncodePermissionViolationErrorParameter(TranslationContext* context) const {
    return OrParamNumber(core_->exception(), ExceptionParamEnum::MemoryManagementUnit, &context->param);
}

uint32_t MemoryManagementUnit::EncodeProtectionViolationErrorParameter(TranslationContext* context) const {
    return OrParamNumber(core_->exception(), ExceptionParamEnum::StackCheck, &context->param);
}

void MemoryManagementUnit::RaiseProtection(const TranslationContext& context) const {
    RecordProtectionViolation(core_->exception(), *context.translation, context.param, core_->state().pc);
}

// Handles fetches: untranslated addresses first, then table search, then the execute right.
// Failures fill the exception record but leave efa and eret unchanged.
uint32_t MemoryManagementUnit::TranslateFetch(TranslationContext* context) {
    Translation& t = *context->translation;
    const uint32_t va = t.virtual_address;
    if (va >= enabled_bit_) {
        t.physical_address = va;
        if (va >= kUncachedBase) {
            return kTranslationDone;
        }
        t.mode |= kTranslationCacheable;
        return kTranslationDoneCacheable;
    }
    const EntryTLB* entry = SearchMicro(kItlb, va);
    // The JTLB is searched only after a micro-TLB miss, and a hit there is copied so that the next
    // fetch from the page finds it at once.
    if (entry == nullptr && (entry = SearchJtlb(va)) != nullptr) {
        entry = ReplaceMicro(kItlb, *entry);
    }
    exc::Exception& e = core_->exception();
    if (entry == nullptr) {
        // A recorded machine check keeps its vector and cause, yet the fetch still fails and
        // TLB_PD0 is still loaded.
        if (!IsMachineCheckRecorded()) {
            e.Vector(ExceptionVectorEnum::InstructionTlbMiss)
                ->Cause(ExceptionCauseEnum::FetchTlbMiss)
                ->Param(ExceptionParamEnum::Zero);
        }
        LoadMissValue(va);
        return kTranslationFailed;
    }
    const PdFormat& f = *pd_format_;
    // The page frame comes from the entry and the offset from the address. With 8K pages, frame
    // 0x12340000 and address 0x6123 give 0x12340123.
    t.physical_address = (entry->pd1 & f.ppn_mask) | (va & ~f.ppn_mask);
    context->attributes = entry->pd1 & f.attribute_mask;
    const bool cacheable = (entry->pd1 & f.cacheable_mask) != 0;
    if (cacheable) {
        t.mode |= kTranslationCacheable;
    }
    // One of the needed rights is enough for a fetch, whereas TranslateData asks for all of them.
    if ((context->attributes & NeededRights(f, t)) != 0) {
        return cacheable ? kTranslationDoneCacheable : kTranslationDone;
    }
    EncodePermissionViolationErrorParameter(context);
    e.Vector(ExceptionVectorEnum::ProtectionViolation)
        ->Cause(ExceptionCauseEnum::FetchProtectionViolation)
        ->Param(ExceptionParamEnum::MemoryManagementUnit);
    LoadMissValue(va);
    return kTranslationFailed;
}

uint32_t MemoryManagementUnit::TranslateData(TranslationContext* context) {
    Translation& t = *context->translation;
    const uint32_t va = t.virtual_address;
    const MemoryProxy* proxy = core_->memory_proxy();
    if (va >= enabled_bit_) {
        t.physical_address = va;
        // The stack rule holds even for addresses that bypass the tables. TLB_PD0 stays untouched
        // here, as no entry is involved.
        if (ViolatesStackRule(core_->state(), proxy, t, t.kind)) {
            EncodeProtectionViolationErrorParameter(context);
            RaiseProtection(*context);
            return kTranslationFailed;
        }
        if (va >= kUncachedBase) {
            return kTranslationDone;
        }
        t.mode |= kTranslationCacheable;
        return kTranslationDoneCacheable;
    }
    const EntryTLB* entry = SearchMicro(kDtlb, va);
    if (entry == nullptr && (entry = SearchJtlb(va)) != nullptr) {
        entry = ReplaceMicro(kDtlb, *entry);
    }
    const PdFormat& f = *pd_format_;
    // Holds the outcome the access will have if no check stops it. Until an entry is found it
    // stays at failed, which the code below reads as a TLB miss.
    uint32_t tentative = kTranslationFailed;
    if (entry != nullptr) {
        t.physical_address = (entry->pd1 & f.ppn_mask) | (va & ~f.ppn_mask);
        context->attributes = entry->pd1 & f.attribute_mask;
        const bool cacheable = (entry->pd1 & f.cacheable_mask) != 0;
        if (cacheable) {
            t.mode |= kTranslationCacheable;
        }
        tentative = cacheable ? kTranslationDoneCacheable : kTranslationDone;
    }
    // A stack violation goes before a TLB miss, a TLB miss before a permission violation.
    const bool stack = ViolatesStackRule(core_->state(), proxy, t, t.kind);
    if (stack) {
        // The pair version of Translate reads this flag to leave the second page alone.
        context->stack_violation = true;
        EncodeProtectionViolationErrorParameter(context);
        // With a mapped page the stack violation is raised at once. On a miss control goes on to
        // the block below, which records the stack violation in place of the miss.
        if (tentative != kTranslationFailed) {
            RaiseProtection(*context);
            LoadMissValue(va);
            return kTranslationFailed;
        }
    }
    exc::Exception& e = core_->exception();
    if (tentative == kTranslationFailed) {
        // A machine check already recorded is never replaced by a TLB miss.
        if (!IsMachineCheckRecorded()) {
            if (stack) {
                e.Vector(ExceptionVectorEnum::ProtectionViolation)
                    ->Cause(ProtectionCauseOf(t.kind))
                    ->ParamValue(context->param & 0xFF);
            } else {
                e.Vector(ExceptionVectorEnum::DataTlbMiss)
                    ->Cause(ProtectionCauseOf(t.kind))
                    ->Param(ExceptionParamEnum::Zero);
            }
        }
        // The address, the return point and TLB_PD0 are set whichever vector stands in the record.
        e.efa = va;
        e.eret = core_->state().pc;
        LoadMissValue(va);
        return kTranslationFailed;
    }
    const uint32_t needed = NeededRights(f, t);
    // All needed rights must be present, so an access that needs two fails when the entry grants
    // one.
    if ((context->attributes & needed) == needed) {
        return tentative;
    }
    EncodePermissionViolationErrorParameter(context);
    RaiseProtection(*context);
    LoadMissValue(va);
    return kTranslationFailed;
}

uint32_t MemoryManagementUnit::Translate(Translation* translation) {
    TranslationContext context{translation};
    return translation->kind == Translation::kFetch ? TranslateFetch(&context) : TranslateData(&context);
}

// Translates an access that touches two pages. When the first page ends it, outcome[1] is not
// written and the first outcome is returned; otherwise the return value is that of the second
// page, and a permission failure of the first shows in outcome[0].
uint32_t MemoryManagementUnit::Translate(TranslationPair* pair) {
    TranslationContext first{&pair->first};
    pair->outcome[0] =
        pair->first.kind == Translation::kFetch ? TranslateFetch(&first) : TranslateData(&first);
    const exc::Exception& e = core_->exception();
    // A machine check, a stack violation or a TLB miss of the first page ends the access; a
    // permission violation goes on, so that a miss of the second page is what is reported.
    if (IsMachineCheckRecorded() || first.stack_violation ||
        (pair->outcome[0] == kTranslationFailed &&
         e.vector_number == e.GetVectorNumber(ExceptionVectorEnum::DataTlbMiss))) {
        return pair->outcome[0];
    }
    pair->second.mode |= kTranslationFollowUp;
    pair->outcome[1] = Translate(&pair->second);
    return pair->outcome[1];
}

// Answers a probe with the same matching rules as Translate but without side effects on the
// tables: a JTLB hit is not copied to a micro-TLB, TLB_PD0 stays as it is, and the result is
// returned instead of recorded.
uint32_t MemoryManagementUnit::Lookup(Translation* t) const {
    const PdFormat& f = *pd_format_;
    const uint32_t va = t->virtual_address;
    const bool fetch = t->kind == Translation::kFetch;
    const bool stack = !fetch && ViolatesStackRule(core_->state(), core_->memory_proxy(), *t, t->kind);
    if (va >= enabled_bit_) {
        t->physical_address = va;
        if (!stack && va < kUncachedBase) {
            t->mode |= kTranslationCacheable;
        }
        // Rights are passed as granted because an untranslated address has no entry to check; only
        // the stack rule can refuse it.
        return ProbeAnswer(core_->exception(), *t, stack, ProbeFound::kUntranslated, true);
    }
    const EntryTLB* entry = SearchMicro(fetch ? kItlb : kDtlb, va);
    if (entry == nullptr) {
        entry = SearchJtlb(va);
    }
    if (entry == nullptr) {
        return ProbeAnswer(core_->exception(), *t, stack, ProbeFound::kMiss, false);
    }
    t->physical_address = (entry->pd1 & f.ppn_mask) | (va & ~f.ppn_mask);
    if ((entry->pd1 & f.cacheable_mask) != 0) {
        t->mode |= kTranslationCacheable;
    }
    const uint32_t needed = NeededRights(f, *t);
    return ProbeAnswer(core_->exception(), *t, stack, ProbeFound::kMapped,
                       (entry->pd1 & f.attribute_mask & needed) == needed);
}

// ---------------------------------------------------------------------------------------------
// Registers and commands

bool MemoryManagementUnit::IsValidIndex(uint32_t index) const {
    return index_ranges_.Contains(index);
}

// Returns false for a register this unit does not own and for a command it does not accept. The
// second case has also entered a machine check by then.
bool MemoryManagementUnit::aux_reg_write(uint32_t number, uint32_t value) {
    switch (number) {
    case aux::TLB_PD0:
    case aux::TLB_PD1:
    case aux::SCRATCH_DATA0:
        Aux(number) = value;
        return true;
    case aux::TLB_Index:
        // Software sets the index but cannot change the error bit, which keeps its value until a
        // command updates it.
        Aux(number) = (value & kIndexMask) | (Aux(number) & kIndexError);
        return true;
    case aux::PID:
        // Writing the same value again skips Control, and with it the loss of all cached
        // translations.
        if (value != Aux(number)) {
            Control(value);
        }
        // Must follow Control, which clears the enable bit in the stored register.
        Aux(number) = value;
        return true;
    case aux::AUX_40E:
        // Shared entries that matched may stop matching and others start: the cached
        // translations made under the old mask are dropped.
        if (value != sasid_) {
            sasid_ = value;
            core_->DropCachedTranslations();
            PostPendingAction(&core_->state(), kPendingMmuReturn);
        }
        Aux(number) = value;
        return true;
    case aux::TLB_Command:
        break;
    default:
        return false;
    }
    Aux(aux::TLB_Command) = value;
    const bool second_version = mmu_version_ >= 2;
    switch (value) {
    case kCmdWrite:
        TlbWrite(kInvalidateMicroTlbs);
        return true;
    case kCmdRead:
        TlbRead();
        return true;
    case kCmdGetIndex:
        TlbGetIndex();
        return true;
    case kCmdProbe:
        TlbProbe();
        return true;
    case kCmdWriteNI:
        // A first-version unit does not know this command and goes on to the machine check, as for
        // an unknown value.
        if (second_version) {
            TlbWrite(kKeepMicroTlbs);
            return true;
        }
        break;
    case kCmdIVUTLB:
        if (second_version) {
            UtlbClear();
            return true;
        }
        break;
    default:
        break;
    }
    exc::Exception& e = core_->exception();
    e.Vector(ExceptionVectorEnum::MachineCheck)
        ->Cause(ExceptionCauseEnum::Zero)
        ->Param(ExceptionParamEnum::Zero);
    // No data address is at fault, so efa takes the pc of the instruction as well.
    e.efa = core_->state().pc;
    e.eret = core_->state().pc;
    // The exception is entered right here, whereas the translation methods only fill the record.
    core_->EnterException();
    return false;
}

bool MemoryManagementUnit::aux_reg_read(uint32_t number, uint32_t* value) {
    switch (number) {
    case aux::TLB_PD0:
    case aux::TLB_PD1:
    case aux::TLB_Index:
    case aux::PID:
    case aux::AUX_40E:
    case aux::SCRATCH_DATA0:
        *value = Aux(number);
        return true;
    default:
        return false;
    }
}

// Stores TLB_PD0 and TLB_PD1 in the JTLB slot named by TLB_Index, then removes what the core still
// caches through the old entry. The action decides whether the micro-TLBs are emptied too.
void MemoryManagementUnit::TlbWrite(MicroTLBAction action) {
    // The replacement way advances with each write, even one that is then turned down for its
    // index. With 2 ways it alternates between 0 and 1.
    victim_way_ = (victim_way_ + 1) & (ways_ - 1);
    const uint32_t index = Aux(aux::TLB_Index) & kIndexMask;
    // Micro-TLB entries cannot be written. With 256 JTLB entries, index 512 is valid and ignored
    // without an error, while index 300 sets the error bit.
    if (index >= JtlbEntries()) {
        if (!IsValidIndex(index)) {
            Aux(aux::TLB_Index) |= kIndexError;
        }
        return;
    }
    EntryTLB& slot = jtlb_[index];
    // The old entry is copied before the slot is overwritten, since its page must be compared and
    // purged further down.
    const EntryTLB old = slot;
    slot = EntryTLB{Aux(aux::TLB_PD0), Aux(aux::TLB_PD1)};
    const PdFormat& f = *pd_format_;
    bool in_itlb = false;
    bool in_dtlb = false;
    auto note = [&](const EntryTLB& entry, bool* held) {
        *held = *held || ((entry.pd0 & f.valid_mask) != 0 && entry.pd0 == old.pd0);
    };
    for (uint32_t i = 0; i < kItlbEntries; ++i) {
        // This has to come before the invalidation, which clears the valid bit that the test
        // relies on.
        note(itlb_[i], &in_itlb);
        if (action == kInvalidateMicroTlbs) {
            InvalidateMicroTlbEntry(kItlb, i);
        }
    }
    for (uint32_t i = 0; i < kDtlbEntries; ++i) {
        note(dtlb_[i], &in_dtlb);
        if (action == kInvalidateMicroTlbs) {
            InvalidateMicroTlbEntry(kDtlb, i);
        }
    }
    if ((old.pd0 & f.valid_mask) != 0) {
        const uint32_t page = old.pd0 & f.vpn_mask;
        // A page the micro-TLB held needs no purge here. Either the invalidation above has purged
        // it, or the kept micro entry still maps it and ReplaceMicro or InvalidateMicroTlbEntry
        // deals with it later.
        if (!in_itlb) {
            PurgePage(kItlb, page);
        }
        if (!in_dtlb) {
            PurgePage(kDtlb, page);
        }
    }
}

// Copies the entry named by TLB_Index into TLB_PD0 and TLB_PD1. An invalid index sets the error
// bit and zeroes both registers, so no former contents are taken for a result.
void MemoryManagementUnit::TlbRead() {
    const uint32_t index = Aux(aux::TLB_Index) & kIndexMask;
    if (!IsValidIndex(index)) {
        Aux(aux::TLB_Index) |= kIndexError;
        Aux(aux::TLB_PD0) = 0;
        Aux(aux::TLB_PD1) = 0;
        return;
    }
    const PdFormat& f = *pd_format_;
    // The micro-TLB indices are decoded before the JTLB whatever its size: with more than 512
    // JTLB entries a read of 512 to 515 (or, above 1024, of 1024 to 1031) shows the micro entry
    // although a write of the same index reaches the JTLB.
    EntryTLB entry;
    if (index >= kItlbFirstIndex && index < kItlbFirstIndex + kItlbEntries) {
        // The low four bits give the slot: index 513 reads slot 1, and index 1030 slot 6 of the
        // data table.
        entry = itlb_[index & 0xF];
        // Only the local copy loses the read and write rights, which have no use in the fetch
        // table; the stored entry keeps them.
        entry.pd1 &= ~f.rw_mask;
    } else if (index >= kDtlbFirstIndex && index < kDtlbFirstIndex + kDtlbEntries) {
        entry = dtlb_[index & 0xF];
        entry.pd1 &= ~f.x_mask;
    } else {
        entry = jtlb_[index];
    }
    Aux(aux::TLB_PD0) = entry.pd0;
    Aux(aux::TLB_PD1) = entry.pd1;
}

// Proposes where to write the entry in TLB_PD0: the first invalid way of its set or, in a full
// set, the way whose turn it is. For PD0 0x6405 with 8K pages, 2 ways and victim way 1, set 3
// gives index 1 | 3 << 1, which is 7. Asking again without a write in between gives the same
// answer.
void MemoryManagementUnit::TlbGetIndex() {
    const uint32_t set = (Aux(aux::TLB_PD0) >> pd_format_->page_size_log2) & (sets_ - 1);
    uint32_t way = victim_way_;
    for (uint32_t w = 0; w < ways_; ++w) {
        if ((jtlb_[(set << ways_log2_) + w].pd0 & pd_format_->valid_mask) == 0) {
            way = w;
            break;
        }
    }
    const uint32_t index = way | set << ways_log2_;
    Aux(aux::TLB_Index) = index;
    KLOG_TO(core_->logger(), log::kLevelDebug2, "[MMU] kCmdTLBGetIndex - PD0:0x%08x - set:%d way:%d idx:%d",
            Aux(aux::TLB_PD0), set, way, index);
}

// Searches the whole JTLB, not just one set, so that duplicates are noticed. One match leaves its
// index in TLB_Index with the error bit clear.
void MemoryManagementUnit::TlbProbe() {
    const PdFormat& f = *pd_format_;
    const uint32_t key = Aux(aux::TLB_PD0);
    const uint32_t vpn = key & f.vpn_mask;
    // The address space number comes from TLB_PD0, not from the current PID, so entries of another
    // process can be probed. The valid bit is added, so software may leave it out.
    const uint32_t private_key = f.valid_mask | (key & (f.vpn_mask | f.asid_mask));
    uint32_t matches = 0;
    uint32_t last_set = 0;
    uint32_t last_way = 0;
    for (uint32_t index = 0; index < JtlbEntries(); ++index) {
        const EntryTLB& entry = jtlb_[index];
        if ((entry.pd0 & f.valid_mask) == 0) {
            continue;
        }
        const uint32_t without_asid = entry.pd0 & ~f.asid_mask;
        const bool match = without_asid == (vpn | global_match_) ||
                           (shared_enabled_ && without_asid == (vpn | shared_match_) &&
                            ((sasid_ >> (entry.pd0 & f.shared_index_mask)) & 1) != 0) ||
                           entry.pd0 == private_key;
        if (match) {
            ++matches;
            last_set = index >> ways_log2_;
            last_way = index & (ways_ - 1);
            Aux(aux::TLB_Index) = index;
        }
    }
    if (matches == 0) {
        Aux(aux::TLB_Index) = kIndexError;
    } else if (matches > 1) {
        // Bit 0 beside the error bit tells several matches from none, and the index of the last
        // match is overwritten.
        Aux(aux::TLB_Index) = kIndexError | 1;
    }
    KLOG_TO(core_->logger(), log::kLevelDebug2,
            "[MMU] kCmdTLBProbe - # of matches:%d - set:%d way:%d - TLBIndex:0x%08x - AUX_TLB_PD0:0x%08x",
            matches, last_set, last_way, Aux(aux::TLB_Index), key);
}

// Empties both micro-TLBs and purges their pages but keeps the JTLB, from which later accesses
// fill them again.
void MemoryManagementUnit::UtlbClear() {
    for (uint32_t i = 0; i < kItlbEntries; ++i) {
        InvalidateMicroTlbEntry(kItlb, i);
    }
    for (uint32_t i = 0; i < kDtlbEntries; ++i) {
        InvalidateMicroTlbEntry(kDtlb, i);
    }
    PostPendingAction(&core_->state(), kPendingMmuReturn);
}

void RegisterFirstGenerationMmu() {
    MemoryUnitInterface::RegisterUnit<MemoryManagementUnit>(MemoryUnitInterface::kFirstGenerationMmu);
}

namespace {

// Registered when the program starts as well, so that a configuration naming this unit is
// accepted before the first core is built.
const bool kRegistered =
    MemoryUnitInterface::RegisterUnit<MemoryManagementUnit>(MemoryUnitInterface::kFirstGenerationMmu);

} // namespace

} // namespace kestro::sys::cpu::mmu
