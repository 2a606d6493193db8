/*
 * Sets up one core's memory paths without a whole core, so that tests can drive single accesses
 * and inspect what they leave behind. Shared memory, block look-up, port, page cache and proxy are
 * the real classes, while the memory map and the devices are fakes that a test steers through
 * public fields. Build comes first, because the exception record, map, port and proxy do not exist
 * before it. A test then places bytes or claims a page, spoils the exception record, runs an
 * access and compares the record with the expected one.
 */
#ifndef KESTRO_TESTS_SYS_CPU_MEMORY_MEMORYFIXTURE_H
#define KESTRO_TESTS_SYS_CPU_MEMORY_MEMORYFIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "arch/Components.h"
#include "arch/conf/IsaOptions.h"
#include "isa/zorn/Dcode.h"
#include "mem/MemoryDeviceInterface.h"
#include "sys/cpu/PageCache.h"
#include "sys/cpu/State.h"
#include "sys/cpu/exc/Exception.h"
#include "sys/cpu/memory/CoreMemoryPort.h"
#include "sys/cpu/memory/MemoryProxy.h"
#include "sys/cpu/memory/PhysicalBlockLookup.h"
#include "sys/mem/Memory.h"

namespace kestro::sys::cpu::testing {

// A device over a byte array that can be told to refuse; it remembers the last transaction.
class FakeDevice final : public kestro::mem::MemoryDeviceInterface {
public:
    using Default = kestro::mem::Transaction<kestro::mem::DefaultTransaction>;

    explicit FakeDevice(uint64_t base) : base_(base) {}
    uint64_t GetRangeBegin() const override { return base_; }
    uint64_t GetRangeEnd() const override { return base_ + sizeof bytes; }
    uint32_t Fetch(Default& t) override { return Serve(t); }
    uint32_t Read(Default& t) override { return Serve(t); }
    // The write is counted and recorded before the refusal check, so a refused write still shows
    // in `writes` and `last_write` while the bytes stay as they were.
    uint32_t Write(Default& t) override {
        ++writes;
        last_write = t;
        if (refuse) {
            return 1;
        }
        // The offset is the address less the base: with base 0x40000, address 0x40010 lands on
        // bytes[0x10]. The whole transaction has to lie inside the array.
        memcpy(bytes + (t.address - base_), t.data, t.size);
        return 0;
    }
    uint32_t Write(kestro::mem::Transaction<kestro::mem::TransformTransaction>& t) override {
        ++writes;
        last_masked = t;
        if (refuse) {
            return 1;
        }
        for (uint32_t i = 0; i < t.size; ++i) {
            // Byte i of the data is governed by bits 8*i to 8*i+7 of the mask, so the lowest mask
            // byte belongs to the lowest address.
            const uint8_t mask = static_cast<uint8_t>(t.mask >> (8 * i));
            uint8_t& byte = bytes[t.address - base_ + i];
            // Set mask bits take the new data and clear bits keep the old. With size 2 and mask
            // 0xFF00, the first byte is kept and the second replaced.
            byte = static_cast<uint8_t>((byte & ~mask) | (t.data[i] & mask));
        }
        return 0;
    }

    uint8_t bytes[0x2000] = {};
    bool refuse = false;
    Default last;
    uint32_t calls = 0;
    Default last_write;
    kestro::mem::Transaction<kestro::mem::TransformTransaction> last_masked;
    uint32_t writes = 0;

private:
    // Fetches and reads share this path, so `calls` counts both together and leaves writes out. A
    // test reads it to see whether an access reached the device. A refusal returns 1 and copies
    // nothing into the transaction; 0 means served.
    uint32_t Serve(Default& t) {
        ++calls;
        last = t;
        if (refuse) {
            return 1;
        }
        memcpy(t.data, bytes + (t.address - base_), t.size);
        return 0;
    }
    uint64_t base_;
};

// A direct-access device that has no host storage at all.
class StoragelessDevice final : public kestro::mem::DirectMemoryAccessDeviceInterface {
public:
    uint8_t* GetHostAddress(uint64_t) override { return nullptr; }
};

// A memory map that claims [begin, end) and either hands out its own pages or refuses the
// claimed addresses the way a map refuses an unpopulated region.
class FakeMap final : public BlockMapInterface {
public:
    FakeMap(exc::Exception* exception, State* state) : exception_(exception), state_(state) {}

    // Zero means that the map claims the address. `end` is exclusive, and as both bounds start at
    // 0, nothing is claimed until a test sets them.
    uint32_t IsMapped(MemoryAccessInitiatorKind, const map::MappedBlock& b) const override {
        const bool claimed = b.physical_address >= begin && b.physical_address < end &&
                             (claims_uncached || b.cache_mode == kCacheModeNormal);
        return claimed ? 0 : 1;
    }
    MemoryAccessOutcome Lookup(MemoryAccessInitiatorKind, map::MappedBlock* b) override {
        // Without a block the map fills in the whole exception record itself before it fails:
        // vector, cause, parameter, faulting address and the current pc. Leaving one out would let
        // a stale value through to the checks of ExpectRecord.
        if (block == nullptr) {
            exception_->Vector(exc::ExceptionVectorEnum::MemoryError)
                ->Cause(exc::ExceptionCauseEnum::DataFromUnpopulatedRegion)
                ->Param(exc::ExceptionParamEnum::Zero);
            exception_->efa = static_cast<uint32_t>(b->physical_address);
            exception_->eret = state_->pc;
            return kMemoryAccessFailed;
        }
        // The block stays the property of the test, which must keep it alive while the claim is in
        // use.
        b->block = block;
        return kMemoryAccessDoneCacheable;
    }

    uint64_t begin = 0;
    uint64_t end = 0;
    mem::BlockData* block = nullptr;
    // Clear: uncached look-ups reach the memory behind the map, as behind a cache model.
    bool claims_uncached = true;

private:
    exc::Exception* exception_;
    State* state_;
};

// Binds a core's pieces into its memory proxy, with the options `binding` already carries, and
// gives the port the proxy.
inline std::unique_ptr<MemoryProxy> BindMemoryProxy(MemoryBinding binding, CoreMemoryPort* port, State* state,
                                                    exc::Exception* exception, PageCache* page_cache,
                                                    arch::PageArch* page_arch,
                                                    const isa::zorn::Dcode** dcode) {
    // `binding` is a copy, so the caller's own keeps its fields. The pointers stored here are not
    // owned, and what they point to has to outlive the proxy.
    binding.core = port;
    binding.state = state;
    binding.exception = exception;
    binding.page_cache = page_cache;
    binding.page_arch = page_arch;
    binding.current_dcode = dcode;
    auto proxy = std::make_unique<MemoryProxy>(binding);
    // Port and proxy refer to each other. The port must exist first to go into the binding, so it
    // learns of the proxy only here. The pointer stays good after the return, as handing over the
    // unique_ptr does not move the proxy itself.
    port->SetProxy(proxy.get());
    return proxy;
}

// A core's memory paths over shared memory of 4 KiB blocks, with the direct-map translation.
class MemoryFixture : public ::testing::Test {
protected:
    static constexpr uint32_t kPageLog2 = 12;
    static constexpr uint32_t kPageSize = 1u << kPageLog2;
    static constexpr uint32_t kPc = 0x00000400;

    // A test may build again for another family, but calls page_cache_.Destroy() before that. The
    // exception record, map, port and proxy are then replaced, so references to the old ones are
    // dead, while state and shared memory carry over with their contents.
    void Build(uint32_t family = arch::conf::IsaOptions::kFamilyWren, bool big_endian = false,
               bool cache_model = false) {
        isa_.family = family;
        isa_.version = 2;
        // The record is made before the map, the port and the binding, since each of them takes
        // its raw pointer.
        exception_ = std::make_unique<exc::Exception>(isa_);
        state_->addr_mask = 0xFFFFFFFF;
        state_->pc_mask = 0xFFFFFFFE;
        state_->pc = kPc;
        page_cache_.Init(state_.get(), &page_arch_, false);
        map_ = std::make_unique<FakeMap>(exception_.get(), state_.get());
        blocks_.SetMemoryMap(map_.get());
        port_ = std::make_unique<CoreMemoryPort>(state_.get(), exception_.get(), nullptr, &blocks_);
        MemoryBinding binding;
        binding.big_endian = big_endian;
        binding.cache_model = cache_model;
        binding.family = family;
        proxy_ = BindMemoryProxy(binding, port_.get(), state_.get(), exception_.get(), &page_cache_,
                                 &page_arch_, &current_dcode_);
    }
    void TearDown() override { page_cache_.Destroy(); }

    // This is the instance without a cache model. A test that builds with `cache_model` set uses
    // proxy_->memory_0() instead.
    Memory<kMemoryWithoutCacheModel>& memory() { return proxy_->memory_1(); }
    // Writes straight into shared memory, past the proxy, so that a test's first load of the page
    // can still be a miss.
    void Poke(uint64_t paddr, std::vector<uint8_t> bytes) {
        shared_.Write(paddr, bytes.data(), bytes.size());
    }
    // Makes the map claim the page at `page`: served by `block`, or refused as an unpopulated
    // region without one.
    void ClaimPage(uint64_t page, mem::BlockData* block = nullptr) {
        // There is one claim at a time, and a new call replaces the old. Claiming 0x90000 covers
        // 0x90000 to 0x90FFF.
        map_->begin = page;
        map_->end = page + kPageSize;
        map_->block = block;
    }
    // Fills the record with values no access produces, to tell a fresh record from a stale one.
    void StaleRecord() {
        exception_->vector_number = 0x77;
        exception_->cause_number = 0x77;
        exception_->param_number = 0x77;
        exception_->efa = 0x77777777;
        exception_->eret = 0x77777777;
    }
    // The expected numbers come from the record's own conversion, so the same enumerators serve
    // for each family a test builds. The return address is compared with kPc, which holds as long
    // as the test leaves state_->pc as Build set it.
    void ExpectRecord(exc::ExceptionVectorEnum vector, exc::ExceptionCauseEnum cause,
                      exc::ExceptionParamEnum param, uint32_t efa) {
        EXPECT_EQ(exception_->vector_number, exception_->GetVectorNumber(vector));
        EXPECT_EQ(exception_->cause_number, exception_->GetCauseNumber(cause));
        EXPECT_EQ(exception_->param_number, exception_->GetParamNumber(param));
        EXPECT_EQ(exception_->efa, efa);
        EXPECT_EQ(exception_->eret, kPc);
    }
    void ExpectMemoryError(exc::ExceptionCauseEnum cause, uint32_t efa) {
        ExpectRecord(exc::ExceptionVectorEnum::MemoryError, cause, exc::ExceptionParamEnum::Zero, efa);
    }

    arch::conf::IsaOptions isa_;
    arch::PageArch page_arch_{kPageLog2};
    std::unique_ptr<State> state_ = std::make_unique<State>();
    std::unique_ptr<exc::Exception> exception_;
    PageCache page_cache_;
    mem::Memory shared_{kPageLog2};
    PhysicalBlockLookup blocks_{&shared_, kPageLog2};
    std::unique_ptr<FakeMap> map_;
    std::unique_ptr<CoreMemoryPort> port_;
    // The proxy gets the address of this pointer, not its value, so a test can choose the current
    // instruction after Build.
    const isa::zorn::Dcode* current_dcode_ = nullptr;
    // Declared last and so destroyed first, while the objects it points to still exist.
    std::unique_ptr<MemoryProxy> proxy_;
};

} // namespace kestro::sys::cpu::testing

#endif
