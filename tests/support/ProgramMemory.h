#ifndef KESTRO_TESTS_SUPPORT_PROGRAMMEMORY_H
#define KESTRO_TESTS_SUPPORT_PROGRAMMEMORY_H

#include <cstdint>
#include <initializer_list>
#include <map>
#include <vector>

#include "sys/cpu/FetchMemoryInterface.h"
#include "sys/cpu/exc/Exception.h"

namespace kestro::test {

// The fake memory behind a core's fetch path: instruction parcels and vector-table words in
// 4 KiB pages of the target's byte order. Bytes never written read as zeros; fetches from a
// failing address on fail as instruction-memory bus errors, recorded where the core records its
// exceptions.
class ProgramMemory : public sys::cpu::FetchMemoryInterface {
public:
    static constexpr uint32_t kPageSize = 4096;

    explicit ProgramMemory(bool big_endian = false) : big_endian_(big_endian) {}

    void Put16(uint32_t address, uint16_t parcel);
    // An instruction word or a long immediate: the parcel of bits 31..16 first.
    void Put32(uint32_t address, uint32_t word);
    // Instruction words one after another from `address` on.
    void Program(uint32_t address, std::initializer_list<uint32_t> words);
    // A data word (a vector-table entry) in the target's byte order.
    void PutWord(uint32_t address, uint32_t value);
    // The page of `address`, made (zeroed) on first use.
    uint8_t* Page(uint32_t address);
    // The page of `address`; null while nothing was written to it.
    const uint8_t* FindPage(uint32_t address) const;
    // Forgets every page and every fault setting.
    void Clear();
    void RecordFaultsIn(sys::cpu::exc::Exception* record) { record_ = record; }
    void FailFrom(uint32_t address) { fail_from_ = address; }

    sys::cpu::MemoryAccessOutcome HandleFetchPTCMiss(sys::cpu::FetchProperty,
                                                     sys::cpu::FetchWord* word) override;
    sys::cpu::MemoryAccessOutcome HandleFetchPTCMiss(uint32_t address, uint16_t* parcel) override;
    uint32_t HandleFetchTracePTCMiss(uint32_t, uint64_t, uint16_t*) const override { return 1; }
    const uint8_t* FetchFromCacheModel(uint8_t*, uint32_t) override { return nullptr; }
    bool IsBigEndian() const override { return big_endian_; }

    // Fetches served through the miss paths, failed ones included.
    int misses = 0;

protected:
    void Read(uint32_t address, uint32_t n, uint8_t* out) const;

private:
    // Records the bus error of a fetch at `address` from `fail_from` on.
    bool Fails(uint32_t address);

    bool big_endian_;
    std::map<uint32_t, std::vector<uint8_t>> pages_;
    uint32_t fail_from_ = 0xFFFFFFFF;
    sys::cpu::exc::Exception* record_ = nullptr;
};

} // namespace kestro::test

#endif
