// The co-simulation API's access to a Heron core's MMU: TLB entries by index, victim selection,
// and look-ups and translations that raise nothing.
#include "CosimLog.h"
#include "cosim/api/CosimRuntimeApi.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/mmu/MemoryManagementUnitHeron.h"

namespace kestro::cosim::CosimRuntimeApi {
namespace {

using sys::cpu::mmu::MemoryManagementUnitHeron;
using Entry = MemoryManagementUnitHeron::EntryTLB;

// These are the answers of cosimMmuLookup. Its early exits, for a core without an MMU or a kind
// that names no side, also answer kLookupMiss, so a miss does not prove that a TLB was searched.
constexpr uint32_t kLookupHit = 0;
constexpr uint32_t kLookupMiss = 1;
constexpr uint32_t kLookupMultiMatch = 2;
// Kinds 0 to 3 pass IsTlbKind. The victim calls cast the kind straight to the MMU's own TLBKind,
// so the two numberings have to stay in step.
constexpr uint32_t kTlbKinds = 4;

// The MMU of a core for a call that logs `line` (formatted with the rest) at debug level 3
// first; null when the core has none or the call's record is missing.
template <typename... Args>
MemoryManagementUnitHeron* Unit(cpuContext__* cpu, const char* function, const void* record, const char* line,
                                Args... args) {
    MemoryManagementUnitHeron* mmu = Handles::HeronMmu(cpu, function);
    // A non-null result therefore also vouches for the record, and callers write through it
    // without a second check. The victim calls have no record and pass the core handle in its
    // place.
    if (mmu == nullptr || !Handles::Buffer(record, function)) {
        return nullptr;
    }
    // Logging comes after both checks, so a rejected call leaves no access line. The arguments
    // have to match the conversions in the line, which is why callers cast indices and kinds to
    // int for %d.
    COSIM_LOG(reinterpret_cast<sys::cpu::Processor*>(cpu), COSIM_ACCESS_LEVEL, line, args...);
    return mmu;
}

// Copies just the four raw descriptor words. The decoded fields of the API's entry, such as
// virtual_page and tlb, are left alone, and cosimMmuLookup fills them itself.
void CopyWords(const Entry& from, MmuTlbEntry* to) {
    to->pd0 = from.pd0;
    to->pd0_ext = from.pd0_ext;
    to->pd1 = from.pd1;
    to->pd1_ext = from.pd1_ext;
}

bool ReadEntry(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry,
               MemoryManagementUnitHeron::TLBReadKind kind, const char* function, const char* line) {
    MemoryManagementUnitHeron* mmu = Unit(cpu, function, entry, line, static_cast<int>(index));
    Entry read;
    // The read goes into a local entry first, so when the MMU refuses the index the caller's
    // record keeps its old contents.
    if (mmu == nullptr || !mmu->TlbRead(kind, index, &read)) {
        return false;
    }
    CopyWords(read, entry);
    return true;
}

bool IsTlbKind(MmuTlbKind kind) {
    return kind < kTlbKinds;
}

} // namespace

bool Mmu::cosimMmuAccess(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry) {
    // Differs from cosimMmuTlbRead in the read kind it hands to TlbRead and in the name it logs;
    // both share ReadEntry.
    return ReadEntry(cpu, index, entry, MemoryManagementUnitHeron::kTlbReadAccess, "cosimMmuAccess",
                     "[COSIM] cosimMmuAccess - idx:%d ");
}

bool Mmu::cosimMmuTlbRead(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry) {
    return ReadEntry(cpu, index, entry, MemoryManagementUnitHeron::kTlbReadDebug, "cosimMmuTlbRead",
                     "[COSIM] cosimMmuTlbRead - idx:%d ");
}

bool Mmu::cosimMmuTlbWriteRaw(cpuContext__* cpu, uint32_t index, MmuTlbEntry* entry) {
    // Unit checks the record too, but its arguments are evaluated before it runs, and they already
    // read entry->pd0 and entry->pd1. Without this earlier check a null entry would be
    // dereferenced.
    if (!Handles::Buffer(entry, "cosimMmuTlbWriteRaw")) {
        return false;
    }
    MemoryManagementUnitHeron* mmu =
        Unit(cpu, "cosimMmuTlbWriteRaw", entry, "[COSIM] cosimMmuTlbWriteRaw - idx:%d PD0:0x%08x PD1:0x%08x",
             static_cast<int>(index), entry->pd0, entry->pd1);
    return mmu != nullptr &&
           mmu->TlbWriteRaw(index, Entry{entry->pd0, entry->pd0_ext, entry->pd1, entry->pd1_ext});
}

uint32_t Mmu::cosimMmuTlbVictim(cpuContext__* cpu, MmuTlbKind kind) {
    MemoryManagementUnitHeron* mmu =
        Unit(cpu, "cosimMmuTlbVictim", cpu, "[COSIM] cosimMmuTlbVictim - kind:%d ", static_cast<int>(kind));
    // The kind is tested before the cast so that GetVictim sees one of the four kinds. The 0 for a
    // missing MMU or a bad kind looks the same as a victim index of 0.
    return mmu != nullptr && IsTlbKind(kind)
               ? mmu->GetVictim(static_cast<MemoryManagementUnitHeron::TLBKind>(kind))
               : 0;
}

uint32_t Mmu::cosimMmuTlbVictimPattern(cpuContext__* cpu, MmuTlbKind kind) {
    MemoryManagementUnitHeron* mmu =
        Unit(cpu, "cosimMmuTlbVictimPattern", cpu, "[COSIM] cosimMmuTlbVictimPattern - kind:%d ",
             static_cast<int>(kind));
    return mmu != nullptr && IsTlbKind(kind)
               ? mmu->GetVictimPattern(static_cast<MemoryManagementUnitHeron::TLBKind>(kind))
               : 0;
}

bool Mmu::cosimMmuTlbSetVictimPattern(cpuContext__* cpu, MmuTlbKind kind, uint32_t pattern) {
    MemoryManagementUnitHeron* mmu =
        Unit(cpu, "cosimMmuTlbSetVictimPattern", cpu, "[COSIM] cosimMmuTlbSetVictimPattern - kind:%d ",
             static_cast<int>(kind));
    // A bad kind is refused after Unit has logged the call, so the log shows the attempt although
    // no pattern changes.
    if (mmu == nullptr || !IsTlbKind(kind)) {
        return false;
    }
    mmu->SetVictimPattern(static_cast<MemoryManagementUnitHeron::TLBKind>(kind), pattern);
    return true;
}

uint32_t Mmu::cosimMmuLookup(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr, MmuTlbEntry* entry) {
    MemoryManagementUnitHeron* mmu =
        Unit(cpu, "cosimMmuLookup", entry, "[COSIM] cosimMmuLookup - kind:%d vaddr:0x%08x",
             static_cast<int>(kind), vaddr);
    if (mmu == nullptr) {
        return kLookupMiss;
    }
    sys::cpu::Processor* core = reinterpret_cast<sys::cpu::Processor*>(cpu);
    *entry = MmuTlbEntry{};
    // The entry has been zeroed by now, so a bad kind, a miss and a multiple match all leave the
    // caller an empty entry rather than one from an earlier call.
    if (kind > 1) {
        // A co-simulator's bad side is its error, not the simulator's end.
        KLOG_ERROR("[COSIM] 'cosimMmuLookup': look-up kind %u names no side.", kind);
        return kLookupMiss;
    }
    // This start value carries meaning: if the look-up fails and it is still kNone, nothing
    // matched, while any other value is reported as a multiple match.
    uint32_t where = MemoryManagementUnitHeron::kNone;
    Entry found;
    const uint32_t outcome = mmu->Lookup(kind == 0 ? MemoryManagementUnitHeron::kInstructionUtlb
                                                   : MemoryManagementUnitHeron::kDataUtlb,
                                         vaddr, &where, &found);
    if (outcome == sys::cpu::kTranslationFailed) {
        const bool miss = where == MemoryManagementUnitHeron::kNone;
        COSIM_LOG(core, COSIM_ACCESS_LEVEL,
                  miss ? "[COSIM] cosimMmuLookup - LOOKUP-MISS vaddr:0x%08x"
                       : "[COSIM] cosimMmuLookup - LOOKUP-MULTIMATCH vaddr:0x%08x",
                  vaddr);
        return miss ? kLookupMiss : kLookupMultiMatch;
    }
    COSIM_LOG(core, COSIM_ACCESS_LEVEL, "[COSIM] cosimMmuLookup - LOOKUP-HIT vaddr:0x%08x", vaddr);
    // A hit counts as a super page when it came from the STLB, or when the size bit is set in PD0
    // of an entry found elsewhere. The choice decides which page masks split the address below.
    const bool super =
        where == MemoryManagementUnitHeron::kStlb || (found.pd0 & mmu->format().size_mask) != 0;
    const MemoryManagementUnitHeron::PdFormat& f = super ? mmu->super_format() : mmu->format();
    // With extended physical addresses the low eight bits of pd1_ext become address bits 32 to 39;
    // otherwise the high part is 0 whatever the word holds.
    const uint32_t high = mmu->extended_physical() ? found.pd1_ext & 0xFF : 0;
    CopyWords(found, entry);
    entry->virtual_page = found.pd0 & f.vpn_mask;
    entry->physical_page = found.pd1 & f.ppn_mask;
    entry->physical_high = high;
    // The page number comes from the entry and the offset from the virtual address. With a
    // ppn_mask of 0xFFFFE000, vaddr 0x00012345 and a physical page of 0x80004000, the offset is
    // 0x345 and the result 0x80004345.
    entry->physical_low = (vaddr & ~f.ppn_mask) | entry->physical_page;
    entry->physical_high_again = high;
    // The attribute mask is taken from the normal page format even when the page masks above came
    // from the super page format.
    entry->attributes = found.pd1 & mmu->format().attribute_mask;
    entry->uncacheable = outcome == sys::cpu::kTranslationDone ? 1 : 0;
    entry->tlb = where;
    return kLookupHit;
}

uint32_t Mmu::cosimMmuTranslate(cpuContext__* cpu, MmuLookupKind kind, uint32_t vaddr, uint64_t* physical) {
    MemoryManagementUnitHeron* mmu =
        Unit(cpu, "cosimMmuTranslate", physical, "[COSIM] cosimMmuTranslate - kind:%d vaddr:0x%08x",
             static_cast<int>(kind), vaddr);
    // On this path the caller's physical address is not written; a translation that fails later
    // sets it to 0.
    if (mmu == nullptr) {
        return sys::cpu::kTranslationFailed;
    }
    // Addresses from this bound upwards bypass the TLBs and map to themselves, with the same
    // outcome that cosimMmuLookup reports as uncacheable.
    if (vaddr >= mmu->first_untranslated()) {
        *physical = vaddr;
        return sys::cpu::kTranslationDone;
    }
    // Kind 0 is a fetch and any other value a data read; unlike cosimMmuLookup, this call does not
    // reject kinds above 1.
    const bool fetch = kind == 0;
    sys::cpu::Translation t;
    t.virtual_address = vaddr;
    t.kind = fetch ? sys::cpu::Translation::kFetch : sys::cpu::Translation::kRead;
    // The access is judged in the core's present mode, so the same address can give different
    // outcomes before and after a switch between user and kernel mode.
    t.mode =
        reinterpret_cast<sys::cpu::Processor*>(cpu)->state().U != 0 ? sys::cpu::Translation::kModeUser : 0;
    MemoryManagementUnitHeron::TranslationContext context{&t};
    using M = MemoryManagementUnitHeron;
    // Side and speculative mode are template arguments, so the choice between fetch and read needs
    // two separate calls. The result comes back through t, to which the context points.
    const uint32_t outcome = fetch ? mmu->Lookup<M::kInstructionUtlb, M::kSpeculative>(&context)
                                   : mmu->Lookup<M::kDataUtlb, M::kSpeculative>(&context);
    *physical = outcome != sys::cpu::kTranslationFailed ? t.physical_address : 0;
    return outcome;
}

} // namespace kestro::cosim::CosimRuntimeApi
