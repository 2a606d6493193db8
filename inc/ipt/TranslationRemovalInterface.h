#ifndef KESTRO_IPT_TRANSLATIONREMOVALINTERFACE_H
#define KESTRO_IPT_TRANSLATIONREMOVALINTERFACE_H

#include <cstdint>

namespace kestro::ipt {

// What the instrumentation-point manager needs of its core: generated code carries calls only
// for the points that were active when it was generated, so subscriber changes must be able to
// drop stale translations. The core implements it (deferring the work through its
// pending-action word while native code runs).
class TranslationRemovalInterface {
public:
    virtual ~TranslationRemovalInterface() = default;
    // Drops the translation that covers one 32-bit instruction address.
    virtual void RemoveTranslation(uint32_t address) = 0;
    // Drops every translation of the core.
    virtual void RemoveAllTranslations() = 0;
};

} // namespace kestro::ipt

#endif
