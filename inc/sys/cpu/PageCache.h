#ifndef KESTRO_SYS_CPU_PAGECACHE_H
#define KESTRO_SYS_CPU_PAGECACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "arch/Components.h"
#include "sys/cpu/State.h"

namespace kestro::sys::cpu {

// The three tables of the page translation cache. kPageCacheAll is accepted by the purges only:
// Purge(kind) takes it as all three tables, the address-based purges as the read and the write
// table.
enum PageCacheKind : uint32_t {
    kPageCacheFetch = 0,
    kPageCacheRead = 1,
    kPageCacheWrite = 2,
    kPageCacheAll = 3,
};

// The entry is the record generated code declares in its prelude, so host code and translated
// blocks share one type. Generated C is compiled for this host, where the 64-bit frame is
// naturally aligned and the pointer takes 8 bytes; the offsets below are what its probes
// compute with.
static_assert(offsetof(PTCEntry, tag_) == 0);
static_assert(offsetof(PTCEntry, frame_) == 8);
static_assert(offsetof(PTCEntry, blk_) == 16);
static_assert(sizeof(PTCEntry) == 24);
static_assert(sizeof(PTCEntry::tag_) == 4 && sizeof(PTCEntry::frame_) == 8);
// The tag and the frame are reached through std::atomic_ref (see PageCache), which needs them
// aligned to their own width and lock-free, so that an access stays one plain host instruction.
static_assert(alignof(PTCEntry) % std::atomic_ref<uint32>::required_alignment == 0 &&
              offsetof(PTCEntry, tag_) % std::atomic_ref<uint32>::required_alignment == 0);
static_assert(alignof(PTCEntry) % std::atomic_ref<paddr_t>::required_alignment == 0 &&
              offsetof(PTCEntry, frame_) % std::atomic_ref<paddr_t>::required_alignment == 0);
static_assert(std::atomic_ref<uint32>::is_always_lock_free && std::atomic_ref<paddr_t>::is_always_lock_free);

// The per-core page translation cache: three direct-mapped tables (fetch, read, write) that
// remember, per virtual page, its physical page and where its bytes live on the host. The
// tables are refilled only by the miss paths of the memory access code and emptied only by the
// purges below. No lock: the owning core probes, refills and purges; other cores purge the
// write table only under the page lock that the owning core's store miss path also takes.
//
// Because another core's thread may drop a write-table entry (a load-locked anywhere in the
// system) while the owning core probes it, the tag word is the one field both threads write,
// and every access to it is atomic: each store of a tag is a release, each probe an acquire
// (on x86 both are plain moves, so the hit paths keep their cost). A refill writes the frame
// and the host pointer before it releases the new tag, so a thread that acquires a valid tag
// also sees the frame published with it; the frame is written and read by other threads
// atomically as well, since the physical-page purge compares it from the purging thread. The
// host pointer is read by the owning core only. Every probe must therefore read the tag
// through LoadTag, once, and decide on that one value. The owning core's next probe after a
// drop misses and takes the miss path, which meets the reservation; a store whose probe hit
// just before the drop still completes through the entry it saw.
class PageCache {
public:
    // A stored tag that matches no probe: with its kind bits masked off it still exceeds every
    // tag a virtual address can produce (at most 17 bits).
    static constexpr uint32_t kInvalidTag = 0xdeadbeef;
    // The page kind in the two top bits of a tag: the kind word of the page's descriptor.
    static constexpr uint32_t kKindMask = 0xC0000000;
    static constexpr uint32_t kKindHostMemory = 0x00000000;
    static constexpr uint32_t kKindCacheModel = 0x40000000;
    static constexpr uint32_t kKindMemoryDevice = 0x80000000;
    static constexpr uint32_t kKindDirectDevice = 0xC0000000;
    static constexpr uint32_t kTableCount = 3;

    PageCache();
    // The tables belong to the core, which frees them with Destroy.
    ~PageCache() = default;
    PageCache(const PageCache&) = delete;
    PageCache& operator=(const PageCache&) = delete;

    // Sizes the tables from the page geometry, allocates them in one block, publishes the read
    // and write tables in `state` for generated code and invalidates every entry. A geometry
    // whose entry count is not a power of two consistent with its page size is logged and
    // replaced by the geometry of its page size, so no index can leave a table.
    void Init(State* state, const arch::PageArch* page_arch, bool disabled);
    void Destroy();

    // While set the miss paths still perform accesses but refill no table.
    void SetDisabled(bool disabled) { disabled_ = disabled; }
    bool IsDisabled() const { return disabled_; }

    uint32_t GetEntryCount() const { return entries_; }
    const arch::PageArch* GetPageArch() const { return page_arch_; }
    uint32_t GetTagMask() const { return tag_mask_; }
    uint32_t GetPageOffsetMask() const { return page_offset_mask_; }
    PTCEntry* GetTable(PageCacheKind kind) const { return kind < kTableCount ? tables_[kind] : nullptr; }

    // The index and tag rule every probe and every purge follows.
    uint32_t IndexOf(vaddr_t vaddr) const { return (vaddr >> index_shift_) & index_mask_; }
    // The virtual page number of an address: the tag and the index together.
    uint32_t PageNumberOf(vaddr_t vaddr) const { return vaddr >> index_shift_; }
    // The shift of PageNumberOf, for a loop that keeps it in a register.
    uint32_t GetPageShift() const { return index_shift_; }
    uint32_t TagOf(vaddr_t vaddr) const { return vaddr >> tag_shift_; }
    paddr_t PageOf(paddr_t paddr) const { return paddr & ~static_cast<paddr_t>(page_offset_mask_); }
    static bool IsValid(const PTCEntry& entry) { return LoadTag(entry) != kInvalidTag; }

    // The tag word of an entry, as the probes and purges see it; see the class comment. The
    // builtin is atomic_ref's own load, which GCC would otherwise copy through the stack: a hit
    // path compares the tag as it is read.
    static uint32_t LoadTag(const PTCEntry& entry) {
        static_assert(std::atomic_ref<uint32>::is_always_lock_free);
        return __atomic_load_n(&entry.tag_, __ATOMIC_ACQUIRE);
    }
    static void StoreTag(PTCEntry& entry, uint32_t tag) {
        std::atomic_ref<uint32>(entry.tag_).store(tag, std::memory_order_release);
    }
    // The frame as another thread than the owning core may read it.
    static paddr_t LoadFrame(const PTCEntry& entry) {
        return std::atomic_ref<paddr_t>(const_cast<paddr_t&>(entry.frame_)).load(std::memory_order_relaxed);
    }

    template <PageCacheKind K> PTCEntry& EntryOf(vaddr_t vaddr) const {
        static_assert(K < kTableCount, "a probe names one table");
        return tables_[K][IndexOf(vaddr)];
    }

    // Host-memory hit of a T-sized aligned access: the host address of the access with the low
    // bits of its size cleared; null on a miss or for any other page kind.
    template <PageCacheKind K, typename T> uint8* LookupAligned(vaddr_t vaddr) const {
        const PTCEntry& entry = EntryOf<K>(vaddr);
        if (LoadTag(entry) != TagOf(vaddr)) {
            return nullptr;
        }
        return entry.blk_ + ((vaddr & page_offset_mask_) & ~static_cast<uint32_t>(sizeof(T) - 1));
    }
    // The same for an access its caller has found aligned, as a hit flag and the host address
    // in `*host`. The miss paths enter a host-memory page with its bytes (shared memory makes
    // them with the page), so a hit needs no test of the pointer.
    template <PageCacheKind K, typename T> bool HitAligned(vaddr_t vaddr, uint8** host) const {
        const PTCEntry& entry = EntryOf<K>(vaddr);
        if (LoadTag(entry) != TagOf(vaddr)) {
            return false;
        }
        *host = entry.blk_ + (vaddr & page_offset_mask_);
        return true;
    }
    // Host-memory hit of a T-sized access at any alignment that lies wholly in the page.
    template <PageCacheKind K, typename T> uint8* LookupUnaligned(vaddr_t vaddr) const {
        const PTCEntry& entry = EntryOf<K>(vaddr);
        if (LoadTag(entry) != TagOf(vaddr) || !FitsInPage<T>(vaddr)) {
            return nullptr;
        }
        return entry.blk_ + (vaddr & page_offset_mask_);
    }
    // Hit of a T-sized access, lying wholly in the page, on a page of kind `kind_bits`: the
    // entry's `blk_`, which for a cache-model or memory-device page is the page's descriptor.
    template <PageCacheKind K, typename T> uint8* Lookup(vaddr_t vaddr, uint32_t kind_bits) const {
        const PTCEntry& entry = EntryOf<K>(vaddr);
        if (LoadTag(entry) != (TagOf(vaddr) | kind_bits) || !FitsInPage<T>(vaddr)) {
            return nullptr;
        }
        return entry.blk_;
    }

    // The refill: overwrites the entry of `vaddr` with the page of `paddr`. `kind_word` is the
    // page descriptor's kind and `blk` what the entry must hold for that kind (the host page,
    // the device's host address of the page, or the descriptor itself). Callers test the
    // disabled flag first.
    template <PageCacheKind K>
    void ReplaceEntry(vaddr_t vaddr, paddr_t paddr, uint32_t kind_word, uint8* blk) {
        static_assert(K < kTableCount, "a refill names one table");
        if (entries_ == 0) {
            return; // before Init the tables are the shared empty entry
        }
        PTCEntry& entry = EntryOf<K>(vaddr);
        // The fields first, then the tag that publishes them.
        std::atomic_ref<paddr_t>(entry.frame_).store(PageOf(paddr), std::memory_order_relaxed);
        entry.blk_ = blk;
        StoreTag(entry, TagOf(vaddr) | (kind_word & kKindMask));
    }

    // Invalidates every entry of one table; kPageCacheAll sweeps all three.
    void Purge(PageCacheKind kind);
    // Invalidates the entry holding the virtual page of `vaddr`, whatever its page kind. For
    // kPageCacheAll the read and then the write table (not the fetch table). Returns the number
    // of entries invalidated.
    uint32_t Purge(PageCacheKind kind, vaddr_t vaddr);
    // The single-page purge for every page that holds an address of [lo, hi).
    uint32_t Purge(PageCacheKind kind, vaddr_t lo, vaddr_t hi);
    // The single-page purge, restricted to an entry that still refers to the host memory `blk`.
    uint32_t Purge(PageCacheKind kind, vaddr_t vaddr, uint8* blk);
    // Invalidates every valid entry mapped to the physical page of `paddr`, whatever its
    // virtual address. For kPageCacheAll the read and then the write table.
    uint32_t Purge(PageCacheKind kind, paddr_t paddr);

    // The address forms differ only in the width of the address: a 32-bit virtual address or a
    // 64-bit physical one. Any other argument type must be converted explicitly, so that a
    // plain literal or a mixed-width expression cannot silently select the other purge.
    template <typename A> uint32_t Purge(PageCacheKind, A) = delete;
    template <typename A, typename B> uint32_t Purge(PageCacheKind, A, B) = delete;

private:
    template <typename T> bool FitsInPage(vaddr_t vaddr) const {
        return (vaddr & page_offset_mask_) + sizeof(T) <= static_cast<size_t>(page_offset_mask_) + 1;
    }
    // Runs `purge` on the tables a kind names for the address-based purges.
    template <typename F> uint32_t ForDataTables(PageCacheKind kind, F&& purge);
    uint32_t PurgePage(PTCEntry* table, vaddr_t vaddr, const uint8* blk, bool match_blk);

    uint32_t entries_ = 0;
    PTCEntry* alloc_start_ = nullptr;
    PTCEntry* alloc_end_ = nullptr;
    PTCEntry* tables_[kTableCount];
    const arch::PageArch* page_arch_ = nullptr;
    uint32_t tag_mask_ = 0x3fffffff;
    uint32_t page_offset_mask_ = 0;
    bool disabled_ = false;
    // Copies of the validated geometry that the index and tag rule uses.
    uint32_t index_shift_ = 0;
    uint32_t tag_shift_ = 30;
    uint32_t index_mask_ = 0;
};

} // namespace kestro::sys::cpu

#endif
