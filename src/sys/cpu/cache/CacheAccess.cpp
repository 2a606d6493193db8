// The functional cache's reads, writes and fetches of any length, across line ends and under a
// byte mask, preallocation, and the write-back a block transfer asks for.
#include "log/Logger.h"
#include "sys/cpu/cache/Cache.h"
#include "sys/cpu/pct/PerformanceCounters.h"

namespace kestro::sys::cpu {

namespace {

// 1, 2, 4 and 8 bytes as single moves, other lengths byte by byte.
void CopyBytes(uint8_t* to, const uint8_t* from, uint32_t len) {
    // A memcpy of constant size accepts pointers of any alignment, which matters because an access
    // may start at any byte of a line.
    switch (len) {
    case 1:
        *to = *from;
        break;
    case 2:
        memcpy(to, from, 2);
        break;
    case 4:
        memcpy(to, from, 4);
        break;
    case 8:
        memcpy(to, from, 8);
        break;
    default:
        for (uint32_t i = 0; i < len; ++i) {
            to[i] = from[i];
        }
        break;
    }
}

// (mask & data) | (~mask & old), bitwise, for the word widths; other lengths take a byte where
// its mask byte is non-zero.
void MergeBytes(uint8_t* to, const uint8_t* data, const uint8_t* mask, uint32_t len) {
    // The argument only carries the word type: decltype picks the width and the value is not read.
    // Going through memcpy keeps unaligned line addresses valid.
    auto merge = [&](auto word) {
        using W = decltype(word);
        W old;
        W d;
        W m;
        memcpy(&old, to, sizeof(W));
        memcpy(&d, data, sizeof(W));
        memcpy(&m, mask, sizeof(W));
        // For the 8- and 16-bit widths the operands are promoted to int, so ~m sets bits above the
        // word and the cast cuts them off. With m 0x0F, d 0xAB and old 0xCD the result is 0x0B |
        // 0xC0 = 0xCB.
        const W merged = static_cast<W>((m & d) | (~m & old));
        memcpy(to, &merged, sizeof(W));
    };
    switch (len) {
    case 1:
        merge(uint8_t{});
        break;
    case 2:
        merge(uint16_t{});
        break;
    case 4:
        merge(uint32_t{});
        break;
    case 8:
        merge(uint64_t{});
        break;
    // This is the path for a line-crossing write cut into odd pieces, such as 4 bytes split 1 and
    // 3. Mask bytes of 0x00 or 0xFF give the same result here as in the word widths.
    default:
        for (uint32_t i = 0; i < len; ++i) {
            if (mask[i] != 0) {
                to[i] = data[i];
            }
        }
        break;
    }
}

} // namespace

// False means that no line could be supplied; dst is then untouched and the caller has to read the
// memory itself. The read is counted before the lookup, so failed ones count too.
bool Cache::Read(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst) {
    ++statistics_.reads;
    if (counters_ != nullptr) {
        counters_->IncIfEnabled(pct::PerformanceCounters::kMemoryReadCode);
    }
    // The sum is the offset of the last byte. With 32-byte lines, 4 bytes at offset 28 end at 31
    // and stay in one line; at offset 30 they end at 33 and need the pair path. One byte can't
    // cross, so it skips the test.
    if (len != 1 && (va & config_.line_offset_mask) + len - 1 >= config_.line_size) {
        return ReadPairGeneric(va, page_pa, len, dst);
    }
    return ReadGeneric(va, page_pa, len, dst);
}

// A null mask means that all the bytes are written.
bool Cache::Write(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* src) {
    return Write(va, page_pa, len, src, nullptr);
}

bool Cache::Write(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* data, const uint8_t* mask) {
    ++statistics_.writes;
    if (counters_ != nullptr) {
        counters_->IncIfEnabled(pct::PerformanceCounters::kMemoryWriteCode);
    }
    if (len != 1 && (va & config_.line_offset_mask) + len - 1 >= config_.line_size) {
        return WritePairGeneric(va, page_pa, len, data, mask);
    }
    return WriteGeneric(va, page_pa, len, data, mask);
}

// The pointer from Lookup is already at the addressed byte, so no line offset is added here. The
// access must end within the line, which Read has checked.
bool Cache::ReadGeneric(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst) {
    const uint8_t* at = Lookup<kRead>(va, page_pa);
    if (at == nullptr) {
        return false;
    }
    CopyBytes(dst, at, len);
    return true;
}

bool Cache::WriteGeneric(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* src,
                         const uint8_t* mask) {
    uint8_t* at = Lookup<kWrite>(va, page_pa);
    if (at == nullptr) {
        return false;
    }
    // The mask is tested for null only here and in WritePairGeneric; MergeBytes reads it
    // unconditionally.
    if (mask != nullptr) {
        MergeBytes(at, src, mask, len);
    } else {
        CopyBytes(at, src, len);
    }
    return true;
}

// Both lines lie in one page: the memory paths split page-crossing accesses before they come
// here.
bool Cache::ReadPairGeneric(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst) {
    // Number of bytes up to the line end, which also makes va + first the start of the next line.
    // Offset 30 in a 32-byte line gives 2, so a 4-byte read takes 2 bytes from each line. The rest
    // must fit in that second line.
    const uint32_t first = config_.line_size - (va & config_.line_offset_mask);
    const uint8_t* a = Lookup<kRead>(va, page_pa);
    if (a == nullptr) {
        return false;
    }
    // Both lookups come before the first copy, so a failure leaves dst as it was.
    const uint8_t* b = Lookup<kRead>(va + first, page_pa);
    if (b == nullptr) {
        // The caller reads the memory behind the cache for all the bytes: the first line's newer
        // bytes must be there.
        CacheSet* set = nullptr;
        const int way = FindLine(va, page_pa, &set);
        if (way >= 0) {
            (void)CleanWay(set, static_cast<uint32_t>(way));
        }
        return false;
    }
    CopyBytes(dst, a, first);
    CopyBytes(dst + first, b, len - first);
    return true;
}

bool Cache::WritePairGeneric(uint32_t va, uint64_t page_pa, uint32_t len, const uint8_t* src,
                             const uint8_t* mask) {
    const uint32_t first = config_.line_size - (va & config_.line_offset_mask);
    uint8_t* a = Lookup<kWrite>(va, page_pa);
    if (a == nullptr) {
        return false;
    }
    // The second line is looked up before a byte of the first is changed, so the write lands in
    // both lines or in neither.
    uint8_t* b = Lookup<kWrite>(va + first, page_pa);
    if (b == nullptr) {
        // The caller writes the memory behind the cache instead: the first line must not stay
        // behind with the old bytes, nor its dirty bytes be lost.
        CacheSet* set = nullptr;
        const int way = FindLine(va, page_pa, &set);
        // Dropping the line is allowed only once CleanWay has succeeded. The read path keeps its
        // line here, since a read doesn't make it stale.
        if (way >= 0 && CleanWay(set, static_cast<uint32_t>(way))) {
            SetTagAt(set, static_cast<uint32_t>(way), 0);
        }
        return false;
    }
    if (mask != nullptr) {
        // Data and mask are cut at the same byte, so each mask byte stays with its data byte.
        MergeBytes(a, src, mask, first);
        MergeBytes(b, src + first, mask + first, len - first);
    } else {
        CopyBytes(a, src, first);
        CopyBytes(b, src + first, len - first);
    }
    return true;
}

// Unlike Read, the fetches come here without a check for a line end, so this method handles both
// the single line and the pair.
bool Cache::FetchPairGeneric(uint32_t va, uint64_t page_pa, uint32_t len, uint8_t* dst) {
    const uint32_t offset = va & config_.line_offset_mask;
    if (offset + len <= config_.line_size) {
        const uint8_t* at = Lookup<kFetch>(va, page_pa);
        if (at == nullptr) {
            return false;
        }
        CopyBytes(dst, at, len);
        return true;
    }
    const uint32_t first = config_.line_size - offset;
    const uint8_t* a = Lookup<kFetch>(va, page_pa);
    // The second lookup is skipped when the first has failed, so a null b stands for either
    // failure.
    const uint8_t* b = a != nullptr ? Lookup<kFetch>(va + first, page_pa) : nullptr;
    if (b == nullptr) {
        return false;
    }
    CopyBytes(dst, a, first);
    CopyBytes(dst + first, b, len - first);
    return true;
}

// One call counts as one fetch, even when it looks up two lines. The bytes are stored in memory
// order, without a swap.
bool Cache::Fetch(uint32_t vaddr, uint64_t page, uint16_t* dest) {
    ++statistics_.fetches;
    return FetchPairGeneric(vaddr, page, 2, reinterpret_cast<uint8_t*>(dest));
}

bool Cache::Fetch(uint32_t vaddr, uint64_t page, uint32_t* dest) {
    ++statistics_.fetches;
    return FetchPairGeneric(vaddr, page, 4, reinterpret_cast<uint8_t*>(dest));
}

bool Cache::FetchBytes(uint32_t vaddr, uint64_t page, uint32_t size, uint8_t* dest) {
    ++statistics_.fetches;
    return FetchPairGeneric(vaddr, page, size, dest);
}

// Returns a pointer into the line's own storage, so it holds only while the line stays in its way.
// All 4 bytes must lie in one line: offset 30 of 32 gives null. That refusal is not counted, so a
// caller that then turns to Fetch counts once.
const uint8_t* Cache::FetchPointer(uint32_t vaddr, uint64_t page) {
    if ((vaddr & config_.line_offset_mask) + 4 > config_.line_size) {
        return nullptr;
    }
    ++statistics_.fetches;
    return Lookup<kFetch>(vaddr, page);
}

// Claims a line without reading memory and returns 1 only when a new one was installed. It returns
// 0 when the line is already present, when no way can be taken, or when the old line can't be
// written back.
uint32_t Cache::Prealloc(uint32_t va, uint64_t page_pa, uint32_t fill) {
    CacheSet* set = SetAt(SetIndexOf(va));
    const uint64_t expected =
        CacheConfig::kValid | (page_pa & config_.line_address_mask) | (va & config_.in_page_line_mask);
    int free_way = -1;
    // A line that is already present keeps its data; the fill is not applied to it.
    if (FindWay(set, expected, true, &free_way) >= 0) {
        return 0;
    }
    const int victim = ChooseVictim(set, free_way);
    if (victim < 0) {
        return 0;
    }
    const uint32_t way = static_cast<uint32_t>(victim);
    config_.policy->Update(PolicyState(set), way);
    // The victim is cleaned while its tag is still in place, because the tag holds the address
    // that the write-back needs.
    if (!CleanWay(set, way)) {
        return 0;
    }
    const uint64_t old = TagAt(set, way);
    // Of the old word only the lock bit survives, so a locked way stays locked under its new
    // address.
    SetTagAt(set, way,
             (old & CacheConfig::kLock) | (expected & config_.line_address_mask) | CacheConfig::kValid);
    // Only the low byte of fill is used, repeated over the line: 0x1234 fills it with 0x34.
    memset(LineAt(set, way), static_cast<uint8_t>(fill), config_.line_size);
    return 1;
}

// One page address serves all the lines, so the range must not leave that page.
void Cache::WriteBackRange(uint32_t vaddr, uint64_t page, uint32_t size, bool invalidate) {
    if (size == 0) {
        return;
    }
    const uint32_t first = vaddr & ~config_.line_offset_mask;
    // The last byte is kept rather than the end, which could wrap: 0x10 bytes at 0xFFFFFFF0 give
    // 0xFFFFFFFF, where the end would be 0.
    const uint32_t last = vaddr + size - 1;
    for (uint32_t va = first;; va += config_.line_size) {
        CacheSet* set = nullptr;
        const int way = FindLine(va, page, &set);
        // A line whose write-back failed stays: dropping it would lose its data.
        if (way >= 0 && CleanWay(set, static_cast<uint32_t>(way)) && invalidate) {
            SetTagAt(set, static_cast<uint32_t>(way), 0);
        }
        // The test comes before the step, so va can't run past the top of the address space. With
        // 32-byte lines, 0x20 bytes at 0x1010 have last 0x102F: at 0x1000 the distance is 0x2F and
        // the loop goes on, at 0x1020 it is 0xF and the loop ends.
        if (last - va < config_.line_size) {
            break;
        }
    }
}

} // namespace kestro::sys::cpu
