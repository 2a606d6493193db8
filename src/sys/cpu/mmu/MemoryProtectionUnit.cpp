/*
 * Checks memory accesses against protection regions held in auxiliary registers; addresses pass
 * through unchanged, since the physical address is set equal to the virtual one. Translate first
 * runs Lookup, which finds the deciding region and its rights, then hands the result to Exec for
 * fetches or to Data for other accesses, and these either grant the access or record an exception.
 * A PermissionContext carries the rights, the violation flag and the parameter bits between these
 * steps. The register values live in the processor state, so a register write takes effect at the
 * next lookup, while aux_reg_write also drops cached translations when the regions are on.
 */
#include "sys/cpu/mmu/MemoryProtectionUnit.h"

#include <algorithm>

#include "../BuiltinUnits.h"
#include "AccessChecks.h"
#include "arch/Components.h"
#include "arch/conf/SimOptions.h"
#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"

namespace kestro::sys::cpu::mmu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

// The entries are bit positions that Bit() turns into masks. Lookup also uses the literal masks
// 0x1F8 (bits 8-3, all six rights) and 0x38 (bits 5-3, the user rights), so moving a position here
// means changing those too.
const MemoryProtectionUnit::MpuFormat MemoryProtectionUnit::mpu_fmt_tab[1] = {
    // name          Kr Kw Kx Ur Uw Ux
    {"MPUStandard", 8, 7, 6, 5, 4, 3},
};

namespace {

constexpr uint32_t kMpuBuild = aux::AUX_06D;
constexpr uint32_t kMpuEnable = aux::PID;
constexpr uint32_t kMpuEcr = aux::AUX_420;
constexpr uint32_t kMpuEfa = aux::AUX_421;
// Region n takes two consecutive registers, RDB then RDP: region 3 is at kFirstRegion + 6 and
// kFirstRegion + 7.
constexpr uint32_t kFirstRegion = aux::AUX_422;
constexpr uint32_t kLastRegion = aux::AUX_441;
// The valid bit of MPU_RDBn on Finch and on the other families.
constexpr uint32_t kFinchValid = 0x400;
constexpr uint32_t kValid = 0x1;

// The size code S of MPU_RDPn: bits 11-9 high, bits 1-0 low.
uint32_t SizeCode(uint32_t rdp) {
    // For rdp = 0x603 the high part is 3 and the low part is 3, giving 3 * 4 + 3 = 15. Callers add
    // one to get the exponent, so that region spans 2^16 bytes. The largest code, 31, gives 2^32,
    // which is why sizes are kept in 64 bits.
    return ((rdp >> 9) & 7) * 4 + (rdp & 3);
}

} // namespace

// The core must not be null, as it is dereferenced at once. Without an architecture or its mmu
// part the count stays 0, and Lookup then never finds a region.
MemoryProtectionUnit::MemoryProtectionUnit(Processor* core)
    : processor_(core), mpu_format_(&mpu_fmt_tab[0]), region_count_(0) {
    const arch::CoreArch* arch = core->core_arch();
    if (arch != nullptr && arch->mmu != nullptr) {
        // Only 16 region register pairs exist; the configuration clamps larger counts already.
        region_count_ = std::min(arch->mmu->mpu_regions, kMaxRegions);
    }
}

uint32_t MemoryProtectionUnit::Aux(uint32_t number) const {
    return processor_->state().auxs[number];
}

// Wren11 and Heron10 share one family because they record violations alike. Code that needs
// Heron10 alone, such as the follow-up checks in Exec and Data, has to ask for the ISA column
// itself.
MemoryProtectionUnit::Family MemoryProtectionUnit::family() const {
    switch (processor_->exception().GetIsaColumn()) {
    case exc::kColumnFinch:
        return kFinch;
    case exc::kColumnWren11:
    case exc::kColumnHeron10:
        return kWren11OrHeron10;
    default:
        return kOther;
    }
}

// A null core keeps the current processor. The region count is not worked out again here; it stays
// as the constructor set it.
void MemoryProtectionUnit::Configure(Processor* core) {
    if (core != nullptr) {
        processor_ = core;
    }
    KLOG_TO(processor_->logger(), log::kLevelInfo, "[MPU] CONFIG - NUM REGIONS:'%d'", region_count_);
}

// The value is only inspected, not stored, so the caller must have written the register
// beforehand.
bool MemoryProtectionUnit::Control(uint32_t value) {
    // Turning the regions off never narrows a right, so only an enable drops what is cached.
    if ((value & kRegionsEnabled) != 0) {
        processor_->DropCachedTranslations();
    }
    return true;
}

// Regions are tried in ascending order and the first valid one holding the address decides, so a
// lower number wins where regions overlap. Returns that region's number, or kNoRegion when the
// regions are off or none matches.
uint32_t MemoryProtectionUnit::Lookup(PermissionContext* context) const {
    Translation& t = *context->translation;
    t.physical_address = t.virtual_address;
    const uint64_t a = t.virtual_address;
    const uint32_t enable = Aux(kMpuEnable);
    const bool finch = family() == kFinch;
    const MpuFormat& f = *mpu_format_;
    const uint32_t kernel = Bit(f.kr) | Bit(f.kw) | Bit(f.kx);
    auto grant = [](uint32_t word) {
        // A word with Ur and Ux set, 0x28, yields 0x28 | 0x140 = 0x168, which adds Kr and Kx.
        const uint32_t p = word & 0x1F8;
        // Rights given to user mode hold in kernel mode as well.
        return p | ((p & 0x38) << 3);
    };
    if ((enable & kRegionsEnabled) == 0) {
        // With the regions off, Finch gets the three kernel rights, 0x1C0, and the other families
        // all six.
        context->permissions = finch ? kernel : 0x1F8;
        return kNoRegion;
    }
    const uint32_t page_log2 = processor_->sim_options().mem_block_log2;
    for (uint32_t n = 0; n < region_count_; ++n) {
        const uint32_t rdb = Aux(kFirstRegion + 2 * n);
        const uint32_t rdp = Aux(kFirstRegion + 2 * n + 1);
        if ((rdb & (finch ? kFinchValid : kValid)) == 0) {
            continue;
        }
        uint32_t exponent = SizeCode(rdp) + 1;
        if (!finch) {
            // Regions smaller than a page are widened to a full page. With page_log2 = 13, an
            // exponent of 11 becomes 13, and the base is then aligned to 8 KiB as well. CoversPage
            // relies on this.
            exponent = std::max(exponent, page_log2);
        }
        // The exponent is at least 1, so masking the base with the size also clears the valid bit
        // 0x1 of the other families.
        const uint64_t size = uint64_t{1} << std::min(exponent, 32u);
        // On Finch the valid bit lies inside the base field; it is no address bit.
        const uint64_t base = (finch ? rdb & ~kFinchValid : rdb) & ~(size - 1) & 0xFFFFFFFFu;
        if (a >= base && a < base + size) {
            // Finch keeps its rights in bits 5-3 of RDP; the shift moves them to the kernel
            // positions 8-6.
            context->permissions = finch ? (rdp & 0x38) << 3 : grant(rdp);
            return n;
        }
    }
    // Outside every region the enable register itself supplies the rights, except on Finch, where
    // nothing is granted.
    context->permissions = finch ? 0 : grant(enable);
    return kNoRegion;
}

// Tells whether the answer for one address holds for its whole page, which decides if the result
// may be reported as cacheable. Example: with 4 KiB pages, a deciding Finch region of 2 KiB at
// 0x2800 does not hold the page at 0x2000, so the result is false.
bool MemoryProtectionUnit::CoversPage(uint32_t vaddr, uint32_t region) const {
    if (family() != kFinch || (Aux(kMpuEnable) & kRegionsEnabled) == 0) {
        // Elsewhere no region is smaller than a page of the page translation cache.
        return true;
    }
    const uint32_t page_log2 = processor_->sim_options().mem_block_log2;
    const uint64_t page = vaddr & ~((uint64_t{1} << page_log2) - 1);
    // In 64 bits the end of the topmost page is 0x100000000 instead of wrapping to 0.
    const uint64_t page_end = page + (uint64_t{1} << page_log2);
    // The page is governed by one set of rights when the deciding region holds all of it and no
    // region before it reaches into it; without a deciding region no region may reach into it.
    const uint32_t last = region == kNoRegion ? region_count_ : region + 1;
    for (uint32_t n = 0; n < last; ++n) {
        const uint32_t rdb = Aux(kFirstRegion + 2 * n);
        if ((rdb & kFinchValid) == 0) {
            continue;
        }
        const uint64_t size = uint64_t{1} << std::min(SizeCode(Aux(kFirstRegion + 2 * n + 1)) + 1, 32u);
        const uint64_t base = (rdb & ~kFinchValid) & ~(size - 1) & 0xFFFFFFFFu;
        const bool reaches = base < page_end && page < base + size;
        const bool holds = base <= page && page_end <= base + size;
        if (n == region ? !holds : reaches) {
            return false;
        }
    }
    return true;
}

// An access that is neither fetch, read nor write needs both the read and the write right, so
// callers must compare against the full mask and not test for a nonzero overlap.
uint32_t MemoryProtectionUnit::NeededRights(const Translation& t) const {
    const MpuFormat& f = *mpu_format_;
    const bool user = (t.mode & kTranslationUser) != 0;
    switch (t.kind) {
    case Translation::kFetch:
        return Bit(user ? f.ux : f.kx);
    case Translation::kRead:
        return Bit(user ? f.ur : f.kr);
    case Translation::kWrite:
        return Bit(user ? f.uw : f.kw);
    default:
        return user ? Bit(f.ur) | Bit(f.uw) : Bit(f.kr) | Bit(f.kw);
    }
}

// Parameter bits are ORed together, so one exception can report several violations.
void MemoryProtectionUnit::Add(PermissionContext* context, ExceptionParamEnum param) const {
    context->violated = true;
    context->param |= processor_->exception().GetParamNumber(param);
}

// Both rules are tested even if the first is broken, so that the parameter names each of them.
void MemoryProtectionUnit::CheckData(PermissionContext* context) const {
    const Translation& t = *context->translation;
    const MemoryProxy* proxy = processor_->memory_proxy();
    if (ViolatesStackRule(processor_->state(), proxy, t, t.kind)) {
        Add(context, ExceptionParamEnum::StackCheck);
    }
    if (ViolatesCodeProtection(proxy, t.virtual_address)) {
        Add(context, ExceptionParamEnum::CodeProtect);
    }
}

uint32_t MemoryProtectionUnit::Exec(uint32_t region, PermissionContext* context) {
    Translation& t = *context->translation;
    const Family fam = family();
    // The follow-up parcels of a fetch on Heron are not held to the regions, nor cached.
    if (processor_->exception().GetIsaColumn() == exc::kColumnHeron10 &&
        (t.mode & kTranslationFollowUp) != 0) {
        t.mode |= kTranslationCacheable;
        return kTranslationDone;
    }
    const uint32_t needed = NeededRights(t);
    if ((context->permissions & needed) == needed) {
        t.mode |= kTranslationCacheable;
        return CoversPage(t.virtual_address, region) ? kTranslationDoneCacheable : kTranslationDone;
    }
    Add(context, ExceptionParamEnum::MemoryProtectionUnit);
    exc::Exception& e = processor_->exception();
    uint32_t* auxs = processor_->state().auxs;
    if (fam == kFinch) {
        // The low byte holds the number of the refusing region; kNoRegion is cut to its low eight
        // bits.
        auxs[kMpuEcr] =
            e.GetEcrEncoding(ExceptionVectorEnum::MemoryProtectionViolation,
                             ExceptionCauseEnum::FetchProtectionViolation, ExceptionParamEnum::Zero) |
            (region & 0xFF);
        auxs[kMpuEfa] = processor_->state().pc;
        e.Vector(ExceptionVectorEnum::MemoryError)
            ->Cause(ExceptionCauseEnum::Zero)
            ->Param(ExceptionParamEnum::Zero);
        return kTranslationFailed;
    }
    if (fam == kWren11OrHeron10) {
        auxs[kMpuEcr] =
            e.GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation,
                             ExceptionCauseEnum::FetchProtectionViolation, ExceptionParamEnum::Zero) |
            (region & 0xFF);
    }
    e.Vector(ExceptionVectorEnum::ProtectionViolation)
        ->Cause(ExceptionCauseEnum::FetchProtectionViolation)
        ->ParamValue(context->param);
    return kTranslationFailed;
}

// Even when the regions grant the access, the stack and code protection rules can still refuse it.
uint32_t MemoryProtectionUnit::Data(uint32_t region, PermissionContext* context) {
    Translation& t = *context->translation;
    const Family fam = family();
    const ExceptionCauseEnum cause = ProtectionCauseOf(t.kind);
    exc::Exception& e = processor_->exception();
    const State& s = processor_->state();
    // Reads context->param when called, so every violation must have been added before.
    auto raise = [&]() {
        e.Vector(ExceptionVectorEnum::ProtectionViolation)->Cause(cause)->ParamValue(context->param & 0xFF);
        e.efa = t.virtual_address;
        e.eret = s.pc;
        return kTranslationFailed;
    };
    // The second part of a straddling read or write on Heron is not held to the regions.
    if (e.GetIsaColumn() == exc::kColumnHeron10 && (t.mode & kTranslationFollowUp) != 0 &&
        t.kind != Translation::kExchange) {
        CheckData(context);
        if (context->violated) {
            return raise();
        }
        t.mode |= kTranslationCacheable;
        return kTranslationDone;
    }
    const uint32_t needed = NeededRights(t);
    if ((context->permissions & needed) == needed) {
        CheckData(context);
        if (context->violated) {
            return raise();
        }
        t.mode |= kTranslationCacheable;
        return CoversPage(t.virtual_address, region) ? kTranslationDoneCacheable : kTranslationDone;
    }
    // Clears the parameter first, then collects the region violation together with any stack or
    // code protection violation.
    context->param = 0;
    Add(context, ExceptionParamEnum::MemoryProtectionUnit);
    CheckData(context);
    uint32_t* auxs = processor_->state().auxs;
    if (fam == kFinch) {
        auxs[kMpuEcr] = e.GetEcrEncoding(ExceptionVectorEnum::MemoryProtectionViolation, cause,
                                         ExceptionParamEnum::Zero) |
                        (region & 0xFF);
        auxs[kMpuEfa] = t.virtual_address;
        e.Vector(ExceptionVectorEnum::MemoryError)
            ->Cause(ExceptionCauseEnum::Zero)
            ->Param(ExceptionParamEnum::Zero);
        // On Finch the data address goes to the kMpuEfa register, while efa takes the pc and eret
        // the next pc. The raise lambda instead puts the data address in efa and the pc in eret.
        e.efa = s.pc;
        e.eret = s.next_pc;
        return kTranslationFailed;
    }
    if (fam == kWren11OrHeron10) {
        auxs[kMpuEcr] =
            e.GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation, cause, ExceptionParamEnum::Zero) |
            (region & 0xFF);
    }
    return raise();
}

uint32_t MemoryProtectionUnit::Translate(Translation* translation) {
    PermissionContext context{translation};
    const uint32_t region = Lookup(&context);
    return translation->kind == Translation::kFetch ? Exec(region, &context) : Data(region, &context);
}

uint32_t MemoryProtectionUnit::Translate(TranslationPair* pair) {
    return TranslateInTurn(pair);
}

// Probes an access without raising anything: 0 means allowed, otherwise the cause encoding is
// returned. The translation is still changed, as its physical address is filled in and its mode
// marked cacheable on success.
uint32_t MemoryProtectionUnit::Lookup(Translation* translation) const {
    PermissionContext context{translation};
    Lookup(&context);
    const exc::Exception& e = processor_->exception();
    const bool allowed = (context.permissions & NeededRights(*translation)) == NeededRights(*translation);
    if (translation->kind == Translation::kFetch) {
        if (allowed) {
            translation->mode |= kTranslationCacheable;
            return 0;
        }
        return e.GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation,
                                ExceptionCauseEnum::FetchProtectionViolation,
                                ExceptionParamEnum::MemoryProtectionUnit);
    }
    CheckData(&context);
    if (allowed && !context.violated) {
        translation->mode |= kTranslationCacheable;
        return 0;
    }
    // A probe knows reads and writes: anything else is probed as a write.
    const bool read = translation->kind == Translation::kRead;
    return e.GetEcrEncoding(ExceptionVectorEnum::ProtectionViolation,
                            read ? ExceptionCauseEnum::LoadTLBfault : ExceptionCauseEnum::StoreTLBfault,
                            allowed ? ExceptionParamEnum::Zero : ExceptionParamEnum::MemoryProtectionUnit) |
           context.param;
}

// Accepts the enable register and the region registers; for any other number it returns false and
// changes nothing.
bool MemoryProtectionUnit::aux_reg_write(uint32_t number, uint32_t value) {
    if (number != kMpuEnable && (number < kFirstRegion || number > kLastRegion)) {
        return false;
    }
    processor_->state().auxs[number] = value;
    // Runs after the store and passes the current enable value, so changing a region while the
    // regions are on also drops cached translations. Changes made while they are off are covered
    // by the drop on enabling.
    Control(Aux(kMpuEnable));
    return true;
}

// Accepts more than the write does: the build register and the range from kMpuEcr on can be read
// too. On false, value is left untouched.
bool MemoryProtectionUnit::aux_reg_read(uint32_t number, uint32_t* value) {
    if (number != kMpuBuild && number != kMpuEnable && (number < kMpuEcr || number > kLastRegion)) {
        return false;
    }
    *value = Aux(number);
    return true;
}

// Makes the same registration as kRegistered below, under the same key.
void RegisterMemoryProtectionUnit() {
    MemoryUnitInterface::RegisterUnit<MemoryProtectionUnit>(MemoryUnitInterface::kMpu);
}

namespace {

// Registered when the program starts as well, so that a configuration naming this unit is
// accepted before the first core is built.
const bool kRegistered = MemoryUnitInterface::RegisterUnit<MemoryProtectionUnit>(MemoryUnitInterface::kMpu);

} // namespace

} // namespace kestro::sys::cpu::mmu
