#ifndef KESTRO_SYS_CPU_MMU_MEMORYMANAGEMENTUNIT_H
#define KESTRO_SYS_CPU_MMU_MEMORYMANAGEMENTUNIT_H

#include <cstdint>
#include <vector>

#include "sys/cpu/mmu/MemoryUnitInterface.h"
#include "sys/cpu/mmu/TlbIndexRanges.h"

namespace kestro::sys::cpu::mmu {

// The first-generation MMU: the lower half of the address space goes through a software-managed
// joint TLB (JTLB) of page descriptors, fronted by a 4-entry micro TLB for fetches and an 8-entry
// one for data; the upper half is never translated. Software fills the JTLB through TLB_PD0,
// TLB_PD1, TLB_Index and TLB_Command; PID switches translation on and names the address space,
// SASID the shared libraries that may match. The registers live in the core's stored values.
class MemoryManagementUnit final : public MemoryUnitInterface {
public:
    // One page-descriptor layout: the masks apply to PD0 (VPN, ASID, shared index, valid) and
    // PD1 (PPN, cacheable, attributes); the bit numbers locate single flags.
    struct PdFormat {
        const char* name;
        uint32_t kind; // 1 compatible, 2 normal
        uint32_t page_size;
        uint32_t page_size_log2;
        uint32_t vpn_mask;
        uint32_t ppn_mask;
        uint32_t asid_mask;
        uint32_t shared_index_mask;
        uint32_t cacheable_mask;
        uint32_t attribute_mask;
        uint8_t v_bit, g_bit, s_bit;
        uint8_t kr_bit, kw_bit, kx_bit, ur_bit, uw_bit, ux_bit, c_bit;
        uint32_t rw_mask;
        uint32_t x_mask;
        uint32_t valid_mask;
    };
    static constexpr int kFormatCount = 6;
    static const PdFormat pd_fmt_tab[kFormatCount];

    // One TLB entry, both words as software wrote them.
    struct EntryTLB {
        uint32_t pd0 = 0;
        uint32_t pd1 = 0;
    };
    enum TLBKind : uint32_t { kItlb = 0, kDtlb = 1 };
    // The Write command invalidates the micro TLBs, WriteNI does not.
    enum MicroTLBAction : uint32_t { kKeepMicroTlbs = 0, kInvalidateMicroTlbs = 1 };
    enum Command : uint32_t {
        kCmdWrite = 1,
        kCmdRead = 2,
        kCmdGetIndex = 3,
        kCmdProbe = 4,
        kCmdWriteNI = 5,
        kCmdIVUTLB = 6,
    };

    static constexpr uint32_t kEnableBit = 0x80000000;
    static constexpr uint32_t kSharedEnableBit = 0x20000000;
    static constexpr uint32_t kIndexMask = 0x7FF;
    static constexpr uint32_t kIndexError = 0x80000000;
    static constexpr uint32_t kUntranslatedBase = 0x80000000;
    static constexpr uint32_t kUncachedBase = 0xC0000000;
    static constexpr uint32_t kItlbEntries = 4;
    static constexpr uint32_t kDtlbEntries = 8;
    static constexpr uint32_t kItlbFirstIndex = 512;
    static constexpr uint32_t kDtlbFirstIndex = 1024;

    explicit MemoryManagementUnit(Processor* core);

    uint32_t GetKind() const override { return kFirstGenerationMmu; }
    void Configure(Processor* core) override;
    bool Control(uint32_t value) override;
    uint32_t Lookup(Translation* translation) const override;
    uint32_t Translate(Translation* translation) override;
    uint32_t Translate(TranslationPair* pair) override;
    bool aux_reg_write(uint32_t number, uint32_t value) override;
    bool aux_reg_read(uint32_t number, uint32_t* value) override;

    const PdFormat& format() const { return *pd_format_; }
    bool enabled() const { return enabled_; }

private:
    struct TranslationContext {
        Translation* translation;
        uint32_t attributes = 0;
        uint32_t param = 0;
        // Kept apart from `param`, whose stack-check number is 0 on the older families.
        bool stack_violation = false;
    };
    uint32_t Bit(uint8_t position) const { return 1u << position; }
    uint32_t& Aux(uint32_t number) const;
    bool Matches(const EntryTLB& entry, uint32_t va) const;
    const EntryTLB* SearchMicro(TLBKind kind, uint32_t va) const;
    const EntryTLB* SearchJtlb(uint32_t va) const;
    // Copies a JTLB hit into the micro TLB of `kind`, evicting its next victim.
    const EntryTLB* ReplaceMicro(TLBKind kind, const EntryTLB& entry);
    void PurgePage(TLBKind kind, uint32_t page);
    void InvalidateMicroTlbEntry(TLBKind kind, uint32_t entry);
    // TLB_PD0 := the faulting page with the current address space and the valid bit.
    void LoadMissValue(uint32_t va);
    bool IsMachineCheckRecorded() const;

    uint32_t TranslateFetch(TranslationContext* context);
    uint32_t TranslateData(TranslationContext* context);
    uint32_t EncodePermissionViolationErrorParameter(TranslationContext* context) const;
    uint32_t EncodeProtectionViolationErrorParameter(TranslationContext* context) const;
    void RaiseProtection(const TranslationContext& context) const;

    void TlbWrite(MicroTLBAction action);
    void TlbRead();
    void TlbGetIndex();
    void TlbProbe();
    void UtlbClear();
    bool IsValidIndex(uint32_t index) const;
    uint32_t JtlbEntries() const { return sets_ * ways_; }

    Processor* core_;
    const PdFormat* pd_format_;
    uint32_t mmu_version_ = 0;
    uint32_t sets_ = 0;
    uint32_t ways_ = 0;
    uint32_t ways_log2_ = 0;
    uint32_t enabled_bit_ = 0;
    bool enabled_ = false;
    bool shared_enabled_ = false;
    uint32_t sasid_ = 0;
    uint32_t process_match_ = 0;
    uint32_t shared_match_ = 0;
    uint32_t global_match_ = 0;
    uint32_t victim_way_ = 0;
    uint32_t itlb_next_ = 0;
    uint32_t dtlb_next_ = 0;
    // The JTLB, entry w + s * ways for set s, way w (the JTLB index).
    std::vector<EntryTLB> jtlb_;
    EntryTLB itlb_[kItlbEntries];
    EntryTLB dtlb_[kDtlbEntries];
    // The valid TLB indices: with 513 or more JTLB entries the micro-ITLB indices address the
    // JTLB.
    TlbIndexRanges index_ranges_;
};

} // namespace kestro::sys::cpu::mmu

#endif
