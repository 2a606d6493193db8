/*
 * Serves a core's instruction fetches from a sparse map of pages that a test fills beforehand.
 * Writers go through Page, which creates what is missing; fetches go through FindPage, which does
 * not, so fetching never grows the map. Both miss handlers count first, then let Fails choose
 * between a recorded bus error and a copy. A record must have been set before a fetch can fail,
 * and Clear drops it.
 */
#include "support/ProgramMemory.h"

namespace kestro::test {

using sys::cpu::FetchWord;
using sys::cpu::MemoryAccessOutcome;

// Both bytes go through one page pointer, so a parcel must not straddle a page end; an even
// address ensures that.
void ProgramMemory::Put16(uint32_t address, uint16_t parcel) {
    uint8_t* bytes = &Page(address)[address % kPageSize];
    bytes[big_endian_ ? 0 : 1] = static_cast<uint8_t>(parcel >> 8);
    bytes[big_endian_ ? 1 : 0] = static_cast<uint8_t>(parcel);
}

// Little endian, 0x12345678 is stored as 34 12 78 56, whereas PutWord stores 78 56 34 12.
void ProgramMemory::Put32(uint32_t address, uint32_t word) {
    Put16(address, static_cast<uint16_t>(word >> 16));
    Put16(address + 2, static_cast<uint16_t>(word));
}

void ProgramMemory::Program(uint32_t address, std::initializer_list<uint32_t> words) {
    for (uint32_t word : words) {
        Put32(address, word);
        address += 4;
    }
}

void ProgramMemory::PutWord(uint32_t address, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t shift = 8 * (big_endian_ ? 3 - i : i);
        Page(address + i)[(address + i) % kPageSize] = static_cast<uint8_t>(value >> shift);
    }
}

uint8_t* ProgramMemory::Page(uint32_t address) {
    std::vector<uint8_t>& page = pages_[address / kPageSize];
    // Zero-fills a new page and leaves an existing one as it is, so page pointers stay valid until
    // Clear.
    page.resize(kPageSize);
    return page.data();
}

const uint8_t* ProgramMemory::FindPage(uint32_t address) const {
    auto page = pages_.find(address / kPageSize);
    return page != pages_.end() ? page->second.data() : nullptr;
}

void ProgramMemory::Clear() {
    pages_.clear();
    fail_from_ = 0xFFFFFFFF;
    record_ = nullptr;
    misses = 0;
}

void ProgramMemory::Read(uint32_t address, uint32_t n, uint8_t* out) const {
    // The page is looked up for each byte, so a read may run from one page into the next, even if
    // only one of them exists.
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t* page = FindPage(address + i);
        out[i] = page != nullptr ? page[(address + i) % kPageSize] : 0;
    }
}

bool ProgramMemory::Fails(uint32_t address) {
    // The start address alone decides: with a limit of 0x2000, a word fetched at 0x1FFE is still
    // served.
    if (address < fail_from_) {
        return false;
    }
    record_->Vector(sys::cpu::exc::ExceptionVectorEnum::MemoryError)
        ->Cause(sys::cpu::exc::ExceptionCauseEnum::BusErrorFromInstMemory)
        ->Param(sys::cpu::exc::ExceptionParamEnum::Zero);
    return true;
}

MemoryAccessOutcome ProgramMemory::HandleFetchPTCMiss(sys::cpu::FetchProperty, FetchWord* word) {
    ++misses;
    if (Fails(word->address)) {
        word->flags = FetchWord::kPart1Failed;
        word->failing_part = 1;
        return sys::cpu::kMemoryAccessFailed;
    }
    Read(word->address, 4, word->dest);
    return sys::cpu::kMemoryAccessDoneCacheable;
}

MemoryAccessOutcome ProgramMemory::HandleFetchPTCMiss(uint32_t address, uint16_t* parcel) {
    ++misses;
    if (Fails(address)) {
        return sys::cpu::kMemoryAccessFailed;
    }
    Read(address, 2, reinterpret_cast<uint8_t*>(parcel));
    return sys::cpu::kMemoryAccessDoneCacheable;
}

} // namespace kestro::test
