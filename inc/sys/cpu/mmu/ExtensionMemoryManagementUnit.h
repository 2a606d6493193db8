#ifndef KESTRO_SYS_CPU_MMU_EXTENSIONMEMORYMANAGEMENTUNIT_H
#define KESTRO_SYS_CPU_MMU_EXTENSIONMEMORYMANAGEMENTUNIT_H

#include <cstdint>
#include <memory>
#include <set>

#include "sys/cpu/mmu/MemoryUnitInterface.h"

class ZORN_kestroext_mmu_api;

namespace kestro::sys::cpu::mmu {

// A plug-in's translation in front of the core's own memory unit: an access whose virtual
// address lies in one of the plug-in's ranges is translated by the plug-in, every other one (and
// one the plug-in declines) by the wrapped unit. Pages of the plug-in's ranges never enter the
// page translation cache. The extension manager installs it when a plug-in MMU registers; from
// then on the core owns it, and it owns the unit it wraps.
class ExtensionMemoryManagementUnit final : public MemoryUnitInterface {
public:
    // A range of virtual addresses, both ends inclusive. Overlapping ranges compare equal, so
    // a one-address range finds the range that holds it.
    struct Range {
        uint32_t first;
        uint32_t last;
    };
    struct RangeLess {
        bool operator()(const Range& a, const Range& b) const { return a.last < b.first; }
    };

    ExtensionMemoryManagementUnit() = default;
    ~ExtensionMemoryManagementUnit() override;

    uint32_t GetKind() const override { return kExtensionMmu; }
    // Installs the unit in front of the core's current unit and registers the plug-in's ranges
    // the first time; on the same core again, the wrapped unit is configured again (a core
    // reset reaches it so) and the ranges stay.
    void Configure(Processor* core) override;
    bool Control(uint32_t value) override;
    uint32_t Lookup(Translation* translation) const override;
    uint32_t Translate(Translation* translation) override;
    // Both parts are translated, whatever the first gives; the outcome of the second is answered.
    uint32_t Translate(TranslationPair* pair) override;
    bool aux_reg_write(uint32_t number, uint32_t value) override;
    bool aux_reg_read(uint32_t number, uint32_t* value) override;

    void ClearAddressRanges();
    bool RegisterAddressRanges();

    const std::set<Range, RangeLess>& ranges() const { return ranges_; }
    MemoryUnitInterface* wrapped() const { return wrapped_.get(); }

private:
    bool InRange(uint32_t address) const { return ranges_.find(Range{address, address}) != ranges_.end(); }
    // The exception the plug-in described, into the core's record; a plug-in that described
    // none gets the protection violation of the access.
    void RecordFault(const Translation& translation);

    Processor* core_ = nullptr;
    std::unique_ptr<MemoryUnitInterface> wrapped_;
    std::set<Range, RangeLess> ranges_;
    ZORN_kestroext_mmu_api* plugin_ = nullptr;
};

void RegisterExtensionMmu();

} // namespace kestro::sys::cpu::mmu

#endif
