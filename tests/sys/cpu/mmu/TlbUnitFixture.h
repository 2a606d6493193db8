#ifndef KESTRO_TESTS_SYS_CPU_MMU_TLBUNITFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_MMU_TLBUNITFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>

#include "support/TestCore.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/mmu/MemoryUnitInterface.h"

namespace kestro::test {

// What the tests of the TLB-based MMUs do to a started core: program register accesses,
// translations through its unit, and page-cache entries planted as a miss path would leave them.
class TlbUnitFixture : public ::testing::Test {
protected:
    using Processor = sys::cpu::Processor;
    using Translation = sys::cpu::Translation;
    Processor* core() { return core_.core_; }
    sys::cpu::mmu::MemoryUnitInterface* unit() { return core()->units().memory_unit; }
    bool Sr(uint32_t number, uint32_t value) {
        return core()->AuxRegWrite(number, value, sys::cpu::kAuxAccessProgram);
    }
    uint32_t Lr(uint32_t number) {
        uint32_t value = 0;
        EXPECT_TRUE(core()->AuxRegRead(number, &value, sys::cpu::kAuxAccessProgram));
        return value;
    }
    // Clears the exception record first, so that Recorded() shows what this translation raised.
    uint32_t Translate(uint32_t va, Translation::Kind kind, uint8_t mode = 0, uint64_t* paddr = nullptr) {
        core()->exception().Clear();
        Translation t;
        t.virtual_address = va;
        t.kind = kind;
        t.mode = mode;
        const uint32_t outcome = unit()->Translate(&t);
        if (paddr != nullptr) {
            *paddr = t.physical_address;
        }
        return outcome;
    }
    uint32_t Recorded() {
        const sys::cpu::exc::Exception& e = core()->exception();
        return e.vector_number << 16 | e.cause_number << 8 | e.param_number;
    }
    uint32_t Ecr(sys::cpu::exc::ExceptionVectorEnum vector, sys::cpu::exc::ExceptionCauseEnum cause,
                 sys::cpu::exc::ExceptionParamEnum param = sys::cpu::exc::ExceptionParamEnum::Zero) {
        return core()->exception().GetEcrEncoding(vector, cause, param);
    }
    // Caches a page in the read and the fetch table of the page translation cache.
    void CachePage(uint32_t va) {
        static uint8_t host[1u << 16];
        sys::cpu::PageCache& cache = core()->page_cache();
        cache.ReplaceEntry<sys::cpu::kPageCacheRead>(va, va, 0, host);
        cache.ReplaceEntry<sys::cpu::kPageCacheFetch>(va, va, 0, host);
    }
    bool IsCached(sys::cpu::PageCacheKind table, uint32_t va) {
        sys::cpu::PageCache& cache = core()->page_cache();
        const sys::cpu::PTCEntry& entry = table == sys::cpu::kPageCacheFetch
                                              ? cache.EntryOf<sys::cpu::kPageCacheFetch>(va)
                                              : cache.EntryOf<sys::cpu::kPageCacheRead>(va);
        return sys::cpu::PageCache::LoadTag(entry) == cache.TagOf(va);
    }

    TestCore core_;
};

} // namespace kestro::test

#endif
