// The functional cache's invalidation, flushing and line locking, its debug access, the
// commands of the cache auxiliary registers and its statistics report.
#include <cstdio>

#include "log/Logger.h"
#include "sys/cpu/cache/Cache.h"

namespace kestro::sys::cpu {

// ---------------------------------------------------------------------------------------------
// Invalidation and flushing

void Cache::Invalidate(bool write_back) {
    // Goes through all the ways, locked ones included. Without write_back, dirty data is
    // discarded.
    for (uint32_t s = 0; s < config_.sets; ++s) {
        CacheSet* set = SetAt(s);
        for (uint32_t way = 0; way < config_.ways; ++way) {
            // A dirty line whose write-back failed stays, so that its data is not lost.
            if (!write_back || CleanWay(set, way)) {
                // A tag word of 0 clears the valid, dirty and lock bits together, so the way is
                // free again and no longer locked.
                SetTagAt(set, way, 0);
            }
        }
    }
}

// The result tells whether the line was present, not whether it was dropped: after a failed
// write-back the line stays and the answer is still true.
bool Cache::InvalidateWay(uint64_t addr, bool write_back) {
    CacheSet* set = SetAt(SetIndexOf(addr));
    const int way = FindWay(set, ExpectedOf(addr), false);
    if (way < 0) {
        return false;
    }
    // CleanWay runs only when a write-back is wanted, and its failure keeps the tag from being
    // cleared.
    if (!write_back || CleanWay(set, static_cast<uint32_t>(way))) {
        SetTagAt(set, static_cast<uint32_t>(way), 0);
    }
    return true;
}

// Unlike Invalidate, this writes tags nowhere itself: lines are cleaned and stay in the cache.
// Locked lines are passed over unless include_locked is set, and a failed write-back doesn't stop
// the walk.
void Cache::Flush(bool include_locked) {
    for (uint32_t s = 0; s < config_.sets; ++s) {
        CacheSet* set = SetAt(s);
        for (uint32_t way = 0; way < config_.ways; ++way) {
            if (include_locked || (TagAt(set, way) & CacheConfig::kLock) == 0) {
                (void)CleanWay(set, way);
            }
        }
    }
}

// True means only that the line was found. A locked line that was skipped and a failed write-back
// give true as well.
bool Cache::FlushLine(uint64_t addr, bool include_locked) {
    CacheSet* set = SetAt(SetIndexOf(addr));
    const int way = FindWay(set, ExpectedOf(addr), false);
    if (way < 0) {
        return false;
    }
    if (include_locked || (TagAt(set, static_cast<uint32_t>(way)) & CacheConfig::kLock) == 0) {
        (void)CleanWay(set, static_cast<uint32_t>(way));
    }
    return true;
}

// Start is not aligned down: the steps are whole lines from the given address on.
bool Cache::InvalidateRegion(uint64_t start, uint64_t end, bool write_back) {
    bool any = false;
    // The end is exclusive: with 32-byte lines, 0x1000 to 0x1040 takes 0x1000 and 0x1020. The
    // 64-bit counter lets a range reach the top of a 32-bit address space: after 0xFFFFFFE0 comes
    // 0x100000000, which ends the loop instead of wrapping to 0.
    for (uint64_t a = start; a < end; a += config_.line_size) {
        // The call stands left of the ||, so it is made for each line even after one has been
        // found. Swapping the operands would stop the work at the first hit.
        any = InvalidateWay(a, write_back) || any;
    }
    return any;
}

// Same walk as InvalidateRegion, with the same exclusive end; true when at least one line was
// present.
bool Cache::FlushRegion(uint64_t start, uint64_t end, bool include_locked) {
    bool any = false;
    for (uint64_t a = start; a < end; a += config_.line_size) {
        any = FlushLine(a, include_locked) || any;
    }
    return any;
}

// ---------------------------------------------------------------------------------------------
// Locking

bool Cache::LockWay(uint64_t addr, bool write_back) {
    const uint32_t set_index = SetIndexOf(addr);
    CacheSet* set = SetAt(set_index);
    const uint64_t expected = ExpectedOf(addr);
    // With 4 ways these are ways 0 and 1. With a single way half is 0 and no way is allowed, which
    // leaves the fallback to way 0 further down.
    const uint32_t half = config_.ways / 2;
    // Without lock_all_ways only the lower half of the ways takes locked lines.
    auto allowed = [&](uint32_t way) { return lock_all_ways_ || way < half; };
    int free_way = -1;
    const int found = FindWay(set, expected, true, &free_way);
    // The last step of both paths. It reads the tag again instead of reusing an earlier copy,
    // because loading the line has changed the word by then.
    auto lock = [&](uint32_t way) {
        config_.policy->Update(PolicyState(set), way);
        SetTagAt(set, way, TagAt(set, way) | CacheConfig::kLock);
        KLOG_TO(logger_, log::kLevelDebug2, "[CACHE] LOCK - SET:%u WAY:%u", set_index, way);
        return true;
    };
    if (found >= 0) {
        const uint32_t h = static_cast<uint32_t>(found);
        // A line found in a way that may not be locked has to change ways. With 4 ways and a hit
        // in way 3 it is cleaned, dropped and loaded again into a lower way.
        const bool move = !allowed(h);
        // A move must clean the line even without write_back, since the reload would otherwise
        // bring back old bytes. On failure the line is still in place, unlocked by this call.
        if ((write_back || move) && !CleanWay(set, h)) {
            return false;
        }
        if (!move) {
            const uint64_t tag = TagAt(set, h);
            // A clean line is loaded afresh from memory before it is locked. A dirty one is not,
            // because the refill would overwrite its newer bytes.
            if ((tag & CacheConfig::kDirty) == 0 &&
                !RefillLine(tag & config_.line_address_mask, LineAt(set, h))) {
                return false;
            }
            return lock(h);
        }
        // The old copy goes before the new one is loaded, so that the set doesn't hold the same
        // line in two ways.
        SetTagAt(set, h, 0);
    }
    int way = -1;
    // The order of choice is the free way seen by the search, then the policy's victim, then the
    // first way that is allowed and unlocked.
    if (free_way >= 0 && allowed(static_cast<uint32_t>(free_way))) {
        way = free_way;
    } else {
        // The mask keeps the policy's answer within the ways of the set before it is used as an
        // index.
        const uint32_t victim = config_.policy->GetVictim(PolicyState(set)) & config_.way_mask;
        if (allowed(victim) && (TagAt(set, victim) & CacheConfig::kLock) == 0) {
            way = static_cast<int>(victim);
        } else {
            for (uint32_t w = 0; w < config_.ways; ++w) {
                if (allowed(w) && (TagAt(set, w) & CacheConfig::kLock) == 0) {
                    way = static_cast<int>(w);
                    break;
                }
            }
        }
    }
    // All the allowed ways are locked, or none is allowed. With lock_all_ways_ the call fails, and
    // nothing has been dropped, since a move can't occur in that mode. Otherwise way 0 is taken
    // over, even if it holds a locked line.
    if (way < 0) {
        if (lock_all_ways_) {
            KLOG_TO(logger_, log::kLevelDebug2, "[CACHE] LOCK WAY IN SET:%u FAILED", set_index);
            return false;
        }
        way = 0;
    }
    const uint32_t w = static_cast<uint32_t>(way);
    // The line must be loaded before the lock bit is set, so a failed load leaves no lock on
    // behalf of this call.
    if (HandleMiss<kRead>(expected, TagAt(set, w), set, w) == nullptr) {
        KLOG_TO(logger_, log::kLevelDebug2, "[CACHE] LOCK WAY IN SET:%u FAILED", set_index);
        return false;
    }
    return lock(w);
}

// ---------------------------------------------------------------------------------------------
// Debug access

namespace {

// The offset is rounded down to its word, so 0x1E reads the four bytes from 0x1C and the read
// can't pass the line end.
uint32_t WordAt(const uint8_t* line, uint32_t offset) {
    uint32_t word;
    memcpy(&word, line + (offset & ~3u), 4);
    return word;
}

} // namespace

// Reads one tag and one data word in either of two ways: the way number is taken from the address,
// or the address is searched for like a normal one. All three outputs are written on each path, so
// none of the pointers may be null.
template <Cache::ProbeMode M>
bool Cache::DebugProbe(uint64_t addr, uint64_t* tag, uint32_t* data, uint64_t* line_addr) const {
    const uint32_t set_index = SetIndexOf(addr);
    const CacheSet* set = SetAt(set_index);
    const uint32_t offset = static_cast<uint32_t>(addr & config_.line_offset_mask);
    int way;
    if constexpr (M == kProbeBySetAndWay) {
        // The way number sits in the address above the part that one way covers. With a shift of
        // 13 and a mask of 3, address 0x6000 selects way 3.
        way = static_cast<int>((addr >> config_.way_size_shift) & config_.way_mask);
    } else {
        way = FindWay(set, ExpectedOf(addr), true);
        // On a miss the tag output carries the line address that was asked for, and the other two
        // are zeroed.
        if (way < 0) {
            *tag = addr & config_.line_address_mask;
            *data = 0;
            *line_addr = 0;
            KLOG_TO(logger_, log::kLevelDebug2,
                    "[CACHE] DBG-PROBE-AT[1]: addr:0x%016llx set:XX way:XX tag:0x%016llx data:0x%08x",
                    static_cast<unsigned long long>(addr), static_cast<unsigned long long>(*tag), *data);
            return false;
        }
    }
    const uint64_t word = TagAt(set, static_cast<uint32_t>(way));
    *tag = (addr & config_.set_field_mask) | (word & config_.debug_tag_mask);
    *data = WordAt(LineAt(const_cast<CacheSet*>(set), static_cast<uint32_t>(way)), offset);
    *line_addr = (addr & config_.line_offset_mask) | (*tag & ~uint64_t{config_.line_offset_mask});
    KLOG_TO(logger_, log::kLevelDebug2,
            M == kProbeBySetAndWay
                ? "[CACHE] DBG-PROBE-AT[0]: addr:0x%016llx set:%u way:%u tag:0x%016llx data:0x%08x"
                : "[CACHE] DBG-PROBE-AT[1]: addr:0x%016llx set:%u way:%u tag:0x%016llx data:0x%08x",
            static_cast<unsigned long long>(addr), set_index, static_cast<uint32_t>(way),
            static_cast<unsigned long long>(*tag), *data);
    // A search gets this far only with a match, so it is always true. A probe by set and way reads
    // whatever is there, and the valid bit decides.
    return M == kProbeByTag || (word & CacheConfig::kValid) != 0;
}

// Returns the stored tag word as it is, without the masking and the set field that DebugProbe
// applies, and doesn't say whether the line is valid.
void Cache::DebugRaw(uint64_t addr, uint64_t* tag, uint32_t* data) const {
    const uint32_t set_index = SetIndexOf(addr);
    const uint32_t way = static_cast<uint32_t>((addr >> config_.way_size_shift) & config_.way_mask);
    const CacheSet* set = SetAt(set_index);
    *tag = TagAt(set, way);
    *data = WordAt(LineAt(const_cast<CacheSet*>(set), way),
                   static_cast<uint32_t>(addr & config_.line_offset_mask));
    KLOG_TO(logger_, log::kLevelDebug2,
            "[CACHE] DBG-RAW: addr:0x%016llx set:%d way:%d tag:0x%016llx data:0x%08x",
            static_cast<unsigned long long>(addr), static_cast<int>(set_index), static_cast<int>(way),
            static_cast<unsigned long long>(*tag), *data);
}

// The tag is both input and output: the caller gets back the word that was stored. Bits outside
// debug_tag_mask are dropped, and the set field comes from the address. The old line is not
// written back first.
bool Cache::DebugWrite(uint64_t addr, uint64_t* tag) {
    const uint32_t set_index = SetIndexOf(addr);
    const uint32_t way = static_cast<uint32_t>((addr >> config_.way_size_shift) & config_.way_mask);
    *tag = (*tag & config_.debug_tag_mask) | (addr & config_.set_field_mask);
    SetTagAt(SetAt(set_index), way, *tag);
    KLOG_TO(logger_, log::kLevelDebug2, "[CACHE] DBG-W-TAG: addr:0x%016llx set:%d way:%d tag:0x%016llx",
            static_cast<unsigned long long>(addr), static_cast<int>(set_index), static_cast<int>(way),
            static_cast<unsigned long long>(*tag));
    return true;
}

// Stores one word in the way that the address names, whatever line is there. The tag word stays as
// it was, so this marks nothing dirty.
bool Cache::DebugWrite(uint64_t addr, uint32_t data) {
    const uint32_t set_index = SetIndexOf(addr);
    const uint32_t way = static_cast<uint32_t>((addr >> config_.way_size_shift) & config_.way_mask);
    CacheSet* set = SetAt(set_index);
    // Rounding down to a word keeps the four bytes inside the line.
    memcpy(LineAt(set, way) + (static_cast<uint32_t>(addr & config_.line_offset_mask) & ~3u), &data, 4);
    KLOG_TO(logger_, log::kLevelDebug2,
            "[CACHE] DBG-W-DATA: addr:0x%016llx set:%u way:%u tag:0x%016llx data:0x%08x",
            static_cast<unsigned long long>(addr), set_index, way,
            static_cast<unsigned long long>(TagAt(set, way)), data);
    return true;
}

// The template's body is in this source file, so the modes used elsewhere must be instantiated
// here. A new mode needs its own line.
template bool Cache::DebugProbe<Cache::kProbeBySetAndWay>(uint64_t, uint64_t*, uint32_t*, uint64_t*) const;
template bool Cache::DebugProbe<Cache::kProbeByTag>(uint64_t, uint64_t*, uint32_t*, uint64_t*) const;

// ---------------------------------------------------------------------------------------------
// The auxiliary-register commands

uint32_t Cache::InvalidateAll(bool flush_first) {
    // An instruction cache ignores the flag and drops its lines without a write-back.
    Invalidate(IsData() && flush_first);
    return 0;
}

uint32_t Cache::FlushAll(bool include_locked) {
    // In an instruction cache the flag is ignored too, so locked lines are passed over.
    Flush(IsData() && include_locked);
    return 0;
}

bool Cache::LineOperation(LineOp op, uint32_t address, bool flag, uint32_t*) {
    // The flag's meaning depends on the command: for lock and invalidate it asks for a write-back,
    // for flush it includes locked lines. It is false for an instruction cache.
    const bool data_flag = IsData() && flag;
    switch (op) {
    case kLock:
        return LockWay(address, data_flag);
    case kInvalidate:
        return InvalidateWay(address, data_flag);
    case kFlush:
        return FlushLine(address, data_flag);
    }
    return false;
}

bool Cache::RegionOperation(LineOp op, uint32_t start, uint32_t end, bool flag, uint32_t*) {
    const bool data_flag = IsData() && flag;
    switch (op) {
    case kInvalidate:
        return InvalidateRegion(start, end, data_flag);
    case kFlush:
        return FlushRegion(start, end, data_flag);
    // Locking has no region form, so the command reports false and does nothing.
    case kLock:
        break;
    }
    return false;
}

// Fits the 64-bit probe to 32-bit registers: the tag is cut to its low half and the line address
// is not passed on.
bool Cache::Probe(uint32_t address, bool by_address, uint32_t* tag, uint32_t* data) {
    uint64_t wide_tag = 0;
    uint64_t line_addr = 0;
    const bool result = by_address ? DebugProbe<kProbeByTag>(address, &wide_tag, data, &line_addr)
                                   : DebugProbe<kProbeBySetAndWay>(address, &wide_tag, data, &line_addr);
    *tag = static_cast<uint32_t>(wide_tag);
    return result;
}

bool Cache::WriteTag(uint32_t address, uint32_t tag) {
    // DebugWrite changes its argument in place, so it gets a copy, and the adjusted word doesn't
    // reach the caller.
    uint64_t wide = tag;
    return DebugWrite(address, &wide);
}

bool Cache::WriteData(uint32_t address, uint32_t data) {
    // The second argument picks the overload: a pointer writes the tag, a 32-bit value writes
    // data.
    return DebugWrite(uint64_t{address}, data);
}

// ---------------------------------------------------------------------------------------------
// Report

void Cache::PrintStatistics(FILE* out) const {
    const Statistics& s = statistics_;
    // The ratio is taken over lookups, not accesses: an access across a line end looks up two
    // lines.
    const uint64_t lookups = s.hits + s.misses;
    fprintf(out, "Functional L1 %s Statistics\n", IsData() ? "D-CACHE" : "I-CACHE");
    if (IsData()) {
        fprintf(out, " Reads               %10llu\n", static_cast<unsigned long long>(s.reads));
        fprintf(out, " Writes              %10llu\n", static_cast<unsigned long long>(s.writes));
    } else {
        fprintf(out, " Fetches             %10llu\n", static_cast<unsigned long long>(s.fetches));
    }
    fprintf(out, " Hits                %10llu\n", static_cast<unsigned long long>(s.hits));
    fprintf(out, " Misses              %10llu\n", static_cast<unsigned long long>(s.misses));
    // With 3 hits and 1 miss this prints 75.00%. Before the first lookup it prints 0.00%, as the
    // test avoids a division by zero.
    fprintf(out, " Hit ratio            %8.2f%%\n",
            lookups != 0 ? 100.0 * static_cast<double>(s.hits) / static_cast<double>(lookups) : 0.0);
    if (IsData()) {
        fprintf(out, " Write-backs         %10llu\n", static_cast<unsigned long long>(s.write_backs));
    }
    fprintf(out, "\n");
}

} // namespace kestro::sys::cpu
