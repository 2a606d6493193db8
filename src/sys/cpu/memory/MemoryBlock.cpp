// Block transfers: a run of bytes between a caller's buffer and the memory one core sees, one
// page at a time, for loaders, debuggers and host services. They bypass the page translation
// cache and move bytes behind the cache model, first writing back (and, for a write, dropping)
// the cached lines they cover; a write keeps decoded and translated code coherent.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "log/Logger.h"
#include "sys/cpu/memory/Memory.h"
#include "sys/mem/HostRun.h"

namespace kestro::sys::cpu {

using mem::BlockData;

namespace {

// The device transaction of one page of a block transfer at the buffer's position: a debug
// access names its requester as the agent.
using DeviceTransaction = kestro::mem::Transaction<kestro::mem::DefaultTransaction>;

// The data pointer is the descriptor's buffer as it stands now, so TransferBlock must already have
// advanced it to this page's bytes. The whole run within the page goes to the device as one
// transaction, whatever its length.
DeviceTransaction BlockTransaction(uint64_t paddr, uint32_t length, const BlockAccess& access) {
    DeviceTransaction transaction;
    // The two flags are independent. Without a debug access the agent bit stays clear and agent_id
    // is 0, which then means that no agent is named rather than that agent 0 is.
    transaction.flags = (access.IsDebug() ? DeviceTransaction::kAgentValid : 0) |
                        ((access.flags & BlockAccess::kDevice) != 0 ? DeviceTransaction::kAtomicRead : 0);
    transaction.address = paddr;
    transaction.size = length;
    transaction.data = access.buffer;
    transaction.agent_id = access.IsDebug() ? access.requester : 0;
    return transaction;
}

// A debug access of `requester`: physical for the co-simulator's agent.
BlockAccess DebugAccess(uint8_t* buffer, uint32_t requester) {
    // The requester value alone decides whether addresses are physical: kPhysicalRequester sets
    // kPhysical beside kDebug, and MapBlockPage then skips the lookup. Any other requester gets a
    // debug access through the core's own address mapping.
    BlockAccess access;
    access.buffer = buffer;
    access.requester = requester;
    access.flags = requester == BlockAccess::kPhysicalRequester ? BlockAccess::kDebug | BlockAccess::kPhysical
                                                                : BlockAccess::kDebug;
    return access;
}

} // namespace

// Works in two passes per page: EveryBlockPage maps the page as a debug access of requester 0,
// then the callback either takes the bytes of an unmade shared page or runs an ordinary block read
// of that page. A page that fails ends the read with false, and the bytes of earlier pages are
// already in the buffer.
template <MemoryInstanceKind K>
bool Memory<K>::ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer) {
    // The debugger's and plug-ins' read: shared memory never written reads the fill value and
    // makes no page, so that a debugger scanning the address space cannot fill the host's memory.
    return EveryBlockPage(address, length, 0, Translation::kRead,
                          [&](uint32_t offset, uint32_t n, MemoryAccessInitiatorKind initiator,
                              const map::MappedBlock& mapped) {
                              // A true answer means that this page's part of the buffer is filled.
                              // Going on to ReadBlockGeneric here would look the page up as a
                              // normal transfer does, which is what this overload avoids for
                              // unmade pages.
                              if (core_->ReadUnmadeSharedPage(initiator, mapped, n, buffer + offset)) {
                                  return true;
                              }
                              // A fresh descriptor for each page, because a transfer changes the
                              // descriptor it is given: it overwrites block_data and may advance
                              // the buffer.
                              BlockAccess access;
                              access.buffer = buffer + offset;
                              return ReadBlockGeneric(address + offset, n, &access);
                          });
}

// The caller's own descriptor is used and changed. After a run over several pages its buffer has
// moved past every page but the last, and block_data names the last block looked up, so the buffer
// must be set again before the descriptor is reused.
template <MemoryInstanceKind K>
bool Memory<K>::ReadBlock(uint32_t address, uint32_t length, BlockAccess* access) {
    return ReadBlockGeneric(address, length, access);
}

// The descriptor is local, so the caller's pointer stays as it was. The debug flag makes an
// unreachable address return false without an exception being entered for it.
template <MemoryInstanceKind K>
bool Memory<K>::ReadBlock(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t requester) {
    BlockAccess access = DebugAccess(buffer, requester);
    return ReadBlockGeneric(address, length, &access);
}

// Unlike the requester overload below, this one does not set the debug flag itself; it leaves the
// descriptor's flags at their defaults.
template <MemoryInstanceKind K>
bool Memory<K>::WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer) {
    BlockAccess access;
    // A write only reads through the descriptor's buffer.
    access.buffer = const_cast<uint8_t*>(buffer);
    return WriteBlockGeneric(address, length, &access);
}

template <MemoryInstanceKind K>
bool Memory<K>::WriteBlock(uint32_t address, uint32_t length, BlockAccess* access) {
    return WriteBlockGeneric(address, length, access);
}

template <MemoryInstanceKind K>
bool Memory<K>::WriteBlock(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t requester) {
    // A write only reads through the descriptor's buffer.
    BlockAccess access = DebugAccess(const_cast<uint8_t*>(buffer), requester);
    return WriteBlockGeneric(address, length, &access);
}

template <MemoryInstanceKind K>
bool Memory<K>::ReadBlockGeneric(uint32_t address, uint32_t length, BlockAccess* access) {
    return TransferBlock<false>(address, length, access);
}

template <MemoryInstanceKind K>
bool Memory<K>::WriteBlockGeneric(uint32_t address, uint32_t length, BlockAccess* access) {
    return TransferBlock<true>(address, length, access);
}

// Splits the run at page boundaries, since each page may map to a different block. With
// 0x1000-byte pages, address 0x1FF0 and length 0x2020 give first = 0x10, then full pages at 0x2000
// and 0x3000 from the loop, and a last piece of 0x10 bytes at 0x4000.
template <MemoryInstanceKind K>
template <bool Write>
bool Memory<K>::TransferBlock(uint32_t address, uint32_t length, BlockAccess* access) {
    // The mask arithmetic relies on the page size being a power of two. An address on a page
    // boundary gives first = page_size, not 0, so the first piece is a whole page.
    const uint32_t page_size = PageOffsetMask() + 1;
    const uint32_t first = page_size - (address & PageOffsetMask());
    // The run fits in one page, so the buffer is not advanced. A length of 0 also lands here and
    // still looks the page up: an empty transfer to an unreachable address fails.
    if (length <= first) {
        return MovePage<Write>(access, address, length) == PageMove::kDone;
    }
    // Pages already moved stay moved when a later one fails; the buffer then points at the
    // part of the page that failed on its device.
    PageMove moved = MovePage<Write>(access, address, first);
    // The lookup result is tested before the buffer moves and the device result after it. A failed
    // lookup therefore leaves the buffer at the start of the page's part, with none of that page
    // moved.
    if (moved == PageMove::kLookupFailed) {
        return false;
    }
    access->buffer += first;
    if (moved == PageMove::kDeviceFailed) {
        return false;
    }
    // 64-bit, so that a run ending at the top of the address space cannot wrap.
    uint64_t at = uint64_t{address} + first;
    uint32_t remaining = length - first;
    // Strictly greater, so that a full last page is left for the final call. As length exceeded
    // first, that call has between 1 and page_size bytes to move, never 0.
    while (remaining > page_size) {
        moved = MovePage<Write>(access, static_cast<uint32_t>(at), page_size);
        if (moved == PageMove::kLookupFailed) {
            return false;
        }
        access->buffer += page_size;
        if (moved == PageMove::kDeviceFailed) {
            return false;
        }
        at += page_size;
        remaining -= page_size;
    }
    return MovePage<Write>(access, static_cast<uint32_t>(at), remaining) == PageMove::kDone;
}

// Moves one run that must lie within a single page, as it is looked up once and addressed by one
// offset. The order matters: find the block, drop code made from the old bytes, settle the caches,
// and then touch the memory or device. Both failure kinds mean false to the caller, but they
// differ in how TransferBlock leaves the buffer.
template <MemoryInstanceKind K>
template <bool Write>
typename Memory<K>::PageMove Memory<K>::MovePage(BlockAccess* access, uint32_t address, uint32_t length) {
    uint64_t paddr = 0;
    // Besides the physical address this fills access->block_data, which the device handlers below
    // read again. The kind is a template argument, so a write is checked as a write and not as a
    // read.
    if (LookupBlockData < Write
            ? Translation::kWrite
            : Translation::kRead > (access, address, &paddr, length) == kMemoryAccessFailed) {
        return PageMove::kLookupFailed;
    }
    BlockData* block = access->block_data;
    if constexpr (Write) {
        // Runs before the bytes change and whatever the block's kind is. If a device then refuses
        // the write, the code has been dropped for nothing, which costs a new decode but leaves no
        // stale code.
        KeepCodeCoherent(access, block, address, paddr, length);
    }
    if constexpr (kHasCacheModel) {
        // The transfer meets the memory behind the cache model: a read must find there what the
        // core last wrote, and a write must leave no older copy of its bytes in the caches.
        const uint64_t page = paddr & ~uint64_t{PageOffsetMask()};
        // The last argument tells a read from a write: a read has the lines written back and may
        // keep them, a write has them dropped too, or the core would go on reading the old bytes
        // from its cache.
        if (CacheModelInterface* dcache = GetDcache()) {
            dcache->WriteBackRange(address, page, length, Write);
        }
        // A read skips the instruction cache. For a write the lines must go there as well, or the
        // core would fetch the instructions that stood there before.
        if (CacheModelInterface* icache = GetIcache(); Write && icache != nullptr) {
            icache->WriteBackRange(address, page, length, true);
        }
    }
    // The device gets the whole run at once and its refusal is turned into an entered exception
    // here, for debug accesses as well.
    if (block->kind == BlockData::kMemoryDevice) {
        const bool done =
            Write ? HandleBlockDevWrite(paddr, length, access) : HandleBlockDevRead(paddr, length, access);
        if (!done) {
            core_->EnterException();
            return PageMove::kDeviceFailed;
        }
        return PageMove::kDone;
    }
    // Only a direct device is asked for a run of a given length, so that it can answer null when
    // its bytes end too early. For other blocks the offset is enough, since the run stays within
    // the page.
    const uint32_t offset = static_cast<uint32_t>(paddr) & PageOffsetMask();
    uint8_t* host = block->kind == BlockData::kDirectDevice ? mem::GetHostRun(*block, offset, length)
                                                            : HostBytes(*block, offset);
    if (host == nullptr) {
        // A page without host storage behind it, or a device whose bytes end inside the run,
        // fails like a refusing device.
        if constexpr (Write) {
            // The address reported is that of the first byte of this page's run, even when only a
            // later byte lies beyond the device's end.
            RaiseWriteBusError(paddr);
        } else {
            RaiseBusError(false, paddr);
        }
        // The bus error has to be raised first: entering the exception acts on what has been
        // recorded.
        core_->EnterException();
        return PageMove::kDeviceFailed;
    }
    // An empty run succeeds once its page is found. The test also keeps memcpy from being called
    // with a null caller buffer, which the language does not allow even for 0 bytes.
    if (length == 0) {
        return PageMove::kDone;
    }
    if constexpr (Write) {
        memcpy(host, access->buffer, length);
    } else {
        memcpy(access->buffer, host, length);
    }
    return PageMove::kDone;
}

// Makes sure no decoded or translated copy of the old bytes survives a write. It must be called
// before the bytes move and with the block that the lookup found, because the block's access_state
// tells whether there can be any code to drop.
template <MemoryInstanceKind K>
void Memory<K>::KeepCodeCoherent(BlockAccess* access, BlockData* block, uint32_t address, uint64_t paddr,
                                 uint32_t length) {
    // The state byte belongs to the block, not to this transfer, so it is accessed atomically.
    // Relaxed order makes the byte itself whole but orders none of the memory writes around it.
    std::atomic_ref<uint8_t> access_state(block->access_state);
    // A physical access on a core without an MMU does not come in here; it takes the cheaper path
    // below, where the address given can be used as the virtual one.
    if (access->IsPhysical() && core_->HasMmu()) {
        // A physical address names no virtual page of an MMU: everything that may hold code of
        // the page goes.
        core_->InvalidateAllDecoded();
        // Purging the whole page cache forces later accesses to look their pages up again, so that
        // they meet the new access state instead of an entry made under the old one. The state
        // itself is stored last, after RemoveStoredTranslation has run, and its answer picks the
        // value.
        page_cache_->Purge(kPageCacheAll);
        access_state.store(core_->RemoveStoredTranslation(paddr, length) ? BlockData::kAccessWrittenCode
                                                                         : BlockData::kAccessNone,
                           std::memory_order_relaxed);
        return;
    }
    // Every translated block the transfer writes goes, not only the one at its start.
    if (BlockData::MayHoldCode(access_state.load(std::memory_order_relaxed))) {
        DetectAndHandleWriteToExecBlockData(block, address, paddr, length);
    }
}

// Turns an address into a mapped page in one of three ways: a normal access translates and can
// enter an exception, a physical debug access builds the address itself, and any other debug
// access uses the quiet Lookup. The page is mapped uncached in each case, so the transfer reaches
// the memory behind a cache model. On false, mapped is left unset.
template <MemoryInstanceKind K>
bool Memory<K>::MapBlockPage(const BlockAccess& access, Translation::Kind kind, uint32_t address,
                             uint32_t size, map::MappedBlock* mapped, MemoryAccessInitiatorKind* initiator) {
    const uint8_t user = state_->U != 0 ? Translation::kModeUser : 0;
    Translation translation;
    translation.virtual_address = address;
    translation.kind = kind;
    translation.mode = user;
    *initiator = kInitiatorBlock;
    // A normal transfer counts as the core's own data access, so the initiator changes to
    // kInitiatorData once translation has succeeded; debug accesses keep kInitiatorBlock.
    if (!access.IsDebug()) {
        if (core_->Translate(&translation) == kMemoryAccessFailed) {
            core_->EnterException();
            return false;
        }
        *initiator = kInitiatorData;
    } else if (access.IsPhysical()) {
        // The 32-bit address supplies the low part and the extension the bits above it. No table
        // is consulted, so this step cannot fail; a bad address shows up later, when the block is
        // looked up.
        translation.physical_address = GetExtensionPhysicalAddress() | address;
    } else if (core_->Lookup(&translation) != 0) {
        // A debugger's view: an unreachable address fails quietly.
        return false;
    }
    *mapped = map::MappedBlock::Of(translation, size, kCacheModeUncached);
    // Lookup can add bits to the mode, such as the kModeCacheable that HintTarget tests. A debug
    // access passes on the privilege bit alone.
    if (access.IsDebug()) {
        mapped->mode = user;
    }
    return true;
}

// Maps the page and then asks the core for its block. The physical address is written as soon as
// the mapping succeeds, even if no block is found afterwards, so callers must go by the outcome
// and not by paddr.
template <MemoryInstanceKind K>
template <Translation::Kind Kind>
MemoryAccessOutcome Memory<K>::LookupBlockData(BlockAccess* access, uint32_t address, uint64_t* paddr,
                                               uint32_t size) {
    map::MappedBlock mapped;
    MemoryAccessInitiatorKind initiator = kInitiatorBlock;
    if (!MapBlockPage(*access, Kind, address, size, &mapped, &initiator)) {
        // Clears the block of an earlier page, which the descriptor would otherwise still name
        // after this failure.
        access->block_data = nullptr;
        return kMemoryAccessFailed;
    }
    *paddr = mapped.physical_address;
    const MemoryAccessOutcome found = core_->GetBlockData(initiator, &mapped);
    access->block_data = mapped.block;
    // A missing block counts as a failure whatever GetBlockData answered, so success guarantees
    // that block_data can be dereferenced.
    return mapped.block != nullptr ? found : kMemoryAccessFailed;
}

// Calls each(offset from the start, byte count, initiator, mapped page) for the pages in rising
// order and stops at the first false. An empty range returns true without a single call, unlike
// TransferBlock, which still looks its page up. The descriptor has no buffer, because it serves
// only to carry the debug flags into MapBlockPage.
template <MemoryInstanceKind K>
template <class EachPage>
bool Memory<K>::EveryBlockPage(uint32_t address, uint32_t length, uint32_t requester, Translation::Kind kind,
                               EachPage&& each) {
    const BlockAccess access = DebugAccess(nullptr, requester);
    const uint64_t end = uint64_t{address} + length;
    // A range may end exactly at the top: 0xFFFFF000 with length 0x1000 gives an end of
    // 0x100000000 and passes. One byte more is refused before any page has been visited.
    if (end > uint64_t{1} << 32) {
        return false;
    }
    // Page by page, as a block transfer looks the range up.
    for (uint64_t at = address; at < end;) {
        // Setting the offset bits and adding 1 gives the next page boundary: with 0x1000-byte
        // pages, 0x1234 becomes 0x1FFF and then 0x2000. The sum is 64-bit, so the last page ends
        // at 0x100000000 instead of 0.
        const uint64_t page_end = std::min<uint64_t>(end, (at | PageOffsetMask()) + 1);
        const auto n = static_cast<uint32_t>(page_end - at);
        map::MappedBlock mapped;
        MemoryAccessInitiatorKind initiator = kInitiatorBlock;
        if (!MapBlockPage(access, kind, static_cast<uint32_t>(at), n, &mapped, &initiator) ||
            !each(static_cast<uint32_t>(at - address), n, initiator, mapped)) {
            return false;
        }
        at = page_end;
    }
    return true;
}

// False does not prove that the memory was written: a page that does not translate and a range
// past the top give false too. An empty range gives true.
template <MemoryInstanceKind K>
bool Memory<K>::HoldsOnlyFreshMemory(uint32_t address, uint32_t length, uint32_t requester,
                                     Translation::Kind kind) {
    return EveryBlockPage(
        address, length, requester, kind,
        [&](uint32_t, uint32_t, MemoryAccessInitiatorKind initiator, const map::MappedBlock& mapped) {
            return core_->IsFreshSharedPage(initiator, mapped);
        });
}

// Like the plain ReadBlock above, but the requester is kept for both the mapping and the fallback
// read, so physical addressing and the agent named to devices stay the same on either path.
template <MemoryInstanceKind K>
bool Memory<K>::ReadBlockLeavingUnmade(uint32_t address, uint32_t length, uint8_t* buffer,
                                       uint32_t requester) {
    return EveryBlockPage(address, length, requester, Translation::kRead,
                          [&](uint32_t offset, uint32_t n, MemoryAccessInitiatorKind initiator,
                              const map::MappedBlock& mapped) {
                              return core_->ReadUnmadeSharedPage(initiator, mapped, n, buffer + offset) ||
                                     ReadBlock(address + offset, n, buffer + offset, requester);
                          });
}

// Needs block_data from a successful LookupBlockData and a block of kind kMemoryDevice, as
// MovePage checks; for another kind backing.device is not the member in use.
template <MemoryInstanceKind K>
bool Memory<K>::HandleBlockDevRead(uint64_t paddr, uint32_t length, BlockAccess* access) {
    DeviceTransaction transaction = BlockTransaction(paddr, length, *access);
    return HandleBlockDevRead(access->block_data->backing.device, transaction);
}

template <MemoryInstanceKind K>
bool Memory<K>::HandleBlockDevWrite(uint64_t paddr, uint32_t length, BlockAccess* access) {
    DeviceTransaction transaction = BlockTransaction(paddr, length, *access);
    return HandleBlockDevWrite(access->block_data->backing.device, transaction);
}

// The data-cache hints.

template <MemoryInstanceKind K>
mem::BlockData* Memory<K>::HintTarget(uint32_t a, uint32_t size, const char* tag, uint64_t* page) {
    // The quick way: if the page cache already holds a read entry for this address that points at
    // a cache model, the entry supplies both frame and block, and translation is skipped. The
    // kCacheModel bit is part of the compared tag, so a page served in another way does not match.
    const PTCEntry& entry = page_cache_->EntryOf<kPageCacheRead>(a);
    if (PageCache::LoadTag(entry) == (page_cache_->TagOf(a) | mem::BlockData::kCacheModel) &&
        entry.blk_ != nullptr) {
        *page = entry.frame_;
        return reinterpret_cast<mem::BlockData*>(entry.blk_);
    }
    // The slow way uses Lookup and not Translate, because a hint that cannot be carried out is
    // dropped with a log line and must not enter an exception.
    Translation translation;
    translation.virtual_address = a;
    translation.kind = Translation::kRead;
    translation.mode = state_->U != 0 ? Translation::kModeUser : 0;
    if (core_->Lookup(&translation) != 0 || (translation.mode & Translation::kModeCacheable) == 0) {
        KLOG_TO(logger_, log::kLevelDebug2, "%s ABORTED [PA:0x%016llx]: TRANSLAION FAILED/UNCACHED", tag,
                static_cast<unsigned long long>(translation.physical_address));
        return nullptr;
    }
    // Mapped with the normal cache mode, unlike a block transfer: here the cache model itself is
    // wanted and not the memory behind it.
    map::MappedBlock mapped = map::MappedBlock::Of(translation, size, kCacheModeNormal);
    if (core_->GetBlockData(kInitiatorData, &mapped) != kMemoryAccessDoneCacheable ||
        mapped.block == nullptr) {
        KLOG_TO(logger_, log::kLevelDebug2, "%s ABORTED [PA:0x%016llx]: MEMORY MAP ACCESS FAILED/UNCACHED",
                tag, static_cast<unsigned long long>(translation.physical_address));
        return nullptr;
    }
    // The caller uses backing.cache without a further test, so both the kind and the pointer are
    // settled here.
    if (mapped.block->kind != mem::BlockData::kCacheModel || mapped.block->backing.cache == nullptr) {
        KLOG_TO(logger_, log::kLevelDebug2, "%s ABORTED [PA:0x%016llx]: NOT TARGETING DCACHE", tag,
                static_cast<unsigned long long>(translation.physical_address));
        return nullptr;
    }
    *page = page_cache_->PageOf(translation.physical_address);
    return mapped.block;
}

// Without a cache model the hint has nothing to do and reports success without looking at the
// address.
template <MemoryInstanceKind K> MemoryAccessOutcome Memory<K>::Prealloc(uint32_t address) {
    if constexpr (!kHasCacheModel) {
        (void)address;
        return kMemoryAccessDoneCacheable;
    } else {
        const uint32_t a = address & state_->addr_mask;
        uint64_t page = 0;
        mem::BlockData* block = HintTarget(a, 1, "[PREALLOC]", &page);
        if (block == nullptr) {
            return kMemoryAccessFailed;
        }
        // A 0 from the cache means that no miss occurred, so nothing was allocated. That is
        // reported as a failed access, although the address itself was fine.
        if (block->backing.cache->Prealloc(a, page, 0) == 0) {
            KLOG_TO(logger_, log::kLevelDebug2, "[PREALLOC] ABORTED [PA:0x%016llx]: NO CACHE MISS",
                    static_cast<unsigned long long>(page));
            return kMemoryAccessFailed;
        }
        return kMemoryAccessDoneCacheable;
    }
}

// Carries out the hint as a one-byte read through the cache model. The byte goes to scratch and is
// dropped; what counts is the read's effect on the cache.
template <MemoryInstanceKind K> MemoryAccessOutcome Memory<K>::Prefetch(uint32_t address) {
    if constexpr (!kHasCacheModel) {
        (void)address;
        return kMemoryAccessDoneCacheable;
    } else {
        const uint32_t a = address & state_->addr_mask;
        uint64_t page = 0;
        mem::BlockData* block = HintTarget(a, 4, "[PREFETCH]", &page);
        uint8_t scratch = 0;
        return block != nullptr && block->backing.cache->Read(a, page, 1, &scratch)
                   ? kMemoryAccessDoneCacheable
                   : kMemoryAccessFailed;
    }
}

// The member templates are defined here and not in the header, so other source files can link only
// to what is instantiated here. TransferBlock, MovePage and EveryBlockPage are missing from the
// list because the listed members instantiate them. A new member called from another source file
// needs its own line, with exactly the declared signature.
#define KESTRO_BLOCK_FAMILY(K)                                                                               \
    template bool Memory<K>::ReadBlock(uint32_t, uint32_t, uint8_t*);                                        \
    template bool Memory<K>::ReadBlock(uint32_t, uint32_t, BlockAccess*);                                    \
    template bool Memory<K>::ReadBlock(uint32_t, uint32_t, uint8_t*, uint32_t);                              \
    template bool Memory<K>::WriteBlock(uint32_t, uint32_t, const uint8_t*);                                 \
    template bool Memory<K>::WriteBlock(uint32_t, uint32_t, BlockAccess*);                                   \
    template bool Memory<K>::WriteBlock(uint32_t, uint32_t, const uint8_t*, uint32_t);                       \
    template bool Memory<K>::ReadBlockGeneric(uint32_t, uint32_t, BlockAccess*);                             \
    template bool Memory<K>::WriteBlockGeneric(uint32_t, uint32_t, BlockAccess*);                            \
    template bool Memory<K>::HoldsOnlyFreshMemory(uint32_t, uint32_t, uint32_t, Translation::Kind);          \
    template bool Memory<K>::ReadBlockLeavingUnmade(uint32_t, uint32_t, uint8_t*, uint32_t);                 \
    template bool Memory<K>::MapBlockPage(const BlockAccess&, Translation::Kind, uint32_t, uint32_t,         \
                                          map::MappedBlock*, MemoryAccessInitiatorKind*);                    \
    template MemoryAccessOutcome Memory<K>::LookupBlockData<Translation::kRead>(BlockAccess*, uint32_t,      \
                                                                                uint64_t*, uint32_t);        \
    template MemoryAccessOutcome Memory<K>::LookupBlockData<Translation::kWrite>(BlockAccess*, uint32_t,     \
                                                                                 uint64_t*, uint32_t);       \
    template bool Memory<K>::HandleBlockDevRead(uint64_t, uint32_t, BlockAccess*);                           \
    template bool Memory<K>::HandleBlockDevWrite(uint64_t, uint32_t, BlockAccess*);                          \
    template void Memory<K>::KeepCodeCoherent(BlockAccess*, BlockData*, uint32_t, uint64_t, uint32_t);       \
    template BlockData* Memory<K>::HintTarget(uint32_t, uint32_t, const char*, uint64_t*);                   \
    template MemoryAccessOutcome Memory<K>::Prealloc(uint32_t);                                              \
    template MemoryAccessOutcome Memory<K>::Prefetch(uint32_t);

KESTRO_BLOCK_FAMILY(kMemoryWithCacheModel)
KESTRO_BLOCK_FAMILY(kMemoryWithoutCacheModel)
#undef KESTRO_BLOCK_FAMILY

} // namespace kestro::sys::cpu
