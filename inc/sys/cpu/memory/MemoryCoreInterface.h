#ifndef KESTRO_SYS_CPU_MEMORY_MEMORYCOREINTERFACE_H
#define KESTRO_SYS_CPU_MEMORY_MEMORYCOREINTERFACE_H

#include <cstdint>

#include "sys/cpu/FetchMemoryInterface.h"
#include "sys/cpu/memory/MemoryAccess.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::sys {
class PageLock;
}

namespace kestro::sys::cpu {

// What the memory access paths need of their core beyond its state and exception record:
// translation, the physical block look-up, the reservation table, the extension MMU's
// misaligned-access query and the load actionpoints. Every call that answers
// kMemoryAccessFailed has recorded a fresh exception in the core's exception record.
class MemoryCoreInterface {
public:
    virtual ~MemoryCoreInterface() = default;

    // Translates through the core's memory unit, applying the checks that belong to
    // translation; fills `physical_address` and adds Translation::kModeCacheable for a cacheable
    // page.
    virtual MemoryAccessOutcome Translate(Translation* translation) = 0;
    // Both parts of a page-straddling access, the second marked as the follow-up; a fault of
    // the first stops the second, which keeps outcome 0. Answers the last outcome computed.
    virtual MemoryAccessOutcome Translate(TranslationPair* pair) {
        pair->outcome[0] = Translate(&pair->first);
        if (pair->outcome[0] == kMemoryAccessFailed) {
            return kMemoryAccessFailed;
        }
        pair->second.mode |= Translation::kModeFollowUp;
        pair->outcome[1] = Translate(&pair->second);
        return static_cast<MemoryAccessOutcome>(pair->outcome[1]);
    }
    // The same with nothing recorded: 0 when the access is allowed (the physical address then
    // filled), else the ECR encoding of the fault that Translate would record.
    virtual uint32_t Lookup(Translation* translation) const = 0;
    // Finds the page descriptor of `block->physical_address`: the memory map, a local memory
    // device or the shared memory. kMemoryAccessFailed only when the memory map refuses.
    virtual MemoryAccessOutcome GetBlockData(MemoryAccessInitiatorKind initiator,
                                             map::MappedBlock* block) = 0;
    // The page of the core's vector memory that holds `block->physical_address`, made for the
    // caller, who owns it and frees it; false when the core's memory map has no vector memory.
    virtual bool GetVectorMemoryBlock(map::MappedBlock* block) {
        (void)block;
        return false;
    }
    // Whether GetBlockData would give `block` a shared-memory page that was never made; false
    // where that cannot be told.
    virtual bool IsFreshSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block) {
        (void)initiator;
        (void)block;
        return false;
    }
    // When GetBlockData would give `block` a shared-memory page that was never made: the
    // `length` bytes from its physical address as that page will hold them, and true. Makes
    // nothing; false where that cannot be told.
    virtual bool ReadUnmadeSharedPage(MemoryAccessInitiatorKind initiator, const map::MappedBlock& block,
                                      uint32_t length, uint8_t* buffer) {
        (void)initiator;
        (void)block;
        (void)length;
        (void)buffer;
        return false;
    }
    // A live LLOCK reservation of any core lies in the memory block of `paddr`.
    virtual bool IsPageLocked(uint64_t paddr) const {
        (void)paddr;
        return false;
    }
    // Clears the lock flag of every live reservation (of any core, this one included) that a
    // store of `size` bytes at `paddr` hits; true when one was cleared.
    virtual bool IsAnyHitLockFlagCleared(uint64_t paddr, uint32_t size) {
        (void)paddr;
        (void)size;
        return false;
    }
    // The system's page locks, taken by the store paths while page locking is on; null when
    // the core runs alone.
    virtual sys::PageLock* GetPageLock() const { return nullptr; }

    // Code coherence after a store into a page that code was fetched from.
    // Drops this core's decoded instructions of the virtual page of `vaddr`, in both modes.
    virtual void InvalidateDecodedPage(uint32_t vaddr, uint32_t page_size) {
        (void)vaddr;
        (void)page_size;
    }
    // Drops every decoded instruction of this core.
    virtual void InvalidateAllDecoded() {}
    // Drops the native translations of the physical page of `paddr` (or queues that while
    // translated code runs).
    virtual void RemoveTranslation(uint64_t paddr) { (void)paddr; }
    // A store into a page that may hold translated code: drops the native translations that
    // cover [paddr, paddr + size) (or queues that while translated code runs), and tells
    // whether translated code of the page remains.
    virtual bool RemoveStoredTranslation(uint64_t paddr, uint32_t size) {
        (void)paddr;
        (void)size;
        return false;
    }
    // The core translates through one of the two MMUs, whose virtual pages a physical address
    // cannot name.
    virtual bool HasMmu() const { return false; }
    // Enters the exception in the core's record; the block transfers do this themselves.
    virtual void EnterException() {}

    // The crypt unit of an extension: the granule in bytes of an access at `address` (flags bit
    // 1 set for data, clear for code), and the transform of `length` bytes in place (kind bit 1
    // data, bit 0 encrypt). A core without a unit keeps these defaults, which change nothing.
    virtual uint32_t GetCryptSize(uint32_t address, uint32_t flags) {
        (void)address;
        return (flags & 2) != 0 ? 4 : 2;
    }
    virtual void Crypt(uint32_t address, uint8_t* buffer, uint32_t length, uint32_t kind) {
        (void)address;
        (void)buffer;
        (void)length;
        (void)kind;
    }

    // The extension MMU accepts this misaligned access of `size` bytes.
    virtual bool IsMisalignedAccessAccepted(uint32_t address, uint32_t size) {
        (void)address;
        (void)size;
        return false;
    }

    // The load actionpoints. A core without actionpoints keeps these defaults.
    // Some data-value actionpoint (on loads or stores) is armed: no access may refill the PTC.
    virtual bool HasDataValueActionpoints() const { return false; }
    virtual bool HasLoadAddressActionpoints() const { return false; }
    virtual bool HasLoadDataActionpoints() const { return false; }
    // Matches a load address; sets `*no_caching` when an armed actionpoint watches its page.
    virtual void MatchLoadAddr(InstOperationKind kind, uint32_t address, bool* no_caching) {
        (void)kind;
        (void)address;
        (void)no_caching;
    }
    virtual void ClearLoadAddressHit() {}
    // Matches a loaded value, given in logical order and extended by its signedness.
    virtual void MatchLoadData(InstOperationKind kind, uint64_t value, uint32_t size, bool is_signed) {
        (void)kind;
        (void)value;
        (void)size;
        (void)is_signed;
    }
    // Some store actionpoint (on the address or the data) is armed.
    virtual bool HasStoreActionpoints() const { return false; }
    // Matches a store of `size` bytes, its value given in logical order; sets `*no_caching`
    // when an armed actionpoint watches the page. A hit takes its action itself.
    virtual void MatchStore(InstOperationKind kind, uint32_t address, bool* no_caching, uint64_t value,
                            uint32_t size) {
        (void)kind;
        (void)address;
        (void)no_caching;
        (void)value;
        (void)size;
    }
};

} // namespace kestro::sys::cpu

#endif
