// The Heron MMU's software interface: the registers 0x460 to 0x46C, the TLB commands, the
// report of overlapping entries and the raw TLB access of co-simulation.
#include <cstring>

#include "log/Logger.h"
#include "sys/cpu/Processor.h"
#include "sys/cpu/aux/AuxRegisterCatalogue.h"
#include "sys/cpu/mmu/MemoryManagementUnitHeron.h"

namespace kestro::sys::cpu::mmu {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;
using impl::MatcherKind;

namespace {

// PD0 to PD3 are consecutive register numbers, and the log line for PD2 and PD3 relies on it by
// printing number - kPd0.
constexpr uint32_t kPd0 = aux::AUX_460;
constexpr uint32_t kPd1 = aux::AUX_461;
constexpr uint32_t kPd2 = aux::AUX_462;
constexpr uint32_t kPd3 = aux::AUX_463;
constexpr uint32_t kIndex = aux::AUX_464;
constexpr uint32_t kCommand = aux::AUX_465;
constexpr uint32_t kPid = aux::AUX_468;
constexpr uint32_t kSasid0 = aux::AUX_46A;
constexpr uint32_t kSasid1 = aux::AUX_46B;
constexpr uint32_t kScratch = aux::AUX_46C;

// Command names for the log only. A command is carried out by the switch in aux_reg_write, so one
// that is absent from the table still works and is merely logged as a number.
struct CommandName {
    uint32_t command;
    const char* name;
};
// clang-format off
constexpr CommandName kCommandNames[] = {
    {MemoryManagementUnitHeron::kCmdTLBWrite,         "TLBWrite"},
    {MemoryManagementUnitHeron::kCmdTLBRead,          "TLBRead"},
    {MemoryManagementUnitHeron::kCmdTLBGetIndex,      "TLBGetIndex"},
    {MemoryManagementUnitHeron::kCmdTLBProbe,         "TLBProbe"},
    {MemoryManagementUnitHeron::kCmdTLBWriteNi,       "TLBWriteNi"},
    {MemoryManagementUnitHeron::kCmdTLBIVUTLB,        "TLBIVUTLB"},
    {MemoryManagementUnitHeron::kCmdTLBInsertEntry,   "TLBInsertEntry"},
    {MemoryManagementUnitHeron::kCmdTLBDeleteEntry,   "TLBDeleteEntry"},
    {MemoryManagementUnitHeron::kCmdTLBDeleteEntryIS, "TLBDeleteEntryIS"},
    {MemoryManagementUnitHeron::kCmdTLBInsertEntryJ,  "TLBInsertEntryJ"},
};
// clang-format on

const char* NameOfCommand(uint32_t command) {
    for (const CommandName& row : kCommandNames) {
        if (row.command == command) {
            return row.name;
        }
    }
    return nullptr;
}

// A policy's state word, of its GetSize() bytes; 0 for a policy without state.
uint32_t PolicyWord(util::FixedCacheReplacementInterface& policy) {
    // Sizes other than 1, 2 and 4 bytes read as 0, the same as a policy without state. The wider
    // words are copied with memcpy because the state is a byte pointer, which need not be aligned
    // for them.
    const uint8_t* state = policy.GetState();
    switch (state != nullptr ? policy.GetSize() : 0) {
    case 1:
        return *state;
    case 2: {
        uint16_t word;
        std::memcpy(&word, state, sizeof(word));
        return word;
    }
    case 4: {
        uint32_t word;
        std::memcpy(&word, state, sizeof(word));
        return word;
    }
    default:
        return 0;
    }
}

// The counterpart of PolicyWord. The value is cut to the size of the policy's state, so 0x1234
// written to a one-byte state stores 0x34; a policy without state, or with another size, ignores
// the write.
void SetPolicyWord(util::FixedCacheReplacementInterface& policy, uint32_t value) {
    switch (policy.GetState() != nullptr ? policy.GetSize() : 0) {
    case 1: {
        const uint8_t word = static_cast<uint8_t>(value);
        policy.SetState(&word);
        break;
    }
    case 2: {
        const uint16_t word = static_cast<uint16_t>(value);
        uint8_t bytes[sizeof(word)];
        std::memcpy(bytes, &word, sizeof(word));
        policy.SetState(bytes);
        break;
    }
    case 4: {
        uint8_t bytes[sizeof(value)];
        std::memcpy(bytes, &value, sizeof(value));
        policy.SetState(bytes);
        break;
    }
    default:
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Registers

bool MemoryManagementUnitHeron::aux_reg_write(uint32_t number, uint32_t value) {
    // Plain registers are handled and left inside the first switch; only the command register
    // reaches the second one. False means that the number is not one of this unit's or that the
    // command was refused, and in the latter case an exception has been entered as well.
    log::Logger* logger = core_->logger();
    switch (number) {
    case kPd0: {
        // Only bits that the entry format defines are kept. For 8K pages the mask clears bits 11
        // and 12, so 0x13A05 is stored as 0x12205.
        uint32_t masked = value & pd_format_->pd0_writable_mask;
        // Wren cores have no super pages.
        if (IsWren()) {
            masked &= ~pd_format_->size_mask;
        }
        Aux(number) = masked;
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_TLB_PD%d <= 0x%08x", 0, masked);
        return true;
    }
    case kPd1:
        Aux(number) = value & pd_format_->pd1_writable_mask;
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_TLB_PD%d <= 0x%08x", 1, Aux(number));
        return true;
    case kPd2:
    case kPd3:
        Aux(number) = value;
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_TLB_PD%d <= 0x%08x", number - kPd0, value);
        return true;
    case kIndex:
        // The status bits belong to the unit: software sets the index part, while the outcome of
        // the last command survives the write.
        Aux(number) = (value & kIndexMask) | (Aux(number) & kIndexStatusBits);
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_TLB_Index <= 0x%08x", Aux(number));
        return true;
    case kPid:
        // Rewriting the same value skips Control and with it the full purge of cached
        // translations. The store has to follow the call, because Control clears the enable bit in
        // the register and the whole value puts it back.
        if (value != Aux(number)) {
            Control(value);
        }
        Aux(number) = value;
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_Heron_PID <= 0x%08x", value);
        return true;
    case kSasid0:
    case kSasid1: {
        // Replaces one half of the 64-bit set and keeps the other. Writing 1 to the second
        // register sets bit 32, which lets shared entries with index 32 match.
        const uint32_t shift = number == kSasid0 ? 0 : 32;
        sasid_ = (sasid_ & ~(uint64_t{0xFFFFFFFF} << shift)) | static_cast<uint64_t>(value) << shift;
        // Shared entries that matched may stop matching and others start.
        if (value != Aux(number)) {
            PurgeCachedTranslations();
        }
        Aux(number) = value;
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_SASID%d <= 0x%08x", number == kSasid0 ? 0 : 1,
                value);
        return true;
    }
    case kScratch:
        Aux(number) = value;
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_SCRATCH_DATA0 <= 0x%08x", value);
        return true;
    case kCommand:
        break;
    default:
        return false;
    }
    // The command is stored before it is carried out, so a refused one is stored too. aux_reg_read
    // does not offer this register.
    Aux(kCommand) = value;
    if (const char* name = NameOfCommand(value)) {
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_TLB_Command <= %s", name);
    } else {
        KLOG_TO(logger, log::kLevelDebug3, "[MMU] W-AUX: AUX_TLB_Command <= 0x%08x", value);
    }
    switch (value) {
    case kCmdTLBWrite:
        TlbWrite(kWrite);
        return true;
    case kCmdTLBRead:
        TlbRead();
        return true;
    case kCmdTLBGetIndex:
        TlbGetIndex();
        return true;
    case kCmdTLBProbe:
        TlbProbe<MatcherKind::kPlain>(kProbeModeProbe);
        return true;
    case kCmdTLBWriteNi:
        TlbWrite(kWriteNi);
        return true;
    case kCmdTLBIVUTLB:
        UtlbClear();
        return true;
    case kCmdTLBInsertEntry:
        TlbInsert(kInsertEntry);
        return true;
    case kCmdTLBDeleteEntry:
        TlbDelete();
        return true;
    case kCmdTLBDeleteEntryIS:
        if (IsWren()) {
            return RefuseCommand();
        }
        // Lets the matching accept shared entries whatever their bit in sasid_. The flag must be
        // down again before the next ordinary look-up, which would otherwise match shared entries
        // the process has not subscribed to.
        ignore_sasid_ = true;
        TlbDelete();
        ignore_sasid_ = false;
        return true;
    case kCmdTLBInsertEntryJ:
        TlbInsert(kInsertEntryJ);
        return true;
    default:
        return RefuseCommand();
    }
}

// The command register is not in the list and reads as unknown. In that case false is returned and
// *value is left untouched.
bool MemoryManagementUnitHeron::aux_reg_read(uint32_t number, uint32_t* value) {
    switch (number) {
    case kPd0:
    case kPd1:
    case kPd2:
    case kPd3:
    case kIndex:
    case kPid:
    case kSasid0:
    case kSasid1:
    case kScratch:
        *value = Aux(number);
        return true;
    default:
        return false;
    }
}

// Unlike the translation paths, which only record an exception for the caller to act on, this one
// enters it at once. Both addresses are the program counter, since a command has no faulting data
// address.
bool MemoryManagementUnitHeron::RefuseCommand() {
    exc::Exception& e = core_->exception();
    e.Vector(ExceptionVectorEnum::MachineCheck)
        ->Cause(ExceptionCauseEnum::FatalTlbError)
        ->Param(ExceptionParamEnum::Zero);
    e.efa = core_->state().pc;
    e.eret = core_->state().pc;
    core_->EnterException();
    return false;
}

// ---------------------------------------------------------------------------------------------
// Commands

MemoryManagementUnitHeron::Location MemoryManagementUnitHeron::EntryAt(uint32_t index) {
    // Turns an index as software sees it into a TLB and a slot counted from that TLB's start. An
    // index outside all ranges gives the default Location, whose null entry the callers test.
    if (!index_ranges_.Contains(index)) {
        return Location{};
    }
    // The ranges do not overlap, so an index names exactly one TLB.
    if (index < NtlbEntries()) {
        return Location{&ntlb_[index], kNtlb, index};
    }
    if (stlb_enabled_ && index >= kStlbFirstIndex && index - kStlbFirstIndex < StlbEntries()) {
        return Location{&stlb_[index - kStlbFirstIndex], kStlb, index - kStlbFirstIndex};
    }
    // What is left after the range check is a micro entry. Testing the data side first works
    // because its indices lie above those of the fetch side.
    if (index >= kDtlbFirstIndex) {
        return Location{&utlb_[kDataUtlb][index - kDtlbFirstIndex], kDtlb, index - kDtlbFirstIndex};
    }
    return Location{&utlb_[kInstructionUtlb][index - kItlbFirstIndex], kItlb, index - kItlbFirstIndex};
}

// Stores PD0 to PD3 at the index in the index register. Only the two larger TLBs can be written; a
// micro TLB index is answered with kIndexNotFound. After the store, the action decides what
// happens to the micro TLBs, and at the end the old entry's page is purged on each side where no
// micro entry keeps it in use.
void MemoryManagementUnitHeron::TlbWrite(MicroTLBAction action) {
    uint32_t& index_reg = Aux(kIndex);
    const uint32_t i = index_reg & kIndexMask;
    const uint32_t last_ntlb = NtlbEntries() - 1;
    if (i > last_ntlb &&
        (!index_ranges_.Contains(i) || !stlb_enabled_ || i > kStlbFirstIndex + StlbEntries() - 1)) {
        index_reg = kIndexNotFound;
        return;
    }
    // Without PAE the extension words are stored as 0, whatever PD2 and PD3 hold.
    EntryTLB written{Aux(kPd0), pae_ ? Aux(kPd2) : 0, Aux(kPd1), pae_ ? Aux(kPd3) : 0};
    index_reg &= ~kIndexStatusBits;
    EntryTLB old;
    if (i <= last_ntlb) {
        // The way that TlbGetIndex offers next moves on with each nTLB write, also one refused for
        // its page size just below. With 4 ways, 3 is followed by 0.
        ntlb_victim_way_ = (ntlb_victim_way_ + 1) & (ways_ - 1);
        if (IsSuper(written.pd0)) {
            index_reg |= kIndexSizeMismatch;
            return;
        }
        const PdFormat& f = *pd_format_;
        const uint32_t set = i >> ways_log2_;
        const uint32_t way = i & (ways_ - 1);
        // The set is the one the index names, whatever the VPN said.
        const uint32_t set_bits = (sets_ - 1) << f.page_size_log2;
        written.pd0 = ((written.pd0 & ~set_bits) | set << f.page_size_log2) & f.pd0_writable_mask;
        written.pd1 &= f.pd1_writable_mask;
        old = ntlb_[i];
        ntlb_[i] = written;
        KLOG_TO(core_->logger(), log::kLevelDebug3,
                "[MMU] TLBWrite:nJTLB - PD0:0x%08x - idx:0x%04x (set:%d way:%d)", written.pd0, i, set, way);
    } else {
        if (!IsSuper(written.pd0)) {
            index_reg |= kIndexSizeMismatch;
            return;
        }
        // Gives the slot directly only because the entry count is a power of two and
        // kStlbFirstIndex a multiple of it.
        const uint32_t e = i & (StlbEntries() - 1);
        written.pd0 &= super_format_->pd0_writable_mask;
        written.pd1 &= super_format_->pd1_writable_mask;
        old = stlb_[e];
        stlb_[e] = written;
        KLOG_TO(core_->logger(), log::kLevelDebug3, "[MMU] TLBWrite:sJTLB - PD0:0x%08x - idx:0x%04x",
                written.pd0, kStlbFirstIndex + e);
        stlb_policy_->Update(e);
    }
    // A micro entry that still holds the old page keeps its translation usable until it goes.
    bool held[2] = {false, false};
    if (IsValid(old)) {
        for (UTLBKind u : {kInstructionUtlb, kDataUtlb}) {
            // This has to be known before the action below changes the micro TLBs.
            held[u] = FindHolder(u, old.pd0) >= 0;
        }
    }
    switch (action) {
    // The strictest action: both micro TLBs are emptied and everything cached is dropped at once,
    // so the entries are invalidated without a purge for each page.
    case kWrite:
        core_->DropCachedTranslations();
        for (UTLBKind u : {kInstructionUtlb, kDataUtlb}) {
            for (EntryTLB& entry : Utlb(u)) {
                entry.pd0 &= ~pd_format_->valid_mask;
            }
            UtlbPolicy(u).Init();
        }
        break;
    // The micro TLBs keep even an entry for the replaced page. Once that entry is evicted,
    // ReplaceMicroTlbEntry finds that no larger TLB maps the page the same way and purges it then.
    case kWriteNi:
        break;
    // Removes a micro entry for the written page from both sides and installs nothing; the next
    // look-up brings the new entry in from the larger TLB.
    case kInsertEntryJ:
        for (UTLBKind u : {kInstructionUtlb, kDataUtlb}) {
            const int holder = FindHolder(u, written.pd0);
            // The invalidation dropped the old page only when the entry it took held that page.
            held[u] = held[u] && holder >= 0;
            if (holder >= 0) {
                InvalidateMicroTlbEntry(u, static_cast<uint32_t>(holder));
            }
        }
        break;
    case kInsertEntry: {
        const PdFormat& f = FormatOf(written.pd0);
        // The new entry is loaded ahead into one side only: the fetch side if user or kernel may
        // execute the page, otherwise the data side. The other side merely loses an entry it held
        // for that page.
        const bool executable = (written.pd1 & (Bit(f.ux_bit) | Bit(f.kx_bit))) != 0;
        InsertPreloaded(kInstructionUtlb, written, executable);
        InsertPreloaded(kDataUtlb, written, !executable);
        break;
    }
    }
    // Where a micro entry keeps the old page in use nothing is purged yet; that happens when the
    // entry leaves.
    if (IsValid(old)) {
        if (!held[kInstructionUtlb]) {
            PurgeCachedTranslations(old.pd0, Purge::kFetch);
        }
        if (!held[kDataUtlb]) {
            PurgeCachedTranslations(old.pd0, Purge::kData);
        }
    }
}

// Puts an entry into one micro TLB without leaving two that map the same page. A slot that matches
// the page is overwritten, or only invalidated when install is false. Without such a slot the
// entry goes to a free one, and only a full TLB loses a victim.
void MemoryManagementUnitHeron::InsertPreloaded(UTLBKind u, const EntryTLB& entry, bool install) {
    std::vector<EntryTLB>& tlb = Utlb(u);
    const uint32_t page = entry.pd0 & FormatOf(entry.pd0).vpn_mask;
    const Purge side = u == kInstructionUtlb ? Purge::kFetch : Purge::kData;
    int free = -1;
    // Running downwards makes free end up as the lowest invalid slot, the same one
    // ReplaceMicroTlbEntry would choose.
    for (int i = static_cast<int>(tlb.size()) - 1; i >= 0; --i) {
        EntryTLB& slot = tlb[i];
        if (!IsValid(slot)) {
            free = i;
            continue;
        }
        if (!Matches(slot, page)) {
            continue;
        }
        if (install) {
            // What the page cache holds came from the entry replaced here.
            PurgeCachedTranslations(slot.pd0, side);
            slot = entry;
            UtlbPolicy(u).Update(static_cast<uint32_t>(i));
        } else {
            InvalidateMicroTlbEntry(u, static_cast<uint32_t>(i));
        }
        return;
    }
    if (!install) {
        return;
    }
    // A free slot held no valid page, so there is nothing to purge, unlike the replacement path.
    if (free >= 0) {
        tlb[free] = entry;
        UtlbPolicy(u).Update(static_cast<uint32_t>(free));
    } else {
        ReplaceMicroTlbEntry(u, entry);
    }
}

// Copies the entry at the index register to PD0 and PD1, and to PD2 and PD3 with PAE. All four
// TLBs can be read. An unknown index zeroes the data registers, so software does not mistake older
// contents for an entry.
void MemoryManagementUnitHeron::TlbRead() {
    uint32_t& index_reg = Aux(kIndex);
    const uint32_t i = index_reg & kIndexMask;
    const Location location = EntryAt(i);
    if (location.entry == nullptr) {
        index_reg = kIndexNotFound;
        Aux(kPd0) = 0;
        Aux(kPd1) = 0;
        if (pae_) {
            Aux(kPd2) = 0;
            Aux(kPd3) = 0;
        }
        return;
    }
    index_reg &= ~kIndexStatusBits;
    // A copy, so that hiding rights below does not remove them from the TLB. With pd1 0x8004607F
    // the fetch side shows 0x80046013 and the data side 0x8004606D.
    EntryTLB entry = *location.entry;
    // A micro entry shows only the rights its side uses.
    if (location.kind == kItlb) {
        entry.pd1 &= ~FormatOf(entry.pd0).rw_mask;
    } else if (location.kind == kDtlb) {
        entry.pd1 &= ~FormatOf(entry.pd0).x_mask;
    }
    Aux(kPd0) = entry.pd0;
    Aux(kPd1) = entry.pd1;
    if (pae_) {
        Aux(kPd2) = entry.pd0_ext;
        Aux(kPd3) = entry.pd1_ext;
    }
}

// Chooses where an entry for PD0 should go and writes only the index register. An invalid slot is
// preferred; otherwise the nTLB uses its way counter and the super-page TLB its policy. Without a
// super-page TLB a super page also gets an nTLB index, which TlbWrite then answers with a size
// mismatch. The assignment wipes the status bits, so TlbInsert saves them first.
void MemoryManagementUnitHeron::TlbGetIndex() {
    const uint32_t pd0 = Aux(kPd0);
    if (!stlb_enabled_ || !IsSuper(pd0)) {
        const uint32_t set = SetOf(pd0);
        uint32_t way = ntlb_victim_way_;
        for (uint32_t w = 0; w < ways_; ++w) {
            if (!IsValid(NtlbSet(set)[w])) {
                way = w;
                break;
            }
        }
        const uint32_t index = way | set << ways_log2_;
        Aux(kIndex) = index;
        KLOG_TO(core_->logger(), log::kLevelDebug2,
                "[MMU] kCmdTLBGetIndex:nJTLB - PD0:0x%08x - set:%d way:%d idx:%d", pd0, set, way, index);
        return;
    }
    uint32_t entry = 0;
    while (entry < StlbEntries() && IsValid(stlb_[entry])) {
        ++entry;
    }
    if (entry == StlbEntries()) {
        entry = stlb_policy_->GetVictim();
    }
    Aux(kIndex) = kStlbFirstIndex + entry;
    KLOG_TO(core_->logger(), log::kLevelDebug2, "[MMU] kCmdTLBGetIndex:sJTLB - PD0:0x%08x - idx:%d", pd0,
            kStlbFirstIndex + entry);
}

// Looks for the PD0 key in both larger TLBs. Plain probing changes only the index register, while
// the insert and delete modes also invalidate each match, there and in the micro TLBs. The result
// tells whether the index register was given a slot, which an insert can reuse.
template <MatcherKind M> bool MemoryManagementUnitHeron::TlbProbe(ProbeMode mode) {
    const uint32_t key = Aux(kPd0);
    uint32_t& index_reg = Aux(kIndex);
    const bool key_super = IsSuper(key);
    uint32_t matches = 0;
    bool set = false;
    auto visit = [&](EntryTLB& entry, TLBKind kind, uint32_t index) {
        if (!MatchesKey<M>(entry, key)) {
            return;
        }
        ++matches;
        if (mode != kProbeModeProbe) {
            for (UTLBKind u : {kInstructionUtlb, kDataUtlb}) {
                const int holder = FindHolder(u, entry.pd0);
                if (holder >= 0) {
                    InvalidateMicroTlbEntry(u, static_cast<uint32_t>(holder));
                }
            }
            // The micro entries and cached pages go before the entry is changed, because its page
            // and size are read from pd0, which for an nTLB entry is replaced by the key on the
            // next line.
            PurgeCachedTranslations(entry.pd0, Purge::kBoth);
            entry.pd0 = kind == kNtlb ? key & ~pd_format_->valid_mask : entry.pd0 & ~pd_format_->valid_mask;
            // An insert goes to the TLB of the key's page size only.
            if (mode == kProbeModeInsert && (kind == kNtlb ? key_super : !key_super)) {
                return;
            }
        }
        // The first match gives the index; later ones are still counted and, outside plain
        // probing, invalidated.
        if (!set) {
            index_reg = index;
            set = true;
        }
    };
    // Every set is searched, not just the one the key selects.
    for (uint32_t i = 0; i < NtlbEntries(); ++i) {
        visit(ntlb_[i], kNtlb, i);
    }
    for (uint32_t e = 0; e < StlbEntries(); ++e) {
        visit(stlb_[e], kStlb, kStlbFirstIndex + e);
    }
    index_reg &= ~kIndexStatusBits;
    const uint32_t status = matches == 0 ? kIndexNotFound : matches > 1 ? kIndexSeveral : 0;
    if (status != 0) {
        // An insert keeps the index next to the status because TlbWrite still needs the slot. The
        // other modes give up the index: two matches leave only kIndexSeveral in the register.
        if (mode == kProbeModeInsert) {
            index_reg |= status;
        } else {
            index_reg = status;
        }
    }
    KLOG_TO(core_->logger(), log::kLevelDebug2,
            "[MMU] kCmdTLBProbe - # of matches:%d - TLBIndex:0x%08x - AUX_TLB_PD0:0x%08x", matches, index_reg,
            key);
    return set;
}

// Clears out each entry that matches the key, then writes the new one to the slot of the first
// match in the TLB of the right page size, or to one chosen by TlbGetIndex. A key without its
// valid bit changes no TLB and reports kIndexNotFound.
void MemoryManagementUnitHeron::TlbInsert(MicroTLBAction action) {
    if (!IsValid(EntryTLB{Aux(kPd0)})) {
        Aux(kIndex) = kIndexNotFound;
        return;
    }
    const bool found = TlbProbe<MatcherKind::kKeyGlobal>(kProbeModeInsert);
    // Both TlbGetIndex and TlbWrite clear the status of the probe, so it is saved here and put
    // back at the end. After inserting a page that was not there before, software therefore reads
    // the index used together with kIndexNotFound.
    const uint32_t status = Aux(kIndex) & kIndexStatusBits;
    if (!found) {
        TlbGetIndex();
    }
    TlbWrite(action);
    Aux(kIndex) |= status;
}

void MemoryManagementUnitHeron::TlbDelete() {
    if (!IsValid(EntryTLB{Aux(kPd0)})) {
        Aux(kIndex) = kIndexNotFound;
        return;
    }
    // The probe does the whole deletion, and its status becomes the result: 0 and the index for
    // one match, kIndexNotFound for none, kIndexSeveral when more were removed.
    TlbProbe<MatcherKind::kKeyGlobal>(kProbeModeDelete);
}

// Empties both micro TLBs entry by entry, purging only the pages they held, while the larger TLBs
// stay as they are. The page purges post no pending action, so it is posted once at the end.
void MemoryManagementUnitHeron::UtlbClear() {
    for (UTLBKind u : {kInstructionUtlb, kDataUtlb}) {
        for (uint32_t i = 0; i < Utlb(u).size(); ++i) {
            InvalidateMicroTlbEntry(u, i);
        }
        UtlbPolicy(u).Init();
    }
    PostPendingAction(&core_->state(), kPendingMmuReturn);
}

// ---------------------------------------------------------------------------------------------
// Overlapping entries

const MemoryManagementUnitHeron::EntryTLB&
MemoryManagementUnitHeron::OverlappingTlbEntry::Entry(Target target) const {
    // Reads the TLBs through the stored kind and index, not from a copy, so the pair describes the
    // clash only until one of those entries is rewritten. An nTLB index is split again: with 2
    // ways, 11 is set 5, way 1.
    const TLBKind kind = target == kFirst ? first_kind : second_kind;
    const uint32_t index = target == kFirst ? first_index : second_index;
    switch (kind) {
    case kItlb:
        return unit->utlb_[kInstructionUtlb][index];
    case kDtlb:
        return unit->utlb_[kDataUtlb][index];
    case kNtlb:
        return unit->NtlbSet(index >> unit->ways_log2_)[index & (unit->ways_ - 1)];
    default:
        return unit->stlb_[index];
    }
}

// Records the machine check but does not enter it; the failed translation is left to the caller.
// For a speculative look-up the body is empty, so the access fails without a trace in the
// exception record.
template <MemoryManagementUnitHeron::SpeculationKind S>
void MemoryManagementUnitHeron::RaiseOverlappingTlbEntriesException(const OverlappingTlbEntry& pair) {
    if constexpr (S == kArchitectural) {
        using Target = OverlappingTlbEntry::Target;
        KLOG_TO(core_->logger(), log::kLevelDebug2,
                "[MMU] OVERLAPPING TLB EXCECPTION [%s[0x%0x]-PD0:0x%08x PD1:0x%08x] [%s[0x%0x]-PD0:0x%08x "
                "PD1:0x%08x]",
                tlb_str_tab[pair.first_kind], pair.first_index, pair.GetPD0(Target::kFirst),
                pair.GetPD1(Target::kFirst), tlb_str_tab[pair.second_kind], pair.second_index,
                pair.GetPD0(Target::kSecond), pair.GetPD1(Target::kSecond));
        exc::Exception& e = core_->exception();
        e.Vector(ExceptionVectorEnum::MachineCheck)
            ->Cause(ExceptionCauseEnum::OverlappingTlbEntries)
            ->Param(ExceptionParamEnum::Zero);
        e.efa = core_->state().pc;
    }
}

// The callers are the Lookup templates in the other source file, which link only against the
// variants instantiated here.
template void
MemoryManagementUnitHeron::RaiseOverlappingTlbEntriesException<MemoryManagementUnitHeron::kArchitectural>(
    const OverlappingTlbEntry&);
template void
MemoryManagementUnitHeron::RaiseOverlappingTlbEntriesException<MemoryManagementUnitHeron::kSpeculative>(
    const OverlappingTlbEntry&);

// ---------------------------------------------------------------------------------------------
// Co-simulation access

bool MemoryManagementUnitHeron::TlbWriteRaw(uint32_t index, const EntryTLB& entry) {
    // Writes past the command interface: the index register, the size check and the replacement
    // state are not involved, and any of the four TLBs can be the target. Cached translations are
    // dropped only for a micro entry; a write to a larger TLB purges nothing.
    const Location location = EntryAt(index);
    if (location.entry == nullptr) {
        return false;
    }
    *location.entry = EntryTLB{entry.pd0 & pd_format_->pd0_writable_mask, entry.pd0_ext,
                               entry.pd1 & pd_format_->pd1_writable_mask, entry.pd1_ext};
    if (location.kind == kItlb) {
        // The whole fetch side; the data tables go with it.
        core_->DropCachedTranslations();
    } else if (location.kind == kDtlb) {
        core_->page_cache().Purge(kPageCacheRead);
        core_->page_cache().Purge(kPageCacheWrite);
    }
    return true;
}

// Returns the entry with all its rights, where the read command hides some of them for a micro
// entry. Only kTlbReadAccess counts as a use and updates the replacement policy; other kinds leave
// the unit unchanged. An nTLB entry has no policy to update.
bool MemoryManagementUnitHeron::TlbRead(TLBReadKind kind, uint32_t index, EntryTLB* entry) {
    const Location location = EntryAt(index);
    if (location.entry == nullptr) {
        return false;
    }
    *entry = *location.entry;
    if (kind == kTlbReadAccess) {
        if (location.kind == kItlb || location.kind == kDtlb) {
            UtlbPolicy(static_cast<UTLBKind>(location.kind)).Update(location.slot);
        } else if (location.kind == kStlb) {
            stlb_policy_->Update(location.slot);
        }
    }
    return true;
}

// The raw replacement state, not a slot: the policy's state word, or the way counter for the nTLB.
// It is the value SetVictimPattern takes back. Without a super-page TLB the answer is 0.
uint32_t MemoryManagementUnitHeron::GetVictimPattern(TLBKind kind) const {
    switch (kind) {
    case kItlb:
    case kDtlb:
        return PolicyWord(*utlb_policy_[kind]);
    case kStlb:
        return stlb_policy_ != nullptr ? PolicyWord(*stlb_policy_) : 0;
    default:
        return ntlb_victim_way_;
    }
}

// Gives a slot within the TLB, not an index as software uses it. For the nTLB it is only the way,
// the same in each set.
uint32_t MemoryManagementUnitHeron::GetVictim(TLBKind kind) {
    switch (kind) {
    case kItlb:
    case kDtlb:
        return utlb_policy_[kind]->GetVictim();
    case kStlb:
        return stlb_policy_ != nullptr ? stlb_policy_->GetVictim() : 0;
    default:
        return ntlb_victim_way_;
    }
}

// Shows what a look-up would find without refilling a micro TLB, updating a policy, checking
// rights or recording an exception. *where is set in each case, to the first TLB of the pair on an
// overlap and to kNone on a miss; *entry is written only on a hit.
uint32_t MemoryManagementUnitHeron::Lookup(UTLBKind u, uint32_t va, uint32_t* where, EntryTLB* entry) const {
    const Found found = Find(u, va);
    if (found.overlap) {
        *where = found.pair.first_kind;
        return kTranslationFailed;
    }
    if (found.entry == nullptr) {
        *where = kNone;
        return kTranslationFailed;
    }
    *where = found.kind;
    *entry = *found.entry;
    return (entry->pd1 & FormatOf(entry->pd0).cacheable_mask) != 0 ? kTranslationDoneCacheable
                                                                   : kTranslationDone;
}

void MemoryManagementUnitHeron::SetVictimPattern(TLBKind kind, uint32_t value) {
    switch (kind) {
    case kItlb:
    case kDtlb:
        SetPolicyWord(*utlb_policy_[kind], value);
        break;
    case kStlb:
        if (stlb_policy_ != nullptr) {
            SetPolicyWord(*stlb_policy_, value);
        }
        break;
    default:
        // The mask keeps the counter a valid way, since TlbGetIndex puts it into an index
        // unchecked. With 2 ways, 5 becomes 1.
        ntlb_victim_way_ = value & (ways_ - 1);
        break;
    }
}

} // namespace kestro::sys::cpu::mmu
