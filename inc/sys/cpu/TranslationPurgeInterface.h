#ifndef KESTRO_SYS_CPU_TRANSLATIONPURGEINTERFACE_H
#define KESTRO_SYS_CPU_TRANSLATIONPURGEINTERFACE_H

#include <cstdint>

namespace kestro::sys::cpu {

// Removal of the core's native translations when the code they were made from may have changed.
class TranslationPurgeInterface {
public:
    virtual ~TranslationPurgeInterface() = default;
    virtual void RemoveAllTranslations() = 0;
    // Drops the translations made from the page of a physical address.
    virtual void RemoveTranslations(uint64_t paddr) = 0;
};

} // namespace kestro::sys::cpu

#endif
