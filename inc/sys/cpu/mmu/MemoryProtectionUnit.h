#ifndef KESTRO_SYS_CPU_MMU_MEMORYPROTECTIONUNIT_H
#define KESTRO_SYS_CPU_MMU_MEMORYPROTECTIONUNIT_H

#include <cstdint>

#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::sys::cpu::mmu {

// The memory protection unit: every address is its own physical address, and each access is
// granted or refused by up to 16 naturally aligned power-of-two regions, the lowest-numbered
// valid region that holds the address deciding alone; an address outside every region gets the
// default rights of MPU_EN. The stack and code-protection tests are made as by the direct map. The
// registers live in the core's stored values and are read at every translation.
class MemoryProtectionUnit final : public MemoryUnitInterface {
public:
    // The bit numbers of the six rights in a permission word.
    struct MpuFormat {
        const char* name;
        uint8_t kr, kw, kx, ur, uw, ux;
    };
    static const MpuFormat mpu_fmt_tab[1];

    static constexpr uint32_t kMaxRegions = 16;
    static constexpr uint32_t kRegionsEnabled = 0x40000000;
    // The region number reported when no region holds the address.
    static constexpr uint32_t kNoRegion = 0xFF;

    explicit MemoryProtectionUnit(Processor* core);

    uint32_t GetKind() const override { return kMpu; }
    void Configure(Processor* core) override;
    bool Control(uint32_t value) override;
    uint32_t Lookup(Translation* translation) const override;
    uint32_t Translate(Translation* translation) override;
    uint32_t Translate(TranslationPair* pair) override;
    bool aux_reg_write(uint32_t number, uint32_t value) override;
    bool aux_reg_read(uint32_t number, uint32_t* value) override;

    uint32_t region_count() const { return region_count_; }

private:
    struct PermissionContext {
        Translation* translation;
        uint32_t permissions = 0;
        uint32_t param = 0;
        // Some test failed; `param` alone cannot tell on the families that number every
        // parameter 0.
        bool violated = false;
    };
    enum Family { kFinch, kWren11OrHeron10, kOther };

    uint32_t Bit(uint8_t position) const { return 1u << position; }
    uint32_t Aux(uint32_t number) const;
    // The rights for the address of `context`, into `permissions`; the region number, or
    // kNoRegion.
    uint32_t Lookup(PermissionContext* context) const;
    // The rights a kind needs in the mode of `translation`.
    uint32_t NeededRights(const Translation& translation) const;
    // The stack and code-protection tests of a data access, ORed into the context.
    void CheckData(PermissionContext* context) const;
    void Add(PermissionContext* context, exc::ExceptionParamEnum param) const;
    // A page-cache entry may hold the page of `vaddr` only when every address of the page has
    // the rights this access was given.
    bool CoversPage(uint32_t vaddr, uint32_t region) const;

    uint32_t Exec(uint32_t region, PermissionContext* context);
    uint32_t Data(uint32_t region, PermissionContext* context);
    Family family() const;

    Processor* processor_;
    const MpuFormat* mpu_format_;
    uint32_t region_count_;
};

} // namespace kestro::sys::cpu::mmu

#endif
