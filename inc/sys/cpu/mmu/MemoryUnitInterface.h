#ifndef KESTRO_SYS_CPU_MMU_MEMORYUNITINTERFACE_H
#define KESTRO_SYS_CPU_MMU_MEMORYUNITINTERFACE_H

#include <cstdint>

#include "sys/cpu/memory/MemoryAccess.h"
#include "util/Factory.h"

namespace kestro::sys::cpu {
class Processor;

// The answer of a translation: 0 failed (the exception is recorded in the core's record), 1
// translated but the page must stay out of the page translation cache, 3 translated and the
// page may be cached.
enum TranslationOutcome : uint32_t {
    kTranslationFailed = 0,
    kTranslationDone = 1,
    kTranslationDoneCacheable = 3,
};

// The mode bits of a Translation, by their unit-facing names.
inline constexpr uint8_t kTranslationUser = Translation::kModeUser;
inline constexpr uint8_t kTranslationCoreAccess = Translation::kModeCoreAccess;
inline constexpr uint8_t kTranslationFollowUp = Translation::kModeFollowUp;
inline constexpr uint8_t kTranslationCacheable = Translation::kModeCacheable;

// An access that straddles a page boundary: `first` is the part below the boundary, `second`
// the part from it on. Callers set both outcome words to 0 before translating.
struct TranslationPair {
    CacheMode cache_mode = kCacheModeNormal;
    uint32_t outcome[2] = {0, 0};
    Translation first;
    Translation second;
};

} // namespace kestro::sys::cpu

namespace kestro::sys::cpu::mmu {

// The core's MMU or MPU. Its factory is keyed by the kind word of the core's MMU component
// (arch::MmuArch::Kind; kDirectMap without one). Every refusal is an architectural exception
// recorded in the core's exception record; the caller enters it.
class MemoryUnitInterface {
public:
    static constexpr uint32_t kFirstGenerationMmu = 0;
    static constexpr uint32_t kHeronMmu = 1;
    static constexpr uint32_t kExtensionMmu = 2;
    static constexpr uint32_t kMpu = 3;
    // The kind of the unit that translates every address to itself.
    static constexpr uint32_t kDirectMap = 4;
    using Factory = util::ParametricFactory<MemoryUnitInterface, uint32_t, Processor>;
    static Factory* GetFactory();
    // Registers `Unit`, built from the core, under `kind`; a kind already served keeps its unit.
    template <class Unit> static bool RegisterUnit(uint32_t kind) {
        return GetFactory()->Register(kind,
                                      [](Processor* core) -> MemoryUnitInterface* { return new Unit(core); });
    }

    virtual uint32_t GetKind() const = 0;
    virtual ~MemoryUnitInterface() = default;
    // (Re)builds the unit for the core; called at every core reset.
    virtual void Configure(Processor* core) = 0;
    // Re-evaluates the unit's enable state from a register value (PID, or the MPU enable).
    virtual bool Control(uint32_t value) = 0;
    // 0 when the access is allowed, else the ECR word it would raise; records nothing.
    virtual uint32_t Lookup(Translation* translation) const = 0;
    virtual uint32_t Translate(Translation* translation) = 0;
    // Both outcome words are written as far as translated; answers the last outcome computed.
    virtual uint32_t Translate(TranslationPair* pair) = 0;
    virtual bool aux_reg_write(uint32_t number, uint32_t value) = 0;
    virtual bool aux_reg_read(uint32_t number, uint32_t* value) = 0;

    // A side-effect-free probe of one address: an instruction fetch when `fetch`, else a read.
    // False when the access would be refused.
    bool Translate(uint32_t vaddr, bool fetch, uint64_t* paddr) const {
        Translation t;
        t.virtual_address = vaddr;
        t.kind = fetch ? Translation::kFetch : Translation::kRead;
        if (Lookup(&t) != 0) {
            return false;
        }
        *paddr = t.physical_address;
        return true;
    }

protected:
    // The pair rule of the units whose refusal of the first part ends the access: the second part
    // is translated, as the follow-up, only after the first passed.
    uint32_t TranslateInTurn(TranslationPair* pair) {
        uint32_t outcome = Translate(&pair->first);
        pair->outcome[0] = outcome;
        if (outcome != kTranslationFailed) {
            pair->second.mode |= kTranslationFollowUp;
            outcome = Translate(&pair->second);
            pair->outcome[1] = outcome;
        }
        return outcome;
    }
};

} // namespace kestro::sys::cpu::mmu

#endif
