#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sys/cpu/memory/MemoryFixture.h"
#include "sys/mem/PageLock.h"

namespace kestro::sys::cpu::testing {
namespace {

using exc::ExceptionCauseEnum;
using exc::ExceptionParamEnum;
using exc::ExceptionVectorEnum;

constexpr uint32_t kPageLog2 = 12;
constexpr uint32_t kPageSize = 1u << kPageLog2;
constexpr uint32_t kBase = 0x20000;

// One core's memory paths over the system's shared memory and page locks.
struct Core {
    Core(uint32_t slot, mem::Memory* shared, sys::PageLock* locks, bool big_endian, MemoryInstanceKind kind)
        : blocks(shared, kPageLog2), kind(kind) {
        isa.family = arch::conf::IsaOptions::kFamilyWren;
        isa.version = 2;
        exception = std::make_unique<exc::Exception>(isa);
        state->addr_mask = 0xFFFFFFFF;
        state->pc = 0x400;
        state->LPA = locks->reservation(slot);
        page_cache.Init(state.get(), &page_arch, false);
        port = std::make_unique<CoreMemoryPort>(state.get(), exception.get(), nullptr, &blocks);
        port->SetPageLock(locks);
        locks->AttachPageCache(state->LPA, &page_cache);
        MemoryBinding binding;
        binding.big_endian = big_endian;
        binding.page_locking = true;
        binding.family = isa.family;
        proxy = BindMemoryProxy(binding, port.get(), state.get(), exception.get(), &page_cache, &page_arch,
                                &dcode);
    }
    ~Core() { page_cache.Destroy(); }

    // The exclusive and exchange members of the instance under test: the one with the cache
    // model (over pages without a cache) or the one without.
    struct Instance {
        Core* core;
        template <typename F> decltype(auto) On(F&& f) {
            return core->kind == kMemoryWithCacheModel ? f(core->proxy->memory_0())
                                                       : f(core->proxy->memory_1());
        }
        template <typename T, CacheMode M> MemoryAccessOutcome LoadLocked(uint32_t address, T* value) {
            return On([&](auto& m) { return m.template LoadLocked<T, M>(address, value); });
        }
        template <typename T, CacheMode M> MemoryAccessOutcome StoreConditional(uint32_t address, T value) {
            return On([&](auto& m) { return m.template StoreConditional<T, M>(address, value); });
        }
        template <CacheMode M> MemoryAccessOutcome AtomicExchange(uint32_t address, uint32_t* reg) {
            return On([&](auto& m) { return m.template AtomicExchange<M>(address, reg); });
        }
        void SetIsCryptEnabled(bool code, bool data) {
            On([&](auto& m) { m.SetIsCryptEnabled(code, data); });
        }
    };
    Instance memory() { return Instance{this}; }
    template <typename T> bool Store(uint32_t address, T value) {
        if (kind == kMemoryWithCacheModel) {
            return impl::W<kMemoryWithCacheModel, kInstOperation, kCacheModeNormal,
                           T>::template HandleWrite<false>(proxy->memory_0(), address, value);
        }
        return impl::W<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal,
                       T>::template HandleWrite<false>(proxy->memory_1(), address, value);
    }
    template <typename T> bool Load(uint32_t address, T* value) {
        if (kind == kMemoryWithCacheModel) {
            return impl::R<kMemoryWithCacheModel, kInstOperation, kCacheModeNormal, T,
                           T>::template HandleRead<true>(proxy->memory_0(), address, value);
        }
        return impl::R<kMemoryWithoutCacheModel, kInstOperation, kCacheModeNormal, T,
                       T>::template HandleRead<true>(proxy->memory_1(), address, value);
    }
    template <typename T> T LoadLocked(uint32_t address) {
        T value = 0;
        const MemoryAccessOutcome outcome =
            memory().template LoadLocked<T, kCacheModeNormal>(address, &value);
        EXPECT_NE(outcome, kMemoryAccessFailed);
        return value;
    }
    // The store-conditional's decision: Z, or -1 when it faulted.
    template <typename T> int StoreConditional(uint32_t address, T value) {
        state->Z = 0x55;
        if (memory().template StoreConditional<T, kCacheModeNormal>(address, value) == kMemoryAccessFailed) {
            return -1;
        }
        return state->Z;
    }
    bool WriteEntryValid(uint32_t address) const {
        return PageCache::IsValid(page_cache.EntryOf<kPageCacheWrite>(address));
    }

    arch::conf::IsaOptions isa;
    arch::PageArch page_arch{kPageLog2};
    std::unique_ptr<State> state = std::make_unique<State>();
    std::unique_ptr<exc::Exception> exception;
    PageCache page_cache;
    PhysicalBlockLookup blocks;
    std::unique_ptr<CoreMemoryPort> port;
    const isa::zorn::Dcode* dcode = nullptr;
    std::unique_ptr<MemoryProxy> proxy;
    MemoryInstanceKind kind;
};

class ExclusiveFixture : public ::testing::Test {
protected:
    virtual MemoryInstanceKind Instance() const = 0;
    void BuildCores(bool big_endian = false) {
        for (uint32_t slot = 0; slot < 2; ++slot) {
            cores_.push_back(std::make_unique<Core>(slot, &shared_, &locks_, big_endian, Instance()));
        }
    }
    Core& core(int i) { return *cores_[i]; }
    // A device's page after kBase, in core 0's memory map.
    struct DevicePage {
        static constexpr uint32_t kPage = kBase + kPageSize;

        explicit DevicePage(Core& core) : map(core.exception.get(), core.state.get()) {
            map.begin = kPage;
            map.end = kPage + kPageSize;
            map.block = &block;
            core.blocks.SetMemoryMap(&map);
        }
        FakeDevice device{kPage};
        mem::BlockData block{kPage, &device};
        FakeMap map;
    };
    uint32_t Peek32(uint64_t paddr) {
        uint32_t value = 0;
        shared_.Read(paddr, &value, 4);
        return value;
    }

    mem::Memory shared_{kPageLog2};
    sys::PageLock locks_{2, kPageLog2, true};
    std::vector<std::unique_ptr<Core>> cores_;
};

// Every case on both instances of the memory paths.
class Exclusive : public ExclusiveFixture, public ::testing::WithParamInterface<MemoryInstanceKind> {
protected:
    MemoryInstanceKind Instance() const override { return GetParam(); }
};

std::string InstanceName(MemoryInstanceKind kind) {
    return kind == kMemoryWithCacheModel ? "WithCacheModel" : "WithoutCacheModel";
}

INSTANTIATE_TEST_SUITE_P(Instances, Exclusive,
                         ::testing::Values(kMemoryWithCacheModel, kMemoryWithoutCacheModel),
                         [](const auto& info) { return InstanceName(info.param); });

TEST_P(Exclusive, StoreConditionalSucceedsOnceAfterLoadLocked) {
    BuildCores();
    shared_.Write(kBase, "\x07\x00\x00\x00", 4);
    EXPECT_EQ(core(0).LoadLocked<uint32_t>(kBase), 7u);
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase, 8), 1);
    EXPECT_EQ(Peek32(kBase), 8u);
    // The reservation went with the store.
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase, 9), 0);
    EXPECT_EQ(Peek32(kBase), 8u);
}

TEST_P(Exclusive, AnotherCoresStoreBreaksTheReservationOnlyWhenItHitsIt) {
    BuildCores();
    // Core 1 has the page in its write table before the reservation: the load-locked drops it.
    ASSERT_TRUE(core(1).Store<uint32_t>(kBase + 0x40, 1));
    ASSERT_TRUE(core(1).WriteEntryValid(kBase));
    core(0).LoadLocked<uint32_t>(kBase);
    EXPECT_FALSE(core(1).WriteEntryValid(kBase));

    // A store beside the reservation keeps it, and keeps the page out of core 1's write table.
    ASSERT_TRUE(core(1).Store<uint32_t>(kBase + 4, 2));
    EXPECT_FALSE(core(1).WriteEntryValid(kBase));
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase, 3), 1);

    core(0).LoadLocked<uint32_t>(kBase);
    ASSERT_TRUE(core(1).Store<uint32_t>(kBase, 0xC1));
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase, 0xC0), 0);
    EXPECT_EQ(Peek32(kBase), 0xC1u);
}

// Reservation and store widths: whether an ordinary store of core 1 breaks core 0's
// reservation. A store breaks it when any byte is shared.
struct OverlapCase {
    const char* name;
    uint32_t reserved_offset;
    uint32_t reserved_size;
    uint32_t store_offset;
    uint32_t store_size;
    bool breaks;
};

class ReservationOverlap : public ExclusiveFixture,
                           public ::testing::WithParamInterface<std::tuple<OverlapCase, MemoryInstanceKind>> {
protected:
    MemoryInstanceKind Instance() const override { return std::get<1>(GetParam()); }
    void Run(bool encrypted);
};

TEST_P(ReservationOverlap, StoreOverlappingTheReservedBytesBreaksIt) {
    Run(false);
}

// The encrypted store clears reservations per granule by the same overlap rule, also when the
// granule is widened to a double word over a narrower reservation.
TEST_P(ReservationOverlap, EncryptedStoreOverlappingTheReservedBytesBreaksIt) {
    Run(true);
}

void ReservationOverlap::Run(bool encrypted) {
    const OverlapCase& c = std::get<0>(GetParam());
    BuildCores();
    for (int i = 0; i < 2; ++i) {
        core(i).memory().SetIsCryptEnabled(false, encrypted);
    }
    core(1).state->AD = 1;
    if (c.reserved_size == 8) {
        core(0).LoadLocked<uint64_t>(kBase + c.reserved_offset);
    } else {
        core(0).LoadLocked<uint32_t>(kBase + c.reserved_offset);
    }
    const uint32_t store = kBase + c.store_offset;
    switch (c.store_size) {
    case 1:
        ASSERT_TRUE(core(1).Store<uint8_t>(store, 0xEE));
        break;
    case 2:
        ASSERT_TRUE(core(1).Store<uint16_t>(store, 0xEEEE));
        break;
    case 4:
        ASSERT_TRUE(core(1).Store<uint32_t>(store, 0xEEEEEEEE));
        break;
    default:
        ASSERT_TRUE(core(1).Store<uint64_t>(store, 0xEEEEEEEEEEEEEEEEull));
        break;
    }
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase + c.reserved_offset, 0x5C), c.breaks ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Memory, ReservationOverlap,
    ::testing::Combine(::testing::Values(
                           // A 64-bit store whose second word is the reserved word.
                           OverlapCase{"DwordOverUpperWord", 0x14, 4, 0x10, 8, true},
                           OverlapCase{"DwordOverLowerWord", 0x10, 4, 0x10, 8, true},
                           OverlapCase{"DwordBelow", 0x18, 4, 0x10, 8, false},
                           // The store's first byte in the reserved double-word granule: the
                           // granule of the larger size breaks the reservation.
                           OverlapCase{"DwordAfterTheWordInItsGranule", 0x10, 4, 0x14, 8, true},
                           OverlapCase{"DwordInTheNextGranule", 0x10, 4, 0x18, 8, false},
                           OverlapCase{"ByteInWord", 0x10, 4, 0x13, 1, true},
                           OverlapCase{"HalfAcrossWordStart", 0x10, 4, 0x0F, 2, true},
                           OverlapCase{"HalfBeforeWord", 0x10, 4, 0x0E, 2, false},
                           OverlapCase{"WordInUpperHalfOfDword", 0x10, 8, 0x14, 4, true},
                           OverlapCase{"WordAfterDword", 0x10, 8, 0x18, 4, false}),
                       ::testing::Values(kMemoryWithCacheModel, kMemoryWithoutCacheModel)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + InstanceName(std::get<1>(info.param));
    });

TEST_P(Exclusive, ReservationWidthAndGranuleDecideTheStoreConditional) {
    BuildCores();
    core(0).LoadLocked<uint64_t>(kBase + 8);
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase + 8, 1), 1); // 8 reserved, 4 stored
    core(0).LoadLocked<uint32_t>(kBase + 8);
    EXPECT_EQ(core(0).StoreConditional<uint64_t>(kBase + 8, 1), 0); // 4 reserved, 8 wanted
    core(0).LoadLocked<uint64_t>(kBase + 8);
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase + 12, 1), 0); // another word
    // Without any reservation: no fault, Z clear.
    EXPECT_EQ(core(1).StoreConditional<uint32_t>(kBase, 1), 0);
}

TEST_P(Exclusive, MisalignedExclusiveAccessFaultsAndLeavesZ) {
    BuildCores();
    core(0).LoadLocked<uint32_t>(kBase);
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase + 2, 1), -1);
    EXPECT_EQ(core(0).state->Z, 0x55);
    EXPECT_EQ(core(0).exception->vector_number,
              core(0).exception->GetVectorNumber(ExceptionVectorEnum::MisalignedAccess));
    uint64_t value = 0;
    EXPECT_EQ((core(0).memory().LoadLocked<uint64_t, kCacheModeNormal>(kBase + 4, &value)),
              kMemoryAccessFailed);
    // The earlier reservation is untouched by the faults.
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase, 1), 1);
}

TEST_P(Exclusive, BigEndianExclusiveAccessesUseNumericValues) {
    BuildCores(true);
    shared_.Write(kBase, "\x12\x34\x56\x78\x9A\xBC\xDE\xF0", 8);
    EXPECT_EQ(core(0).LoadLocked<uint32_t>(kBase), 0x12345678u);
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase, 0xA1B2C3D4), 1);
    uint8_t bytes[4];
    shared_.Read(kBase, bytes, 4);
    EXPECT_EQ(bytes[0], 0xA1);
    EXPECT_EQ(bytes[3], 0xD4);
    EXPECT_EQ(core(0).LoadLocked<uint64_t>(kBase), 0xA1B2C3D49ABCDEF0ull);
}

TEST_P(Exclusive, AtomicExchangeSwapsAndBreaksReservations) {
    BuildCores();
    shared_.Write(kBase + 0x20, "\x11\x00\x00\x00", 4);
    core(0).LoadLocked<uint32_t>(kBase + 0x20);
    uint32_t reg = 0x22;
    // The slow path: translated, the reservation met and cleared.
    EXPECT_EQ(core(1).memory().AtomicExchange<kCacheModeNormal>(kBase + 0x20, &reg),
              kMemoryAccessDoneCacheable);
    EXPECT_EQ(reg, 0x11u);
    EXPECT_EQ(Peek32(kBase + 0x20), 0x22u);
    EXPECT_EQ(core(0).StoreConditional<uint32_t>(kBase + 0x20, 0x33), 0);
    EXPECT_EQ(Peek32(kBase + 0x20), 0x22u);

    // Both tables now hold the page: the fast path swaps straight in host memory.
    ASSERT_TRUE(core(1).WriteEntryValid(kBase + 0x20));
    reg = 0x44;
    EXPECT_EQ(core(1).memory().AtomicExchange<kCacheModeNormal>(kBase + 0x20, &reg),
              kMemoryAccessDoneCacheable);
    EXPECT_EQ(reg, 0x22u);
    EXPECT_EQ(Peek32(kBase + 0x20), 0x44u);

    reg = 0x55;
    EXPECT_EQ(core(1).memory().AtomicExchange<kCacheModeNormal>(kBase + 0x22, &reg), kMemoryAccessFailed);
    EXPECT_EQ(reg, 0x55u);
    EXPECT_EQ(Peek32(kBase + 0x20), 0x44u);
}

TEST_P(Exclusive, AtomicExchangeOnADeviceReadsThenWrites) {
    BuildCores();
    const uint32_t page = DevicePage::kPage;
    DevicePage mapped(core(0));
    FakeDevice& device = mapped.device;
    device.bytes[8] = 0x99;
    uint32_t reg = 0x77;
    EXPECT_NE(core(0).memory().AtomicExchange<kCacheModeNormal>(page + 8, &reg), kMemoryAccessFailed);
    EXPECT_EQ(reg, 0x99u);
    EXPECT_EQ(device.bytes[8], 0x77);
    EXPECT_EQ(device.last.flags, 1u);
    EXPECT_EQ(device.last_write.flags, 0u);
    EXPECT_EQ(device.last_write.size, 4u);
}

// A device that refuses the read of an exchange is not written and the register keeps the
// value it was to store; the read's bus error is recorded. Through the miss path and, once the
// page is in both tables, through the fast path.
TEST_P(Exclusive, AtomicExchangeWhoseDeviceReadFailsWritesNothing) {
    BuildCores();
    const uint32_t page = DevicePage::kPage;
    DevicePage mapped(core(0));
    FakeDevice& device = mapped.device;
    exc::Exception& record = *core(0).exception;
    const auto expect_refused = [&](uint32_t writes_before) {
        device.bytes[8] = 0x99;
        device.refuse = true;
        record.vector_number = record.cause_number = record.param_number = 0x77;
        record.efa = 0x77777777;
        uint32_t reg = 0x77;
        EXPECT_EQ(core(0).memory().AtomicExchange<kCacheModeNormal>(page + 8, &reg), kMemoryAccessFailed);
        EXPECT_EQ(reg, 0x77u);
        EXPECT_EQ(device.writes, writes_before);
        EXPECT_EQ(device.bytes[8], 0x99);
        EXPECT_EQ(record.vector_number, record.GetVectorNumber(ExceptionVectorEnum::MemoryError));
        EXPECT_EQ(record.cause_number, record.GetCauseNumber(ExceptionCauseEnum::BusErrorFromDataMemory));
        EXPECT_EQ(record.param_number, record.GetParamNumber(ExceptionParamEnum::Zero));
        EXPECT_EQ(record.efa, page + 8);
        device.refuse = false;
    };
    expect_refused(0);

    // A good exchange enters the page in both tables; the next refused read takes the fast path.
    uint32_t reg = 0x55;
    ASSERT_NE(core(0).memory().AtomicExchange<kCacheModeNormal>(page + 8, &reg), kMemoryAccessFailed);
    EXPECT_EQ(reg, 0x99u);
    EXPECT_EQ(device.bytes[8], 0x55);
    EXPECT_EQ(device.writes, 1u);
    EXPECT_TRUE(core(0).WriteEntryValid(page + 8));
    expect_refused(1);
}

// Two cores incrementing one counter with load-locked and store-conditional lose no update.
TEST_P(Exclusive, ConcurrentIncrementsAreNotLost) {
    BuildCores();
    constexpr uint32_t kIncrements = 2000;
    constexpr uint32_t kMaxAttempts = 1000000;
    auto run = [&](Core* c, uint32_t* done) {
        for (uint32_t attempt = 0; attempt < kMaxAttempts && *done < kIncrements; ++attempt) {
            uint32_t value = 0;
            if (c->memory().LoadLocked<uint32_t, kCacheModeNormal>(kBase, &value) == kMemoryAccessFailed) {
                return;
            }
            if (c->memory().StoreConditional<uint32_t, kCacheModeNormal>(kBase, value + 1) !=
                    kMemoryAccessFailed &&
                c->state->Z == 1) {
                ++*done;
            }
        }
    };
    uint32_t done[2] = {};
    std::thread other(run, &core(1), &done[1]);
    run(&core(0), &done[0]);
    other.join();
    ASSERT_EQ(done[0], kIncrements);
    ASSERT_EQ(done[1], kIncrements);
    EXPECT_EQ(Peek32(kBase), 2 * kIncrements);
}

// Two host threads, each driving its own core over one memory and one set of page locks:
// first a load-locked/store-conditional increment loop on one counter, then a spin lock taken
// with the exchange guarding plain loads and stores of a second counter. Neither loses an
// update. Every retry loop is capped, so paths that make no progress fail the test.
TEST_P(Exclusive, ExclusiveIncrementsAndExchangeSpinLockAcrossThreads) {
    BuildCores();
    constexpr uint32_t kIncrements = 100000;
    constexpr uint64_t kMaxRetries = 100000000;
    constexpr uint32_t kCounter = kBase;
    constexpr uint32_t kLock = kBase + 0x40;
    constexpr uint32_t kGuarded = kBase + 0x80;
    struct Result {
        uint32_t exclusive = 0;
        uint32_t locked = 0;
        bool failed = false;
    };
    auto run = [&](Core* c, Result* result) {
        uint64_t retries = 0;
        while (result->exclusive < kIncrements) {
            if (++retries > kMaxRetries) {
                result->failed = true;
                return;
            }
            uint32_t value = 0;
            if (c->memory().LoadLocked<uint32_t, kCacheModeNormal>(kCounter, &value) == kMemoryAccessFailed ||
                c->memory().StoreConditional<uint32_t, kCacheModeNormal>(kCounter, value + 1) ==
                    kMemoryAccessFailed) {
                result->failed = true;
                return;
            }
            if (c->state->Z == 1) {
                ++result->exclusive;
            }
        }
        retries = 0;
        while (result->locked < kIncrements) {
            uint32_t old = 1;
            while (old != 0) {
                if (++retries > kMaxRetries) {
                    result->failed = true;
                    return;
                }
                old = 1;
                if (c->memory().AtomicExchange<kCacheModeNormal>(kLock, &old) == kMemoryAccessFailed) {
                    result->failed = true;
                    return;
                }
            }
            uint32_t value = 0;
            if (!c->Load<uint32_t>(kGuarded, &value) || !c->Store<uint32_t>(kGuarded, value + 1) ||
                !c->Store<uint32_t>(kLock, 0)) {
                result->failed = true;
                return;
            }
            ++result->locked;
        }
    };
    Result results[2];
    std::thread other(run, &core(1), &results[1]);
    run(&core(0), &results[0]);
    other.join();
    for (const Result& result : results) {
        ASSERT_FALSE(result.failed);
        ASSERT_EQ(result.exclusive, kIncrements);
        ASSERT_EQ(result.locked, kIncrements);
    }
    EXPECT_EQ(Peek32(kCounter), 2 * kIncrements);
    EXPECT_EQ(Peek32(kGuarded), 2 * kIncrements);
    EXPECT_EQ(Peek32(kLock), 0u);
}

} // namespace
} // namespace kestro::sys::cpu::testing
