#ifndef KESTRO_SYS_CPU_MEMORY_COREMEMORYPORT_H
#define KESTRO_SYS_CPU_MEMORY_COREMEMORYPORT_H

#include <cstdint>

#include "sys/cpu/memory/MemoryCoreInterface.h"

namespace kestro::isa::zorn {
class DcodeCache;
}

namespace kestro::sys::cpu {

struct State;
class Processor;
class MemoryProxy;
class PhysicalBlockLookup;
namespace exc {
class Exception;
class ActionpointsInterface;
struct ActionpointCounts;
} // namespace exc
namespace mmu {
class MemoryUnitInterface;
}

// The memory paths' view of a core built from its units: translation through the core's memory
// unit, the block look-up, the system's page locks and reservations when it has them, and the
// core's decoded-instruction cache and translations for code coherence, and the core's
// actionpoints, whose counts say which matchers an access calls. A core without a memory unit, or with the
// direct-map unit, translates every address to itself and applies the stack and code-protection rules of the
// selected memory instance.
class CoreMemoryPort final : public MemoryCoreInterface {
public:
    CoreMemoryPort(State* state, exc::Exception* exception, mmu::MemoryUnitInterface* unit,
                   PhysicalBlockLookup* blocks);

    // The instances are built over this port, so the proxy comes afterwards.
    void SetProxy(MemoryProxy* proxy) { proxy_ = proxy; }
    // The memory unit that translates from now on.
    void SetUnit(mmu::MemoryUnitInterface* unit) { unit_ = unit; }
    // Each may be null: no reservations and page locks, no decoded instructions, no core to
    // remove translations or enter exceptions.
    void SetPageLock(sys::PageLock* page_lock) { page_lock_ = page_lock; }
    void SetDcodeCache(isa::zorn::DcodeCache* dcode_cache) { dcode_cache_ = dcode_cache; }
    void SetProcessor(Processor* processor) { processor_ = processor; }
    void SetActionpoints(exc::ActionpointsInterface* actionpoints);

    using MemoryCoreInterface::Translate;
    MemoryAccessOutcome Translate(Translation* translation) override;
    MemoryAccessOutcome Translate(TranslationPair* pair) override;
    uint32_t Lookup(Translation* translation) const override;
    MemoryAccessOutcome GetBlockData(MemoryAccessInitiatorKind initiator, map::MappedBlock* block) override;
    bool GetVectorMemoryBlock(map::MappedBlock* block) override;
    bool IsFreshSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block) override;
    bool ReadUnmadeSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block,
                              uint32_t length, uint8_t* buffer) override;
    bool IsPageLocked(uint64_t paddr) const override;
    bool IsAnyHitLockFlagCleared(uint64_t paddr, uint32_t size) override;
    sys::PageLock* GetPageLock() const override { return page_lock_; }
    void InvalidateDecodedPage(uint32_t vaddr, uint32_t page_size) override;
    void InvalidateAllDecoded() override;
    void RemoveTranslation(uint64_t paddr) override;
    bool RemoveStoredTranslation(uint64_t paddr, uint32_t size) override;
    bool HasMmu() const override;
    void EnterException() override;
    bool IsMisalignedAccessAccepted(uint32_t address, uint32_t size) override;
    uint32_t GetCryptSize(uint32_t address, uint32_t flags) override;
    void Crypt(uint32_t address, uint8_t* buffer, uint32_t length, uint32_t kind) override;

    bool HasDataValueActionpoints() const override;
    bool HasLoadAddressActionpoints() const override;
    bool HasLoadDataActionpoints() const override;
    void MatchLoadAddr(InstOperationKind kind, uint32_t address, bool* no_caching) override;
    void ClearLoadAddressHit() override;
    void MatchLoadData(InstOperationKind kind, uint64_t value, uint32_t size, bool is_signed) override;
    bool HasStoreActionpoints() const override;
    void MatchStore(InstOperationKind kind, uint32_t address, bool* no_caching, uint64_t value,
                    uint32_t size) override;

private:
    // The direct-map rules: true on a violation, with its parameter word.
    bool DirectMapFault(const Translation& translation, uint32_t* param) const;
    bool IsDirectMap() const;

    State* state_;
    exc::Exception* exception_;
    mmu::MemoryUnitInterface* unit_;
    PhysicalBlockLookup* blocks_;
    MemoryProxy* proxy_ = nullptr;
    sys::PageLock* page_lock_ = nullptr;
    isa::zorn::DcodeCache* dcode_cache_ = nullptr;
    Processor* processor_ = nullptr;
    exc::ActionpointsInterface* actionpoints_ = nullptr;
    // The actionpoints' counts, or all zero without actionpoints.
    const exc::ActionpointCounts* counts_;
};

} // namespace kestro::sys::cpu

#endif
