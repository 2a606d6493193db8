#ifndef KESTRO_SYS_CPU_MEMORY_MEMORY_H
#define KESTRO_SYS_CPU_MEMORY_MEMORY_H

#include <cstdint>
#include <type_traits>

#include "mem/MemoryDeviceInterface.h"
#include "sys/cpu/FetchMemoryInterface.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/MemoryAccess.h"
#include "sys/cpu/memory/MemoryCoreInterface.h"
#include "sys/cpu/regs/Vector.h"
#include "sys/mem/BlockData.h"

namespace kestro::arch {
class CoreArch;
class SpadArch;
namespace conf {
class IsaOptions;
class SimOptions;
} // namespace conf
} // namespace kestro::arch
namespace kestro::isa::zorn {
class Dcode;
}
namespace kestro::log {
class Logger;
}
namespace kestro::sys::cpu::pct {
class PerformanceCounters;
}

namespace kestro::sys::cpu {

class MemoryProxy;
class Processor;
namespace miss {
enum class Kind;
}

// One block transfer between a caller's buffer and the memory a core sees, updated as the
// transfer moves page by page.
struct BlockAccess {
    // Bits of `flags`.
    // Translation without exceptions, look-up as a block initiator, device accesses on behalf
    // of `requester`.
    static constexpr uint8_t kDebug = 0x1;
    // Passed to memory devices as transaction flag 0x1.
    static constexpr uint8_t kDevice = 0x2;
    // The address is physical (with kDebug only).
    static constexpr uint8_t kPhysical = 0x4;
    // The requester whose accesses are physical: the co-simulator's debug agent.
    static constexpr uint32_t kPhysicalRequester = 1729;

    // The source of a write, the destination of a read. Advanced past every page handled but
    // the last, so on a failure it points at the failing page's part.
    uint8_t* buffer = nullptr;
    // The page the last look-up found; null after a failed translation.
    mem::BlockData* block_data = nullptr;
    uint32_t requester = 0;
    uint8_t flags = 0;

    bool IsDebug() const { return (flags & kDebug) != 0; }
    bool IsPhysical() const { return (flags & (kDebug | kPhysical)) == (kDebug | kPhysical); }
};

// Everything a memory instance is built from. The option-derived fields are copies taken once;
// the pointers belong to the core and outlive the instance.
struct MemoryBinding {
    Processor* processor = nullptr;
    MemoryCoreInterface* core = nullptr;
    State* state = nullptr;
    exc::Exception* exception = nullptr;
    // The core's logger; null logs to the global one.
    log::Logger* logger = nullptr;
    PageCache* page_cache = nullptr;
    const arch::PageArch* page_arch = nullptr;
    const arch::SpadArch* vector_memory_arch = nullptr;
    // Where the core keeps its cache model pointers; the caches are built after the memory
    // instances, so the pointers are read at each use. Null locations mean no cache.
    CacheModelInterface* const* icache = nullptr;
    CacheModelInterface* const* dcache = nullptr;
    pct::PerformanceCounters* performance_counters = nullptr;
    // Where the core keeps the decoded instruction being executed (the stack check reads its
    // register operands); null or pointing at null means no instruction.
    const isa::zorn::Dcode* const* current_dcode = nullptr;

    bool cache_model = false;
    bool big_endian = false;
    bool page_locking = false;
    uint32_t family = 2;
    bool code_protect_enabled = false;
    uint16_t code_protect_mask = 0;
    uint32_t addr_size = 32;

    // Fills the option-derived fields and the geometry of `core_arch` (which may be null).
    void SetOptions(const arch::conf::SimOptions& sim, const arch::conf::IsaOptions& isa,
                    const arch::CoreArch* core_arch);
};

// The slow paths of a core's memory accesses, for one instance kind: 0 serves cacheable
// accesses through the functional cache model, 1 has no cache model. Callers probe the page
// translation cache inline and come here on a miss; a result of kMemoryAccessFailed always
// means that a fresh exception is in the core's exception record.
template <MemoryInstanceKind K> class Memory final : public FetchMemoryInterface {
public:
    static constexpr bool kHasCacheModel = K == kMemoryWithCacheModel;

    // A value with a byte mask: a masked store keeps the bits outside the mask. The value
    // comes first, so the container's address is the address of the value's bytes.
    template <typename T> struct Container {
        static_assert(std::is_unsigned_v<T>, "containers hold unsigned values");
        T value;
        T mask;
        T MergeInto(T old) const { return (old & ~mask) | (value & mask); }
    };

    Memory(const MemoryBinding& binding, MemoryProxy* proxy);
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;

    // Run-time settings that extension plug-ins change.
    // Either flag disables the PTC refills for the rest of the run, so every access reaches
    // a slow path and the crypt unit.
    void SetIsCryptEnabled(bool code, bool data);
    void SetIsMisalignedExceptionOverrideEnabled(bool enabled) {
        is_misaligned_exception_override_enabled_ = enabled;
    }
    bool GetIsMisalignedExceptionOverrideEnabled() const { return is_misaligned_exception_override_enabled_; }
    // The byte order follows the simulation's when a loaded program changes it; the core
    // drops what it decoded under the old order.
    void SetBigEndian(bool big_endian) { is_big_endian_ = big_endian; }
    bool IsCodeCryptEnabled() const { return is_code_crypt_enabled_; }
    bool IsDataCryptEnabled() const { return is_data_crypt_enabled_; }

    CacheModelInterface* GetIcache() const { return icache_ != nullptr ? *icache_ : nullptr; }
    CacheModelInterface* GetDcache() const { return dcache_ != nullptr ? *dcache_ : nullptr; }
    // The physical-address extension register (auxiliary register 7) as the high word.
    uint64_t GetExtensionPhysicalAddress() const { return static_cast<uint64_t>(state_->auxs[7]) << 32; }

    // Unconditional byte reversal of a location; callers test the byte order first.
    static void SwapBytesIfBigEndian(uint32_t* value);
    static void SwapBytesIfBigEndian(uint64_t* value);

    // Address checks.
    // Called for an address with a bit of A set: false when the core allows the access
    // (STATUS32 AD or the core's override), else whether the misaligned exception was raised.
    template <InstOperationKind Op, AlignmentKind A>
    bool IsAddressMisalignedExceptionRaised(uint32_t address);
    bool RaiseMisalignedException(AlignmentKind kind, uint32_t address, uint32_t pc);
    template <InstOperationKind Op, StackCheckKind S> bool IsStackCheckException(uint32_t address) const;
    template <InstOperationKind Op, StackCheckKind S> bool IsStackCheckExceptionRaised(uint32_t address);
    void RaiseStackCheckException(StackCheckKind kind, uint32_t address, uint32_t pc);
    bool IsCodeProtectionViolated(uint32_t address) const;

    // The data load miss path of T-sized data into R. The destination receives T in its low
    // bytes in target memory order; the caller finishes it (impl::R::PostRead).
    template <InstOperationKind Op, typename T, typename R, bool Locked = false>
    MemoryAccessOutcome HandleReadPTCMiss(uint32_t address, CacheMode mode, R* dest);
    template <InstOperationKind Op, typename T, typename R, bool Locked = false>
    MemoryAccessOutcome HandleReadPTCMiss(uint32_t address, CacheMode mode, R* dest,
                                          const MemoryContext& context);

    // A load that may cross a page end: every 64-bit load and every unaligned 16- or 32-bit one.
    // One inside a page goes to HandleReadPTCMiss; one across the end is read in two parts,
    // both translated and looked up before either is read, and joined in address order in the
    // first bytes of `dest`. The result is the second part's translation outcome.
    template <InstOperationKind Op, typename T, typename R>
    MemoryAccessOutcome HandleUnalignedReadPTCMiss(uint32_t address, CacheMode mode, R* dest);
    template <InstOperationKind Op, typename T, typename R>
    MemoryAccessOutcome HandleUnalignedReadPTCMiss(uint32_t address, CacheMode mode, R* dest,
                                                   const MemoryContext& context);

    // The load of a memory-device page that already has a read-table entry.
    template <InstOperationKind Op, typename T, typename R>
    MemoryAccessOutcome HandleBlockDevicePTCRead(mem::BlockData* block, uint32_t address, CacheMode mode,
                                                 R* dest);
    template <InstOperationKind Op, typename T, typename R>
    MemoryAccessOutcome HandleBlockDevicePTCRead(mem::BlockData* block, uint32_t address, CacheMode mode,
                                                 R* dest, const MemoryContext& context);

    // The data store miss path of a T-sized value, given in target memory order. The
    // container form stores value under mask with the switches of `context`.
    template <InstOperationKind Op, typename T>
    MemoryAccessOutcome HandleWritePTCMiss(uint32_t address, CacheMode mode, T value);
    template <InstOperationKind Op, typename T>
    MemoryAccessOutcome HandleWritePTCMiss(uint32_t address, CacheMode mode, const Container<T>* data,
                                           const MemoryContext& context);

    // A store that may cross a page end, the value in target memory order: byte k goes to
    // address + k. Both parts are translated and looked up, and both pages locked, before
    // either is written; a part that can fail is written first, so a fault leaves memory as it
    // was whenever one part cannot fail.
    template <InstOperationKind Op, typename T>
    MemoryAccessOutcome HandleUnalignedWritePTCMiss(uint32_t address, CacheMode mode, T value);
    template <InstOperationKind Op, typename T>
    MemoryAccessOutcome HandleUnalignedWritePTCMiss(uint32_t address, CacheMode mode,
                                                    const Container<T>* data, const MemoryContext& context);

    // Exclusive access (T 32 or 64 bits). The front ends check alignment and convert between
    // the core's byte order and memory order. A load-locked records this core's reservation
    // after dropping every core's write-table entries of the page; a store-conditional stores
    // only while the reservation holds, reporting the decision in State::Z (result 1 with Z 0
    // when it did not store).
    template <typename T, CacheMode M> MemoryAccessOutcome LoadLocked(uint32_t address, T* value);
    template <typename T, CacheMode M> MemoryAccessOutcome StoreConditional(uint32_t address, T value);
    // The conditional write miss path; the value in target memory order.
    template <InstOperationKind Op, typename T>
    MemoryAccessOutcome HandleConditionalWritePTCMiss(uint32_t address, CacheMode mode, T value);

    // EX: swaps *reg (numeric order) with the aligned word at `address` in one indivisible host
    // operation. 3 on the fast path, else the slow path's block outcome; 0 with the exception
    // recorded.
    template <CacheMode M> MemoryAccessOutcome AtomicExchange(uint32_t address, uint32_t* reg);
    // The data-cache hints: allocate the line of `address` without reading memory, or load it.
    // 3 when done, 0 when not (nothing is recorded); without the cache model, 3 and nothing.
    MemoryAccessOutcome Prealloc(uint32_t address);
    MemoryAccessOutcome Prefetch(uint32_t address);

    // Raw physical accesses for DMA and program loading: no translation, actionpoints,
    // reservations, page locks, cache model or code coherence. Values in target memory order.
    template <typename T> MemoryAccessOutcome HandleWriteRawPTCMiss(uint32_t address, T value);
    template <typename T> MemoryAccessOutcome HandleUnalignedWriteRawPTCMiss(uint32_t address, T value);
    template <typename T, typename R> MemoryAccessOutcome HandleReadRawPTCMiss(uint32_t address, R* dest);
    template <typename T, typename R>
    MemoryAccessOutcome HandleUnalignedReadRawPTCMiss(uint32_t address, R* dest);

    // The store to a memory-device page that already has a write-table entry: the stack check
    // translation would have made, the device write, then the store actionpoints.
    template <InstOperationKind Op, typename T>
    MemoryAccessOutcome HandleBlockDevicePTCWrite(mem::BlockData* block, uint32_t address, CacheMode mode,
                                                  T value);
    template <InstOperationKind Op, typename T>
    MemoryAccessOutcome HandleBlockDevicePTCWrite(mem::BlockData* block, uint32_t address, CacheMode mode,
                                                  const Container<T>* data, const MemoryContext& context);

    // Encrypted memory: memory holds what the extension's crypt unit made of the granules that
    // cover an access, and each access has the unit transform them once. Addresses are masked
    // virtual ones, bytes in target memory order (S = `size` is 1, 2, 4 or 8). A read leaves
    // S bytes at `dest`; a write reads back the granules it covers only in part. Failures show
    // as a recorded exception only (and, for a store-conditional, in State::Z).
    template <InstOperationKind Op>
    void HandleEncryptedRead(uint32_t address, CacheMode mode, uint8_t* dest, uint8_t size);
    template <InstOperationKind Op, bool Conditional>
    void HandleEncryptedWrite(uint32_t address, CacheMode mode, const uint8_t* source, uint8_t size);
    // The code granules of a parcel or word; the trace form records nothing, touches no cache
    // model and translates in user mode when `user_mode`.
    void HandleEncryptedFetch(uint32_t address, uint8_t* dest, uint8_t size);
    void HandleEncryptedFetchTrace(uint32_t address, uint8_t* dest, uint8_t size, bool user_mode) const;
    // Overwrites one instruction parcel (logical order) in code memory, encrypted code
    // included, keeping decoded and translated code of the page coherent; no table is refilled
    // and no cache model serves it. False, with one log line, when nothing was written.
    bool InstBreakPointWrite16U(uint32_t address, uint16_t parcel);
    // The read-modify-write of the code granules under a parcel given in memory order; the
    // number of granules.
    uint32_t HandleEncryptedInstBreakPointWrite16U(uint32_t address, const uint8_t* source, uint8_t size);

    // A store into a page that may hold code (BlockData::MayHoldCode): drops this core's
    // decoded instructions of the virtual page of `address` and the page's fetch entry when the
    // page was fetched from since, and the native translations that cover `paddr` (`size`
    // bytes from it, for a block transfer). True when translated code of the page remains: the
    // page is then marked kAccessWrittenCode, and no write entry may serve it. Otherwise its
    // mark is cleared.
    bool DetectAndHandleWriteToExecBlockData(mem::BlockData* block, uint32_t address, uint64_t paddr,
                                             uint32_t size = 1);
    // A unit was made of the page of (vaddr, paddr): it is marked fetched, its write entry goes.
    void MarkTranslatedPage(uint32_t vaddr, uint64_t paddr);
    // [paddr, paddr + length) was written in the system's memory past this core: its decoded
    // instructions and fetch entries of the written pages go, and the translations that cover
    // the bytes. True when translated code of the page of `paddr` remains.
    bool DropWrittenCode(uint64_t paddr, uint32_t length);

    // Block transfers, page by page, without the page translation cache or the cache model.
    // True when every byte was moved. The requester forms are debug accesses, physical for the
    // co-simulator's agent.
    bool ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer);
    bool ReadBlock(uint32_t address, uint32_t length, BlockAccess* access);
    bool ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t requester);
    bool WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer);
    bool WriteBlock(uint32_t address, uint32_t length, BlockAccess* access);
    bool WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t requester);
    bool ReadBlockGeneric(uint32_t address, uint32_t length, BlockAccess* access);
    bool WriteBlockGeneric(uint32_t address, uint32_t length, BlockAccess* access);
    // Whether every page of [address, address + length), translated for `kind` as a debug
    // access of `requester` sees it, would be served by a shared-memory page that was never
    // made. A transfer between two such ranges has nothing to move: both read as the fill of
    // new pages. Makes no page; false for a range that wraps or does not translate.
    bool HoldsOnlyFreshMemory(uint32_t address, uint32_t length, uint32_t requester, Translation::Kind kind);
    // ReadBlock as a debug access of `requester`, but a page that shared memory never made is
    // read as what it will hold when made and stays unmade: a large read costs no memory.
    bool ReadBlockLeavingUnmade(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t requester);
    // Translates one page's address and finds its page; kMemoryAccessFailed when either fails.
    template <Translation::Kind Kind>
    MemoryAccessOutcome LookupBlockData(BlockAccess* access, uint32_t address, uint64_t* paddr,
                                        uint32_t size);
    // One device transaction of a block transfer at the buffer's position.
    bool HandleBlockDevRead(uint64_t paddr, uint32_t length, BlockAccess* access);
    bool HandleBlockDevWrite(uint64_t paddr, uint32_t length, BlockAccess* access);

    // Vector loads and stores, always to the core's vector memory through the memory map's
    // target look-up and never through the page translation cache or the cache model: the
    // whole register at one address (contiguous), or one address per lane (gather, scatter),
    // lanes in order with the first failing lane ending the access. The vector memory is a
    // ring: an access that runs past its end goes on at its start. 1 when every lane moved; 0
    // with the exception recorded, except for a core whose map has no vector memory, which
    // records nothing.
    template <typename T>
    MemoryAccessOutcome VectorLoad(const reg::Vector<T, reg::vec::Reg>& addresses,
                                   reg::Vector<T, reg::vec::Reg> dest);
    template <typename T>
    MemoryAccessOutcome VectorStore(const reg::Vector<T, reg::vec::Reg>& addresses,
                                    const reg::Vector<T, reg::vec::Reg>& source);
    template <typename T>
    MemoryAccessOutcome VectorLoad(uint32_t address, reg::Vector<T, reg::vec::Reg> dest);
    template <typename T>
    MemoryAccessOutcome VectorStore(uint32_t address, const reg::Vector<T, reg::vec::Reg>& source);
    // For 16- and 32-bit elements with the alignment check on: records the misaligned-vector
    // exception and answers true.
    template <typename T> bool IsVectorAddressMisalignedExceptionRaised(uint32_t address);
    bool RaiseVectorMisalignedException(AlignmentKind kind, uint32_t address, uint32_t pc);
    bool IsVectorAddressAlignmentCheckEnabled() const { return state_->VAD == 0; }

    // One device operation each; a failure records the bus-error exception. True on success.
    using DeviceTransaction = kestro::mem::Transaction<kestro::mem::DefaultTransaction>;
    using MaskedDeviceTransaction = kestro::mem::Transaction<kestro::mem::TransformTransaction>;
    bool HandleBlockDevFetch(kestro::mem::MemoryDeviceInterface* device, DeviceTransaction& transaction);
    bool HandleBlockDevRead(kestro::mem::MemoryDeviceInterface* device, DeviceTransaction& transaction);
    bool HandleBlockDevWrite(kestro::mem::MemoryDeviceInterface* device, DeviceTransaction& transaction);
    // Writes only when the context asks for the write; true otherwise.
    bool HandleBlockDevWrite(kestro::mem::MemoryDeviceInterface* device, MaskedDeviceTransaction& transaction,
                             const MemoryContext& context);
    // The same operations for tracing: they only log a failure.
    bool HandleTraceBlockDevFetch(kestro::mem::MemoryDeviceInterface* device,
                                  DeviceTransaction& transaction) const;
    bool HandleTraceBlockDevRead(kestro::mem::MemoryDeviceInterface* device,
                                 DeviceTransaction& transaction) const;

    // The instruction fetch miss path. The parcel form takes one 16-bit parcel or one 32-bit
    // word inside a page and stores it in memory order.
    template <FetchProperty P, typename T> MemoryAccessOutcome HandleFetchPTCMiss(uint32_t vaddr, T* dest) {
        return FetchMiss<P, T>(vaddr, dest);
    }
    template <FetchProperty P> MemoryAccessOutcome HandleFetchPTCMiss(FetchWord* word) {
        return FetchWordMiss<P>(word);
    }
    // One parcel in the core's byte order: the fetch-table probe, else the miss path.
    MemoryAccessOutcome Fetch16(uint32_t vaddr, uint16_t* dest);
    // Side-effect-free fetches at a known physical address, in the core's byte order: 0 when
    // fetched, else a failure code. Nothing is recorded, refilled or marked.
    uint32_t Fetch16(uint32_t vaddr, uint64_t paddr, uint16_t* dest) const;
    uint32_t Fetch32(uint32_t vaddr, uint64_t paddr, uint32_t* dest, uint32_t* failing_address) const;
    // The parcel in memory order: 0 read, 1 the translation now gives another physical address,
    // else the ECR encoding of the fault or kTraceNoBlock.
    template <typename T> uint32_t HandleFetchTracePTCMiss(uint32_t vaddr, uint64_t paddr, T* dest) const {
        return TraceFetch<T>(vaddr, paddr, dest);
    }

    // The answer of a side-effect-free fetch whose block look-up found no block.
    static constexpr uint32_t kTraceNoBlock = 2;

    // FetchMemoryInterface.
    MemoryAccessOutcome HandleFetchPTCMiss(FetchProperty property, FetchWord* word) override {
        return property == kFetchFirst ? FetchWordMiss<kFetchFirst>(word)
                                       : FetchWordMiss<kFetchFollowUp>(word);
    }
    MemoryAccessOutcome HandleFetchPTCMiss(uint32_t address, uint16_t* parcel) override {
        return FetchMiss<kFetchFollowUp, uint16_t>(address, parcel);
    }
    uint32_t HandleFetchTracePTCMiss(uint32_t vaddr, uint64_t paddr, uint16_t* parcel) const override {
        return TraceFetch<uint16_t>(vaddr, paddr, parcel);
    }
    const uint8_t* FetchFromCacheModel(uint8_t* descriptor, uint32_t vaddr) override;
    bool IsBigEndian() const override { return is_big_endian_; }

    State* state() const { return state_; }
    PageCache* page_cache() const { return page_cache_; }
    MemoryCoreInterface* core() const { return core_; }
    bool IsPageLocking() const { return is_page_locking_; }

private:
    template <FetchProperty P, typename T> MemoryAccessOutcome FetchMiss(uint32_t vaddr, T* dest);
    template <FetchProperty P> MemoryAccessOutcome FetchWordMiss(FetchWord* word);
    template <typename T> uint32_t TraceFetch(uint32_t vaddr, uint64_t paddr, T* dest) const;

    uint32_t PageOffsetMask() const { return page_cache_->GetPageOffsetMask(); }
    template <typename T> bool FitsInPage(uint32_t address) const {
        return (address & PageOffsetMask()) + sizeof(T) <= static_cast<uint64_t>(PageOffsetMask()) + 1;
    }
    // What a translation-cache entry keeps for the page of `block`.
    static uint8_t* PointerForCaching(const mem::BlockData& block);
    template <PageCacheKind Table> void Refill(uint32_t vaddr, uint64_t paddr, const mem::BlockData& block);
    // Records vector, cause and parameter with EFA and ERET.
    void Record(exc::ExceptionVectorEnum vector, exc::ExceptionCauseEnum cause, exc::ExceptionParamEnum param,
                uint32_t efa);
    uint32_t PackedException() const;
    void LogMemoryError(uint64_t address, const char* what) const;
    // A page whose kind this path cannot serve reads as a bus error rather than garbage.
    void RaiseBusError(bool fetch, uint64_t paddr);
    bool IsStackCheckViolation(InstOperationKind op, StackCheckKind kind, uint32_t address) const;
    template <InstOperationKind Op, typename T, typename R> void MatchLoadData(const R* dest, bool swap);
    void RaiseWriteBusError(uint64_t paddr);
    // The bus error of an access of `kind`: a fetch's, a load's, or a store's (an exchange's too).
    void RaiseAccessBusError(Translation::Kind kind, uint64_t paddr);
    template <InstOperationKind Op, typename T, bool Masked>
    MemoryAccessOutcome DevicePTCWrite(mem::BlockData* block, uint32_t address, const Container<T>& data,
                                       const MemoryContext& context);
    // Store actionpoints, the value in logical order when `swap`.
    template <InstOperationKind Op, typename T>
    void MatchStore(uint32_t address, bool* no_caching, T value, bool swap);

    // The one miss body of an access inside one page, whatever its kind: `Access` is one of the
    // kinds of MemoryMiss.h, which gives the width and where the bytes come from or go.
    template <class Access>
    MemoryAccessOutcome Miss(uint32_t address, CacheMode mode, const Access& access,
                             const MemoryContext& context);
    // A store of the whole value with every switch of a context-free access: a plain store or a
    // store-conditional.
    template <miss::Kind Kind, InstOperationKind Op, typename T>
    MemoryAccessOutcome StoreWhole(uint32_t address, CacheMode mode, T value);
    // What translation and look-up found for one page of an access. A page-straddling access has
    // two parts, each [offset, offset + size) of the value.
    struct PagePart {
        Translation translation;
        map::MappedBlock mapped;
        MemoryAccessOutcome translated = kMemoryAccessFailed;
        MemoryAccessOutcome found = kMemoryAccessFailed;
        uint32_t offset = 0;
        uint32_t size = 0;
    };

    // The steps of the miss body, which page-straddling, exchange and raw accesses take too.
    // The memory-device page behind the `Table` entry of `a`, which no inline probe hits; null
    // when the entry holds none.
    template <PageCacheKind Table, typename T> mem::BlockData* DevicePage(uint32_t a) const;
    template <InstOperationKind Op> uint8_t TranslationMode() const;
    // The block of a translated part, the look-up asked for `size` bytes; false with the
    // exception recorded.
    bool LookUp(PagePart* part, uint32_t size, CacheMode mode, MemoryAccessInitiatorKind initiator);
    // The load address actionpoints; a load that none watches clears the last hit.
    template <InstOperationKind Op> void MatchLoadAddress(uint32_t address, bool* no_caching);
    template <InstOperationKind Op, typename T>
    void MatchStoreIfWatched(uint32_t address, bool* no_caching, T value, const MemoryContext& context);
    // A reservation that a store of `size` bytes at `paddr` does not hit: the page must keep
    // meeting later stores here.
    bool IsReservationMissed(uint64_t paddr, uint32_t size);
    bool MayRefill(bool no_caching, const PagePart& part, CacheMode mode) const;
    // Code coherence: a store into a page of code drops what was decoded from it; a fetch drops
    // the page's write entry so that the next store meets the mark.
    void MarkWritten(mem::BlockData* block, uint32_t vaddr, uint64_t paddr, bool no_caching);
    // MarkWritten of a page that may hold code, kept out of line so that the other stores'
    // misses pay nothing for it.
    [[gnu::noinline]] void MarkWrittenCode(mem::BlockData* block, uint32_t vaddr, uint64_t paddr,
                                           bool no_caching);
    void MarkFetched(mem::BlockData* block, uint32_t vaddr);
    bool ServesFromCacheModel(const PagePart& part, CacheMode mode) const;
    // Re-looks a cache-model page up behind the cache; null with the exception recorded.
    mem::BlockData* LookUpBehindCache(map::MappedBlock* mapped, MemoryAccessOutcome* found = nullptr);
    // The host bytes at `offset` of a host-memory or direct-access page; null for another kind
    // or a page without storage.
    static uint8_t* HostBytes(const mem::BlockData& block, uint32_t offset);
    // One device transaction each; false with the bus error recorded.
    bool ReadDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t paddr, void* dest, uint32_t size,
                    bool fetch);
    bool WriteDevice(kestro::mem::MemoryDeviceInterface* device, uint64_t paddr, const void* bytes,
                     const void* mask, uint32_t size, const MemoryContext& context);
    // `size` bytes of a resolved block; false with the exception recorded.
    bool ReadBytes(const mem::BlockData& block, uint64_t paddr, void* dest, uint32_t size,
                   bool fetch = false);
    // `size` bytes into a resolved block; with `mask` only its set bits change, and a device
    // gets a masked transaction (sent only when the context asks for the write).
    bool WriteBytes(const mem::BlockData& block, uint64_t paddr, const void* bytes, const void* mask,
                    uint32_t size, const MemoryContext& context);
    // The exclusive steps: a load-locked's reservation; a store-conditional's check, which ends a
    // reservation that does not hold (Z 0), and its end after the store (Z 1).
    void RecordReservation(uint64_t paddr, uint32_t size);
    bool IsReservationHeld(uint64_t paddr, uint32_t size);
    // The cache-model page of the data cache that a hint at `a` reaches, null when none (logged
    // with `tag`); `size` is the size of the resolved block.
    mem::BlockData* HintTarget(uint32_t a, uint32_t size, const char* tag, uint64_t* page);
    // The store-conditional's failure: Z = 0 and this core's lock flag cleared.
    void RefuseConditional();
    void EndReservations(uint64_t paddr);

    // The granules of an encrypted access: the first one's address, where the access starts in
    // the buffer, the granule (widened to the access when it covers whole granules of one page)
    // and how many there are.
    struct CryptGeometry {
        uint32_t base;
        uint32_t start;
        uint32_t granule;
        uint32_t count;
        uint32_t Bytes() const { return granule * count; }
    };
    // `flags` as the crypt unit's granule query takes them: bit 1 set for data.
    CryptGeometry CryptGeometryOf(uint32_t address, uint32_t size, uint32_t flags) const;
    uint32_t GranuleAddress(const CryptGeometry& geometry, uint32_t i) const {
        return (geometry.base + i * geometry.granule) & state_->addr_mask;
    }
    // Translates one granule without exceptions; false when it has no physical address.
    bool TranslateGranule(Translation* translation) const;
    // One granule of a live encrypted read or fetch into `dest`; a granule that cannot be found
    // is left as it was, a device that fails records its bus error.
    template <bool Fetch>
    void ReadGranule(uint32_t vaddr, uint8_t translation_mode, CacheMode mode, uint32_t size, uint8_t* dest);
    // A whole store through the crypt unit, a masked one merged with what it covers first.
    template <InstOperationKind Op, typename T, bool Masked, bool Conditional>
    void WriteEncrypted(uint32_t a, CacheMode mode, const Container<T>& data, const MemoryContext& context);
    // Writes code bytes into the page that `mapped` found for a fetch: a device by a flagged
    // transaction, a cache-model page into the memory behind the instruction cache, which drops
    // the line first. False with the failure recorded.
    bool WriteCode(map::MappedBlock* mapped, const uint8_t* bytes, uint32_t size);

    // Splits an access of `size` bytes at the masked address `a` at the page end.
    void SplitAtPageEnd(uint32_t a, uint32_t size, PagePart (&parts)[2]) const;
    // Splits, translates both parts and looks both blocks up; false with the exception recorded.
    template <InstOperationKind Op>
    bool SplitAndLookUp(uint32_t a, uint32_t size, CacheMode mode, Translation::Kind kind,
                        const MemoryContext& context, PagePart (&parts)[2]);
    template <InstOperationKind Op, typename T, typename R>
    MemoryAccessOutcome UnalignedReadMiss(uint32_t address, CacheMode mode, R* dest,
                                          const MemoryContext& context);
    template <InstOperationKind Op, typename T, bool Masked>
    MemoryAccessOutcome UnalignedWriteMiss(uint32_t address, CacheMode mode, const Container<T>& data,
                                           const MemoryContext& context);
    // The block of a raw access of `size` bytes at the physical address `a`.
    MemoryAccessOutcome RawLookUp(uint32_t a, uint32_t size, Translation::Kind kind,
                                  map::MappedBlock* mapped);
    // Splits a raw access and looks both blocks up, both before either is touched.
    bool RawSplitLookUp(uint32_t a, uint32_t size, Translation::Kind kind, PagePart (&parts)[2]);
    // A raw write into `block` at the physical address `a`: when code was fetched from the page
    // its decoded instructions, fetch entries and translations go, as for a store, but the page
    // keeps its fetched mark.
    void KeepCodeCoherentForRaw(mem::BlockData* block, uint32_t a);
    // This core's reservation word and size, null when the core has no slot in a page lock.
    uint64_t* OwnReservation() const { return state_->LPA; }
    uint8_t* OwnReservationSize();

    // One vector access of `size` bytes at `address` between `bytes` and the vector memory.
    template <bool Write, typename T>
    MemoryAccessOutcome VectorAccess(uint32_t address, uint8_t* bytes, uint32_t size);
    // `size` bytes at the physical address `paddr`, all inside one page of the vector memory.
    template <bool Write> bool MoveVectorPiece(uint64_t paddr, uint8_t* bytes, uint32_t size);
    template <bool Write, typename T>
    MemoryAccessOutcome VectorLanes(const reg::Vector<T, reg::vec::Reg>& addresses, T* lanes);

    // The one body of both block directions; the coherence step of a written page.
    template <bool Write> bool TransferBlock(uint32_t address, uint32_t length, BlockAccess* access);
    enum class PageMove { kDone, kLookupFailed, kDeviceFailed };
    template <bool Write> PageMove MovePage(BlockAccess* access, uint32_t address, uint32_t length);
    // The page of one block access as the core's block look-up takes it: translated for the
    // core (an exception entered on failure) or as a debugger sees it. False when it does not
    // translate.
    bool MapBlockPage(const BlockAccess& access, Translation::Kind kind, uint32_t address, uint32_t size,
                      map::MappedBlock* mapped, MemoryAccessInitiatorKind* initiator);
    // Maps each page of [address, address + length) for `kind` as a debug access of
    // `requester` and hands it to `each(offset, length, initiator, mapped)`; false for a range
    // that wraps, a page that does not translate, or the first page `each` refuses.
    template <class EachPage>
    bool EveryBlockPage(uint32_t address, uint32_t length, uint32_t requester, Translation::Kind kind,
                        EachPage&& each);
    void KeepCodeCoherent(BlockAccess* access, mem::BlockData* block, uint32_t address, uint64_t paddr,
                          uint32_t length);

    Processor* processor_;
    State* state_;
    const arch::PageArch* page_arch_;
    const arch::SpadArch* vector_memory_arch_;
    PageCache* page_cache_;
    CacheModelInterface* const* icache_;
    CacheModelInterface* const* dcache_;
    MemoryProxy* proxy_;
    uint8_t is_big_endian_;
    uint8_t is_page_locking_;
    uint8_t is_code_crypt_enabled_ = 0;
    uint8_t is_data_crypt_enabled_ = 0;
    uint8_t is_misaligned_exception_override_enabled_ = 0;
    // The reservation size of a core outside any page lock's table.
    uint8_t local_reservation_size_ = 0;
    uint8_t is_code_protect_enabled_;
    uint32_t code_protect_shift_;
    uint16_t code_protect_mask_;
    // Reached through narrow pointers rather than the processor itself.
    MemoryCoreInterface* core_;
    exc::Exception* exception_;
    log::Logger* logger_;
    uint32_t family_;
};

extern template class Memory<kMemoryWithCacheModel>;
extern template class Memory<kMemoryWithoutCacheModel>;

namespace impl {

// The caller's side of a T-sized load into Result: the inline read-table probe, the miss path,
// and the completion step that every loaded value goes through.
template <MemoryInstanceKind K, InstOperationKind Op, CacheMode M, typename T, typename Result,
          MemoryPolicy P = kMemoryPolicyDefault>
struct R {
    static_assert(sizeof(T) <= sizeof(Result), "the result holds the loaded value");
    using Unsigned = std::make_unsigned_t<T>;

    // The completion step: the T in the low bytes of `dest`, in memory order, becomes a value
    // in the core's byte order, zero- or sign-extended to Result.
    static bool PostRead(bool big_endian, Result* dest) {
        Unsigned raw = static_cast<Unsigned>(*dest);
        if (big_endian) {
            if constexpr (sizeof(T) == 2) {
                raw = __builtin_bswap16(raw);
            } else if constexpr (sizeof(T) == 4) {
                raw = __builtin_bswap32(raw);
            } else if constexpr (sizeof(T) == 8) {
                raw = __builtin_bswap64(raw);
            }
        }
        if constexpr (std::is_signed_v<T>) {
            *dest = static_cast<Result>(static_cast<std::make_signed_t<Result>>(static_cast<T>(raw)));
        } else {
            *dest = static_cast<Result>(raw);
        }
        return true;
    }

    // An aligned load (the caller has applied the alignment rule): a host-memory hit of the
    // read table, on instance 0 a cached hit of a cache-model page, else the miss path; then
    // the completion step. False means that the exception is recorded and `dest` holds nothing.
    // The host bytes of a read-table hit on a host-memory page; null otherwise.
    template <bool Aligned> static const uint8_t* HostOf(const PageCache& ptc, uint32_t address) {
        // A 64-bit access needs only word alignment, so its probe keeps the low bits and the
        // miss may cross a page end.
        constexpr bool kAlignedProbe = Aligned && sizeof(T) < 8;
        return kAlignedProbe ? ptc.LookupAligned<kPageCacheRead, T>(address)
                             : ptc.LookupUnaligned<kPageCacheRead, T>(address);
    }
    // The copy of a hit and its completion step.
    static bool CopyFrom(const uint8_t* host, bool big_endian, Result* dest) {
        Unsigned value;
        __builtin_memcpy(&value, host, sizeof(T));
        *dest = static_cast<Result>(value);
        return PostRead(big_endian, dest);
    }
    // The whole hit path for a core whose stack check is off (State::SC 0): a tag compare and a
    // copy. False, with nothing done, where HandleRead must run.
    // An aligned access (Aligned) must have been found aligned by the caller. A caller that
    // has itself made sure that the stack check is off passes kStackCheck false.
    template <bool Aligned, bool kStackCheck = true>
    static bool ReadHit(const PageCache& ptc, const State& state, bool big_endian, uint32_t address,
                        Result* dest) {
        const bool checked = kStackCheck && state.SC != 0;
        if constexpr (Aligned && sizeof(T) < 8) {
            uint8_t* host = nullptr;
            return ptc.HitAligned<kPageCacheRead, T>(address, &host) && !checked &&
                   CopyFrom(host, big_endian, dest);
        } else {
            const uint8_t* host = HostOf<Aligned>(ptc, address);
            return host != nullptr && !checked && CopyFrom(host, big_endian, dest);
        }
    }

    template <bool Aligned> static bool HandleRead(Memory<K>& memory, uint32_t address, Result* dest) {
        const PageCache& ptc = *memory.page_cache();
        constexpr bool kAlignedProbe = Aligned && sizeof(T) < 8;
        if (const uint8_t* host = HostOf<Aligned>(ptc, address)) {
            if (memory.template IsStackCheckExceptionRaised<Op, kStackCheckLoad>(address)) {
                return false;
            }
            return CopyFrom(host, memory.IsBigEndian(), dest);
        }
        if constexpr (K == kMemoryWithCacheModel && M == kCacheModeNormal) {
            if (uint8_t* descriptor = ptc.Lookup<kPageCacheRead, T>(address, kBlockTagCacheModel)) {
                if (memory.template IsStackCheckExceptionRaised<Op, kStackCheckLoad>(address)) {
                    return false;
                }
                const auto* block = reinterpret_cast<const mem::BlockData*>(descriptor);
                Unsigned value = 0;
                if (block->backing.cache->Read(address, ptc.EntryOf<kPageCacheRead>(address).frame_,
                                               sizeof(T), &value)) {
                    *dest = static_cast<Result>(value);
                    return PostRead(memory.IsBigEndian(), dest);
                }
                // The model could not supply the line: the slow path reads behind it.
            }
        }
        if constexpr (kAlignedProbe) {
            if (memory.template HandleReadPTCMiss<Op, T, Result>(address, M, dest) == kMemoryAccessFailed) {
                return false;
            }
        } else if (memory.template HandleUnalignedReadPTCMiss<Op, T, Result>(address, M, dest) ==
                   kMemoryAccessFailed) {
            return false;
        }
        return PostRead(memory.IsBigEndian(), dest);
    }
};

// The caller's side of a T-sized store: the value in the core's byte order becomes target memory
// order, then the inline write-table probe, on instance 0 a cached hit of a cache-model page, else
// the miss path.
template <MemoryInstanceKind K, InstOperationKind Op, CacheMode M, typename T> struct W {
    using Unsigned = std::make_unsigned_t<T>;

    static Unsigned PreWrite(bool big_endian, Unsigned value) {
        if (big_endian) {
            if constexpr (sizeof(T) == 2) {
                return __builtin_bswap16(value);
            } else if constexpr (sizeof(T) == 4) {
                return __builtin_bswap32(value);
            } else if constexpr (sizeof(T) == 8) {
                return __builtin_bswap64(value);
            }
        }
        return value;
    }

    // An aligned store (the caller has applied the alignment rule). False means that the
    // exception is recorded and nothing was written.
    // The host bytes of a write-table hit on a host-memory page; null otherwise.
    template <bool Aligned> static uint8_t* HostOf(const PageCache& ptc, uint32_t address) {
        constexpr bool kAlignedProbe = Aligned && sizeof(T) < 8;
        return kAlignedProbe ? ptc.LookupAligned<kPageCacheWrite, T>(address)
                             : ptc.LookupUnaligned<kPageCacheWrite, T>(address);
    }
    // The whole hit path for a core whose stack check is off (State::SC 0): a tag compare and a
    // copy. False, with nothing written, where HandleWrite must run.
    // An aligned access (Aligned) must have been found aligned by the caller. A caller that
    // has itself made sure that the stack check is off passes kStackCheck false.
    template <bool Aligned, bool kStackCheck = true>
    static bool WriteHit(const PageCache& ptc, const State& state, bool big_endian, uint32_t address,
                         T value) {
        uint8_t* host = nullptr;
        const bool checked = kStackCheck && state.SC != 0;
        if constexpr (Aligned && sizeof(T) < 8) {
            if (!ptc.HitAligned<kPageCacheWrite, T>(address, &host) || checked) {
                return false;
            }
        } else {
            host = HostOf<Aligned>(ptc, address);
            if (host == nullptr || checked) {
                return false;
            }
        }
        const Unsigned raw = PreWrite(big_endian, static_cast<Unsigned>(value));
        __builtin_memcpy(host, &raw, sizeof(T));
        return true;
    }

    template <bool Aligned> static bool HandleWrite(Memory<K>& memory, uint32_t address, T value) {
        const Unsigned raw = PreWrite(memory.IsBigEndian(), static_cast<Unsigned>(value));
        const PageCache& ptc = *memory.page_cache();
        constexpr bool kAlignedProbe = Aligned && sizeof(T) < 8;
        if (uint8_t* host = HostOf<Aligned>(ptc, address)) {
            if (memory.template IsStackCheckExceptionRaised<Op, kStackCheckStore>(address)) {
                return false;
            }
            __builtin_memcpy(host, &raw, sizeof(T));
            return true;
        }
        if constexpr (K == kMemoryWithCacheModel && M == kCacheModeNormal) {
            if (uint8_t* descriptor = ptc.Lookup<kPageCacheWrite, T>(address, kBlockTagCacheModel)) {
                if (memory.template IsStackCheckExceptionRaised<Op, kStackCheckStore>(address)) {
                    return false;
                }
                const auto* block = reinterpret_cast<const mem::BlockData*>(descriptor);
                if (block->backing.cache->Write(address, ptc.EntryOf<kPageCacheWrite>(address).frame_,
                                                sizeof(T), &raw)) {
                    return true;
                }
                // The model could not take the line: the slow path writes behind it.
            }
        }
        if constexpr (kAlignedProbe) {
            return memory.template HandleWritePTCMiss<Op, Unsigned>(address, M, raw) != kMemoryAccessFailed;
        } else {
            return memory.template HandleUnalignedWritePTCMiss<Op, Unsigned>(address, M, raw) !=
                   kMemoryAccessFailed;
        }
    }
};

} // namespace impl

} // namespace kestro::sys::cpu

#endif
