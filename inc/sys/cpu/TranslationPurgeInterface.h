#ifndef KESTRO_SYS_CPU_TRANSLATIONPURGEINTERFACE_H
#define KESTRO_SYS_CPU_TRANSLATIONPURGEINTERFACE_H

#include <cstdint>
#include <vector>

namespace kestro::sys::cpu {

// Removal of the core's native translations when the code they were made from may have changed.
class TranslationPurgeInterface {
public:
    virtual ~TranslationPurgeInterface() = default;
    virtual void RemoveAllTranslations() = 0;
    // Drops the translations made from the page of a physical address.
    virtual void RemoveTranslations(uint64_t paddr) = 0;
    // Whether a profiled block covers the physical address: only then has RemoveTranslations
    // anything to remove there.
    virtual bool CoversTranslation(uint64_t paddr) const = 0;
    // The starts of the profiled blocks that overlap [paddr, paddr + size), which lies in one
    // page, appended to `starts`.
    virtual void ListCoveringBlocks(uint64_t paddr, uint32_t size, std::vector<uint64_t>* starts) const = 0;
    // Whether translated code of the page of a physical address remains: some module of the
    // page is queued, being compiled or installed.
    virtual bool HoldsTranslations(uint64_t paddr) const = 0;
};

} // namespace kestro::sys::cpu

#endif
