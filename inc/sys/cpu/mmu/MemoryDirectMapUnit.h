#ifndef KESTRO_SYS_CPU_MMU_MEMORYDIRECTMAPUNIT_H
#define KESTRO_SYS_CPU_MMU_MEMORYDIRECTMAPUNIT_H

#include <cstdint>

#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::sys::cpu {
class MemoryProxy;
}

namespace kestro::sys::cpu::mmu {

// The NVM extension's write protection, as the direct-map unit asks it.
class WriteProtectionInterface {
public:
    virtual ~WriteProtectionInterface() = default;
    virtual bool IsWriteProtected(uint32_t vaddr) const = 0;
};

// The memory unit of a core without MMU or MPU: every virtual address is its physical address,
// and data accesses pass the stack check, code protection and (for writes) NVM write protection.
class MemoryDirectMapUnit final : public MemoryUnitInterface {
public:
    explicit MemoryDirectMapUnit(Processor* core) : core_(core) {}

    // The memory instances whose stack and code-protection rules apply; the core's memory is
    // built after its units, so it is attached later. Without it only core-made accesses are
    // stack checked and no code protection applies.
    void SetMemoryProxy(const MemoryProxy* proxy) { proxy_ = proxy; }
    void SetWriteProtection(const WriteProtectionInterface* nvm) { nvm_ = nvm; }

    uint32_t GetKind() const override { return kDirectMap; }
    void Configure(Processor* core) override;
    bool Control(uint32_t) override { return true; }
    uint32_t Lookup(Translation* translation) const override;
    uint32_t Translate(Translation* translation) override;
    uint32_t Translate(TranslationPair* pair) override;
    // The unit owns no auxiliary register.
    bool aux_reg_write(uint32_t, uint32_t) override { return false; }
    bool aux_reg_read(uint32_t, uint32_t*) override { return false; }

private:
    // Whether an access checked by the rules of `kind` violates any, and the parameter word of
    // its violations. The older families number every parameter 0, so the word alone cannot
    // tell.
    struct Verdict {
        bool violated = false;
        uint32_t param = 0;
    };
    Verdict Check(const Translation& translation, Translation::Kind kind) const;

    Processor* core_;
    const MemoryProxy* proxy_ = nullptr;
    const WriteProtectionInterface* nvm_ = nullptr;
};

} // namespace kestro::sys::cpu::mmu

#endif
