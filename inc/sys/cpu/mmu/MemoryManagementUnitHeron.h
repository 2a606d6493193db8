#ifndef KESTRO_SYS_CPU_MMU_MEMORYMANAGEMENTUNITHERON_H
#define KESTRO_SYS_CPU_MMU_MEMORYMANAGEMENTUNITHERON_H

#include <cstdint>
#include <memory>
#include <vector>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/mmu/TlbIndexRanges.h"
#include "util/Cache.h"

namespace kestro::sys::cpu::mmu {

namespace impl {
// How a TLB command compares an entry with the key in TLB_PD0: plainly, or with the entry
// given the key's G bit first (a global key then matches whatever address space an entry has).
enum class MatcherKind : uint32_t {
    kPlain = 1,
    kKeyGlobal = 2,
};
} // namespace impl

// The Heron MMU. The lower half of the address space goes through a joint TLB of normal pages
// (nJTLB, set associative), an optional fully associative TLB of super pages (sJTLB) and two
// small micro TLBs in front of them (one for fetches, one for data) with pseudo-LRU
// replacement. Entries carry 8-bit address spaces, 64 shared address spaces selected by SASID
// and, when configured, physical address bits 32-39. Two entries that match one address are a
// machine check. Software manages the TLBs through the registers 0x460 to 0x46C, which live in
// the core's stored values.
class MemoryManagementUnitHeron final : public MemoryUnitInterface {
public:
    // One page-descriptor layout, per page size: the masks apply to PD0 (VPN, ASID, shared
    // index, valid, size) and PD1 (PPN, cacheable, attributes); the bit numbers locate single
    // flags.
    struct PdFormat {
        const char* name;
        uint32_t kind; // 2, normal
        uint32_t page_size;
        uint32_t page_size_log2;
        uint32_t vpn_mask;
        uint32_t ppn_mask;
        uint32_t asid_mask;
        uint32_t shared_index_mask;
        uint32_t cacheable_mask;
        uint32_t attribute_mask;
        uint8_t sz_bit, v_bit, g_bit, s_bit;
        uint8_t kr_bit, kw_bit, kx_bit, ur_bit, uw_bit, ux_bit, c_bit;
        uint8_t pad;
        uint32_t rw_mask;
        uint32_t x_mask;
        uint32_t valid_mask;
        uint32_t size_mask;
        uint32_t pd0_writable_mask;
        uint32_t global_compare_mask;
        uint32_t pd1_writable_mask;
    };
    static constexpr int kFormatCount = 13;
    static const PdFormat pd_fmt_tab[kFormatCount];

    // One TLB entry. The co-simulation interface copies entries word by word in this order.
    struct EntryTLB {
        uint32_t pd0 = 0;
        uint32_t pd0_ext = 0;
        uint32_t pd1 = 0;
        uint32_t pd1_ext = 0;
    };
    static_assert(sizeof(EntryTLB) == 16, "an entry is the four descriptor words");

    enum TLBKind : uint32_t { kItlb = 0, kDtlb = 1, kNtlb = 2, kStlb = 3 };
    static const char* const tlb_str_tab[5];
    enum UTLBKind : uint32_t { kInstructionUtlb = 0, kDataUtlb = 1 };
    enum SpeculationKind : uint32_t { kArchitectural = 0, kSpeculative = 1 };
    enum ProbeMode : uint32_t { kProbeModeProbe = 0, kProbeModeDelete = 1, kProbeModeInsert = 2 };
    enum TLBReadKind : uint32_t { kTlbReadAccess = 0, kTlbReadDebug = 1 };
    // The variants of the TLB write step, by what they do to the micro TLBs.
    enum MicroTLBAction : uint32_t { kWriteNi = 0, kWrite = 1, kInsertEntryJ = 2, kInsertEntry = 4 };
    enum Command : uint32_t {
        kCmdTLBWrite = 1,
        kCmdTLBRead = 2,
        kCmdTLBGetIndex = 3,
        kCmdTLBProbe = 4,
        kCmdTLBWriteNi = 5,
        kCmdTLBIVUTLB = 6,
        kCmdTLBInsertEntry = 7,
        kCmdTLBDeleteEntry = 8,
        kCmdTLBDeleteEntryIS = 9,
        kCmdTLBInsertEntryJ = 10,
    };

    // Two TLB entries that match one address.
    struct OverlappingTlbEntry {
        enum Target : uint32_t { kFirst = 0, kSecond = 1 };
        const MemoryManagementUnitHeron* unit;
        TLBKind first_kind;
        uint32_t first_index;
        TLBKind second_kind;
        uint32_t second_index;

        uint32_t GetPD0(Target target) const { return Entry(target).pd0; }
        uint32_t GetPD1(Target target) const { return Entry(target).pd1; }
        const EntryTLB& Entry(Target target) const;
    };

    // The request being translated, the matched entry's attributes and the exception parameter
    // bits found so far.
    struct TranslationContext {
        Translation* translation;
        uint32_t attributes = 0;
        uint32_t param = 0;
        // Kept apart from `param`, whose stack-check number is 0 on the older families.
        bool stack_violation = false;
    };

    static constexpr uint32_t kEnableBit = 0x80000000;
    static constexpr uint32_t kSharedEnableBit = 0x20000000;
    static constexpr uint32_t kIndexMask = 0x1FFF;
    static constexpr uint32_t kUntranslatedBase = 0x80000000;
    static constexpr uint32_t kUncachedBase = 0xC0000000;
    // TLB_Index values and status bits set by the unit.
    static constexpr uint32_t kIndexNotFound = 0x80000000;
    static constexpr uint32_t kIndexSeveral = 0xC0000000;
    static constexpr uint32_t kIndexSizeMismatch = 0xA0000000;
    static constexpr uint32_t kIndexStatusBits = 0xF0000000;
    static constexpr uint32_t kStlbFirstIndex = 2048;
    static constexpr uint32_t kItlbFirstIndex = 0x1000;
    static constexpr uint32_t kDtlbFirstIndex = 0x1100;

    explicit MemoryManagementUnitHeron(Processor* core);
    ~MemoryManagementUnitHeron() override;

    uint32_t GetKind() const override { return kHeronMmu; }
    void Configure(Processor* core) override;
    bool Control(uint32_t value) override;
    uint32_t Lookup(Translation* translation) const override;
    uint32_t Translate(Translation* translation) override;
    uint32_t Translate(TranslationPair* pair) override;
    bool aux_reg_write(uint32_t number, uint32_t value) override;
    bool aux_reg_read(uint32_t number, uint32_t* value) override;

    // The TLB hierarchy look-up of translation: 3 or 1 with the translation set, 0 for a miss
    // or for two matching entries (a machine check in the architectural kind only).
    template <UTLBKind U, SpeculationKind S> uint32_t Lookup(TranslationContext* context);

    // Co-simulation access to the TLBs by TLB index (the index space of TLB_Index).
    bool TlbWriteRaw(uint32_t index, const EntryTLB& entry);
    bool TlbRead(TLBReadKind kind, uint32_t index, EntryTLB* entry);
    // The replacement state of a TLB: the micro TLBs' and the sJTLB's policy word, the nJTLB's
    // way counter.
    uint32_t GetVictimPattern(TLBKind kind) const;
    void SetVictimPattern(TLBKind kind, uint32_t value);
    // The entry a TLB would replace next: the micro TLBs' and the sJTLB's policy choice, the
    // nJTLB's way counter.
    uint32_t GetVictim(TLBKind kind);
    // Where the side of `u` finds `va`, changing nothing: 3 or 1 (the page is cacheable or not)
    // with the entry and its TLB; 0 with kNone for a miss, 0 with the TLB of the first of two
    // matching entries for a multiple match.
    static constexpr uint32_t kNone = 4;
    uint32_t Lookup(UTLBKind u, uint32_t va, uint32_t* where, EntryTLB* entry) const;
    // Addresses from here on are not translated (all of them while the MMU is off).
    uint32_t first_untranslated() const { return enabled_bit_; }
    bool extended_physical() const { return pae_; }

    const PdFormat& format() const { return *pd_format_; }
    const PdFormat& super_format() const { return *super_format_; }
    bool enabled() const { return enabled_; }
    uint64_t sasid() const { return sasid_; }

private:
    enum class Purge { kFetch, kData, kBoth };

    static uint32_t Bit(uint8_t position) { return 1u << position; }

    uint32_t& Aux(uint32_t number) const;
    bool IsWren() const;
    bool IsSuper(uint32_t pd0) const { return (pd0 & pd_format_->size_mask) != 0; }
    bool IsValid(const EntryTLB& entry) const { return (entry.pd0 & pd_format_->valid_mask) != 0; }
    const PdFormat& FormatOf(uint32_t pd0) const { return IsSuper(pd0) ? *super_format_ : *pd_format_; }
    // The entry-match rules: `p` is the entry's PD0 as compared, `vpn` the address's page in the
    // entry's format, `private_word` the PD0 a private entry must equal.
    bool MatchesWords(uint32_t p, uint32_t vpn, uint32_t private_word) const;
    bool Matches(const EntryTLB& entry, uint32_t va) const;
    template <impl::MatcherKind M> bool MatchesKey(const EntryTLB& entry, uint32_t key) const;
    uint32_t SetOf(uint32_t va) const { return (va >> pd_format_->page_size_log2) & (sets_ - 1); }
    EntryTLB* NtlbSet(uint32_t set) { return &ntlb_[set << ways_log2_]; }
    const EntryTLB* NtlbSet(uint32_t set) const { return &ntlb_[set << ways_log2_]; }
    uint32_t NtlbEntries() const { return sets_ * ways_; }
    uint32_t StlbEntries() const { return static_cast<uint32_t>(stlb_.size()); }
    std::vector<EntryTLB>& Utlb(UTLBKind u) { return utlb_[u]; }
    const std::vector<EntryTLB>& Utlb(UTLBKind u) const { return utlb_[u]; }
    util::FixedCacheReplacementInterface& UtlbPolicy(UTLBKind u) { return *utlb_policy_[u]; }

    // Where an address is found in the TLB hierarchy, for the micro TLB of `u`.
    struct Found {
        const EntryTLB* entry = nullptr;
        TLBKind kind = kItlb;
        uint32_t index = 0;
        bool overlap = false;
        OverlappingTlbEntry pair{};
    };
    Found Find(UTLBKind u, uint32_t va) const;
    // The number of sJTLB and nJTLB entries that map `va`; `holder` names the last of them.
    uint32_t CountHolders(uint32_t va, const EntryTLB** holder) const;
    uint32_t SetTranslation(TranslationContext* context, const EntryTLB& entry) const;
    void ReplaceMicroTlbEntry(UTLBKind u, const EntryTLB& entry);
    void InvalidateMicroTlbEntry(UTLBKind u, uint32_t entry);
    // The first valid micro entry of `u` that maps the page of `pd0` (as the entry-match rules
    // see it); -1 when none does.
    int FindHolder(UTLBKind u, uint32_t pd0) const;
    // Drops the core's cached translations of the page (or super page) of `pd0`.
    void PurgeCachedTranslations(uint32_t pd0, Purge sides);
    void PurgeCachedTranslations();

    uint32_t TranslateOne(TranslationContext* context);
    uint32_t TranslateFetch(TranslationContext* context);
    uint32_t TranslateData(TranslationContext* context);
    uint32_t EncodePermissionViolationErrorParameter(TranslationContext* context) const;
    uint32_t EncodeProtectionViolationErrorParameter(TranslationContext* context) const;
    void RaiseProtection(const TranslationContext& context) const;
    bool IsMachineCheckRecorded() const;
    bool IsRecorded(exc::ExceptionVectorEnum vector) const;
    uint32_t MissValue(uint32_t va) const { return (va & pd_format_->vpn_mask) | process_match_; }
    bool RaiseSpanError(TranslationPair* pair);

    template <SpeculationKind S> void RaiseOverlappingTlbEntriesException(const OverlappingTlbEntry& pair);

    // Commands.
    void TlbWrite(MicroTLBAction action);
    void InsertPreloaded(UTLBKind u, const EntryTLB& entry, bool install);
    void TlbRead();
    void TlbGetIndex();
    template <impl::MatcherKind M> bool TlbProbe(ProbeMode mode);
    void TlbInsert(MicroTLBAction action);
    void TlbDelete();
    void UtlbClear();
    bool RefuseCommand();
    // The entry a TLB index names: the TLB and the entry's number in it; no entry for an index in
    // no TLB.
    struct Location {
        EntryTLB* entry = nullptr;
        TLBKind kind = kNtlb;
        uint32_t slot = 0;
    };
    Location EntryAt(uint32_t index);

    Processor* core_;
    const PdFormat* pd_format_;
    const PdFormat* super_format_;
    bool stlb_enabled_ = false;
    bool pae_ = false;
    uint32_t enabled_bit_ = 0;
    bool enabled_ = false;
    bool shared_enabled_ = false;
    bool ignore_sasid_ = false;
    uint64_t sasid_ = 0;
    uint32_t process_match_ = 0;
    uint32_t shared_match_ = 0;
    uint32_t global_match_ = 0;
    uint32_t ntlb_victim_way_ = 0;
    uint32_t sets_ = 0;
    uint32_t ways_ = 0;
    uint32_t ways_log2_ = 0;
    // The nJTLB, entry w + s * ways for set s, way w (the TLB index).
    std::vector<EntryTLB> ntlb_;
    std::vector<EntryTLB> stlb_;
    std::unique_ptr<util::FixedCacheReplacementInterface> stlb_policy_;
    std::vector<EntryTLB> utlb_[2];
    std::unique_ptr<util::FixedCacheReplacementInterface> utlb_policy_[2];
    TlbIndexRanges index_ranges_;
};

} // namespace kestro::sys::cpu::mmu

#endif
